// The ASGI request entry: a pooled Request from the scope dict, the application's
// `handle`, and the coroutine that sends the response and gives the exchange back to the
// pools. An ASGI server takes every event through an awaitable `send`, so each request
// ends in one awaitable.
#include "scribe_internal.h"

namespace tidewell::scribe {

namespace {

// scope[key], a new reference, or null: with an error, or without one when absent.
PyObject* scope_item(PyObject* scope, PyObject* key) {
    PyObject* found = nullptr;
    PyDict_GetItemRef(scope, key, &found);
    return found;
}

[[gnu::cold, gnu::noinline]] PyObject* missing(PyObject* key) {
    if (!PyErr_Occurred()) PyErr_Format(PyExc_KeyError, "the ASGI scope has no %R", key);
    return nullptr;
}

// The path as the server received it: raw_path (bytes, percent-encoded as sent), or the
// decoded path as UTF-8 when the server gives no raw_path.
PyObject* scope_path(PyObject* scope) {
    PyObject* raw = scope_item(scope, S.raw_path);
    if (raw && PyBytes_Check(raw)) [[likely]]
        return raw;
    Py_XDECREF(raw);
    if (PyErr_Occurred()) return nullptr;
    Ref path = Ref::steal(scope_item(scope, S.path));
    if (!path) return missing(S.path);
    if (!PyUnicode_Check(path.get())) return capi::expected_type("str", path.get());
    return PyUnicode_AsUTF8String(path.get());
}

PyObject* scope_query(PyObject* scope) {
    PyObject* query = scope_item(scope, S.query_string);
    if (query && PyBytes_Check(query)) [[likely]]
        return query;
    if (!query) return PyErr_Occurred() ? nullptr : PyBytes_FromStringAndSize(nullptr, 0);
    Ref held = Ref::steal(query);
    return capi::expected_type("bytes", query);
}

PyObject* instantiate(PyObject* scope, PyObject* receive, PyObject* app) {
    if (!PyDict_Check(scope)) return capi::expected_type("dict", scope);
    Ref method = Ref::steal(scope_item(scope, S.method));
    if (!method) return missing(S.method);
    if (!PyUnicode_CheckExact(method.get())) return capi::expected_type("str", method.get());
    Ref path = Ref::steal(scope_path(scope));
    if (!path) return nullptr;
    Ref query = Ref::steal(scope_query(scope));
    if (!query) return nullptr;
    PyObject* request = G.messages->functions->acquire_request(method.get(), path.get(),
                                                               query.get(), Py_None, scope);
    if (!request) return nullptr;
    return bind_channel(request, G.ASGIContent, app, receive);
}

}  // namespace

PyObject* instantiate_asgi_request(PyObject* scope, PyObject* receive) {
    return instantiate(scope, receive, nullptr);
}

namespace {

// The body of a response sent in one event with no code of its own to run: the body of a
// native in-memory content within the chunk size, the empty bytes for no content (borrowed
// from the content or the module); null for anything else.
PyObject* single_event_body(PyObject* content) {
    if (content == Py_None) return G.v_empty;
    if (!is_native_content(content)) return nullptr;
    auto* c = reinterpret_cast<Content*>(content);
    if (c->length < 0 || c->length > kMaxResponseChunkSize || !c->body ||
        !PyBytes_CheckExact(c->body)) {
        return nullptr;
    }
    return c->body;
}

}  // namespace

// A synchronous handler's ready response whose body is one event goes out through the
// native exchange; everything else (an awaitable result, a streamed or sliced body, a
// Response subclass) through the coroutine `_serve_asgi`.
PyObject* dispatch_asgi_http(PyObject* app, PyObject* scope, PyObject* receive, PyObject* send) {
    Ref request = Ref::steal(instantiate(scope, receive, app));
    if (!request) return nullptr;
    Ref res = Ref::steal(call_handle(app, request.get()));
    if (!res) return nullptr;
    if (Py_IS_TYPE(res.get(), G.Response)) [[likely]] {
        Ref content = Ref::borrow(reinterpret_cast<Message*>(res.get())->content);
        if (PyObject* body = single_event_body(content.get())) {
            Ref held = Ref::borrow(body);  // the start event may run code that replaces it
            Ref start = Ref::steal(asgi_start_event(res.get()));
            if (!start) return answer_refused(app, request.get(), send, S._serve_asgi);
            Ref body_event = Ref::steal(asgi_body_event(body, content.get() == Py_None ? -1 : 0));
            if (!body_event) return nullptr;
            return new_asgi_exchange(send, start.get(), body_event.get(), request.release(),
                                     res.release());
        }
    }
    PyObject* args[] = {app, request.get(), res.get(), send};
    return call_global(S._serve_asgi, args, 4);
}

namespace {

const capi::Signature<4> dispatch_sig{"dispatch_asgi_http", {"app", "scope", "receive", "send"}, 4};
const capi::Signature<2> instantiate_sig{"instantiate_asgi_request", {"scope", "receive"}, 2};

PyObject* py_dispatch(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* a[4];
    if (!dispatch_sig.parse(args, nargs, kwnames, a)) return nullptr;
    return dispatch_asgi_http(a[0], a[1], a[2], a[3]);
}

PyObject* py_instantiate(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* a[2];
    if (!instantiate_sig.parse(args, nargs, kwnames, a)) return nullptr;
    return instantiate_asgi_request(a[0], a[1]);
}

}  // namespace

PyMethodDef asgi_entry_methods[] = {
    {"dispatch_asgi_http", capi::fastcall(py_dispatch), METH_FASTCALL | METH_KEYWORDS,
     PyDoc_STR("dispatch_asgi_http($module, /, app, scope, receive, send)\n--\n\n"
               "Serves one ASGI http request: the awaitable that sends the response and "
               "gives the request and response back to their pools.")},
    {"instantiate_asgi_request", capi::fastcall(py_instantiate), METH_FASTCALL | METH_KEYWORDS,
     PyDoc_STR("instantiate_asgi_request($module, /, scope, receive)\n--\n\n"
               "A pooled Request for an ASGI http scope.")},
    {nullptr},
};

}  // namespace tidewell::scribe
