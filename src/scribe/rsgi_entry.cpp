// The RSGI request entry: a pooled Request from the scope, the application's `handle`, the
// response writer, and the pools again. A synchronous handler whose response needs no
// waiting is served inside this one call; only what must wait becomes a coroutine.
#include "scribe_internal.h"

namespace tidewell::scribe {

namespace {

// A scope attribute that must be a str or None.
PyObject* scope_text(PyObject* scope, PyObject* name) {
    // A new reference. A str (subclasses included) or None passes through unchanged; any other
    // type drops the reference and raises through expected_type.
    PyObject* v = PyObject_GetAttr(scope, name);
    if (!v || PyUnicode_Check(v) || v == Py_None) return v;
    capi::expected_type("str", v);
    Py_DECREF(v);
    return nullptr;
}

// The query string: a false value is the empty string, a true one must be a str.
PyObject* scope_query(PyObject* scope) {
    PyObject* v = PyObject_GetAttr(scope, S.query_string);
    if (!v) return nullptr;
    // An exact str is kept if it is non-empty. The empty one is swapped for the shared S.empty, so
    // "" and None both give the same object.
    if (PyUnicode_CheckExact(v)) {
        if (PyUnicode_GET_LENGTH(v) != 0) return v;
        Py_DECREF(v);
        return Py_NewRef(S.empty);
    }
    // None counts as false without calling __bool__. If __bool__ raises, truth is -1 and that
    // error is returned. For example, b"" gives S.empty, b"x" raises expected "str", and a
    // non-empty str subclass is returned as is.
    int truth = v == Py_None ? 0 : PyObject_IsTrue(v);
    if (truth < 0 || (truth && !PyUnicode_Check(v))) {
        if (truth > 0) capi::expected_type("str", v);
        Py_DECREF(v);
        return nullptr;
    }
    if (truth) return v;
    Py_DECREF(v);
    return Py_NewRef(S.empty);
}

// A pooled request for the scope; `app` (or null) decides the body's limit.
PyObject* instantiate(PyObject* scope, PyObject* protocol, PyObject* app) {
    // The attributes are read path, query, method; each Ref drops its object on an early return.
    Ref path = Ref::steal(scope_text(scope, S.path));
    if (!path) return nullptr;
    Ref query = Ref::steal(scope_query(scope));
    if (!query) return nullptr;
    Ref method = Ref::steal(scope_text(scope, S.method));
    if (!method) return nullptr;
    PyObject* request = G.messages->functions->acquire_request(method.get(), path.get(),
                                                               query.get(), Py_None, scope);
    if (!request) return nullptr;
    // bind_channel passes the request's reference through on success and drops it on failure, so
    // nothing leaks either way.
    return bind_channel(request, G.RSGIContent, app, protocol);
}

}  // namespace

PyObject* instantiate_rsgi_request(PyObject* scope, PyObject* protocol) {
    // With no app, body_content reads no max_body_size and builds the RSGIContent from the
    // protocol alone.
    return instantiate(scope, protocol, nullptr);
}

PyObject* dispatch_rsgi_http(PyObject* app, PyObject* scope, PyObject* protocol) {
    Ref request = Ref::steal(instantiate(scope, protocol, app));
    if (!request) return nullptr;
    Ref res = Ref::steal(call_handle(app, request.get()));
    if (!res) return nullptr;
    // Anything other than a Response, such as the awaitable of an async handler, is finished by
    // the Python half _dispatch_rsgi_async with the same four objects. The exact-type test spares
    // the subclass walk in the usual case.
    if (!Py_IS_TYPE(res.get(), G.Response) && !PyObject_TypeCheck(res.get(), G.Response)) {
        PyObject* args[] = {app, request.get(), res.get(), protocol};
        return call_global(S._dispatch_rsgi_async, args, 4);
    }
    bool refused;
    Ref res_sync = Ref::steal(send_rsgi(res.get(), protocol, &refused));
    // refused holds only when the writer failed before calling the protocol. Then answer_refused
    // may turn the error into an answer through the app's exception handler; any other failure
    // stays raised.
    if (!res_sync)
        return refused ? answer_refused(app, request.get(), protocol, S._dispatch_rsgi_async)
                       : nullptr;
    if (res_sync.get() == Py_None) {
        // Moved in, so these locals do not count as extra references: release_exchange pools an
        // object only when its reference count is exactly 1.
        if (release_exchange(std::move(request), std::move(res)) < 0) return nullptr;
        Py_RETURN_NONE;
    }
    // Otherwise res_sync is what must still be awaited; _await_res_sync gets it together with both
    // objects, which it keeps alive until the send ends.
    PyObject* args[] = {res_sync.get(), res.get(), request.get()};
    return call_global(S._await_res_sync, args, 3);
}

namespace {

int append_pair(PyObject* list, PyObject* pair) {
    Ref held = Ref::borrow(pair);  // its __getitem__ may drop the list's reference
    // Indexed with PySequence_GetItem, so any sequence works: items past the second are ignored,
    // and a pair with fewer than two raises IndexError.
    Ref name = Ref::steal(PySequence_GetItem(pair, 0));
    if (!name) return -1;
    Ref value = Ref::steal(PySequence_GetItem(pair, 1));
    if (!value) return -1;
    Ref name_text = Ref::steal(capi::header_text(name.get()));
    if (!name_text) return -1;
    Ref value_text = Ref::steal(capi::header_text(value.get()));
    if (!value_text) return -1;
    Ref out = Ref::steal(PyTuple_Pack(2, name_text.get(), value_text.get()));
    if (!out) return -1;
    return PyList_Append(list, out.get());
}

}  // namespace

PyObject* extract_rsgi_headers(PyObject* raw_headers) {
    Ref result = Ref::steal(PyList_New(0));
    if (!result) return nullptr;
    Ref source = Ref::borrow(raw_headers);
    PyObject* items = nullptr;
    // A mapping is read through its items(). An items attribute that is None is treated as absent,
    // and the headers themselves are iterated.
    if (PyObject_GetOptionalAttr(raw_headers, S.items, &items) < 0) return nullptr;
    if (items) {
        Ref items_ref = Ref::steal(items);
        if (items != Py_None) {
            source = Ref::steal(PyObject_CallNoArgs(items));
            if (!source) return nullptr;
        }
    }
    // No headers gives an empty list, not an error.
    if (source.get() == Py_None) return result.release();
    if (PyList_Check(source.get()) || PyTuple_Check(source.get())) {
        Ref fast = Ref::steal(PySequence_Fast(source.get(), ""));
        if (!fast) return nullptr;
        // The size is read again on each pass: append_pair runs Python code that may shrink a list
        // being walked.
        for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(fast.get()); ++i) {
            if (append_pair(result.get(), PySequence_Fast_GET_ITEM(fast.get(), i)) < 0) {
                return nullptr;
            }
        }
        return result.release();
    }
    Ref it = Ref::steal(PyObject_GetIter(source.get()));
    if (!it) return nullptr;
    // A null result ends the loop both at exhaustion and on error; the PyErr_Occurred check below
    // tells the two apart.
    while (PyObject* pair = PyIter_Next(it.get())) {
        Ref held = Ref::steal(pair);
        if (append_pair(result.get(), pair) < 0) return nullptr;
    }
    if (PyErr_Occurred()) return nullptr;
    return result.release();
}

namespace {

// The name, the parameter names and how many arguments are required, for parsing positional or
// keyword calls.
const capi::Signature<3> dispatch_sig{"dispatch_rsgi_http", {"app", "scope", "protocol"}, 3};
const capi::Signature<2> instantiate_sig{"instantiate_rsgi_request", {"scope", "protocol"}, 2};
const capi::Signature<1> extract_sig{"extract_rsgi_headers", {"raw_headers"}, 1};

PyObject* py_dispatch(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* a[3];
    if (!dispatch_sig.parse(args, nargs, kwnames, a)) return nullptr;
    return dispatch_rsgi_http(a[0], a[1], a[2]);
}

PyObject* py_instantiate(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* a[2];
    if (!instantiate_sig.parse(args, nargs, kwnames, a)) return nullptr;
    return instantiate_rsgi_request(a[0], a[1]);
}

PyObject* py_extract(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* a[1];
    if (!extract_sig.parse(args, nargs, kwnames, a)) return nullptr;
    return extract_rsgi_headers(a[0]);
}

// For the coroutines: the writer's result, or the exception itself (error cleared) when
// the response was refused before the protocol was called.
const capi::Signature<2> refuse_sig{"_send_rsgi_or_refuse", {"response", "protocol"}, 2};

PyObject* py_send_or_refuse(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* a[2];
    if (!refuse_sig.parse(args, nargs, kwnames, a)) return nullptr;
    bool refused;
    PyObject* result = send_rsgi(a[0], a[1], &refused);
    // A success, a failure after the protocol was reached, or a BaseException that is not an
    // Exception stays as it is. Only the refused Exception comes back as a value, for the
    // coroutine to handle.
    if (result || !refused || !PyErr_ExceptionMatches(PyExc_Exception)) return result;
    return PyErr_GetRaisedException();
}

// For the coroutines: `[request, response]`, whose items it takes over (leaving None), so
// that the list's references are the last ones when nothing else holds the objects.
PyObject* py_release_exchange(PyObject*, PyObject* box) {
    // Exactly a list of two; a subclass or any other length is refused before anything is touched.
    if (!PyList_CheckExact(box) || PyList_GET_SIZE(box) != 2) {
        return capi::expected_type("a list of a request and a response", box);
    }
    // The list's references are taken over without an incref and its slots refilled with None. The
    // box then holds nothing, so the list no longer adds to either object's count.
    Ref request = Ref::steal(PyList_GET_ITEM(box, 0));
    Ref response = Ref::steal(PyList_GET_ITEM(box, 1));
    PyList_SET_ITEM(box, 0, Py_NewRef(Py_None));
    PyList_SET_ITEM(box, 1, Py_NewRef(Py_None));
    if (release_exchange(std::move(request), std::move(response)) < 0) return nullptr;
    Py_RETURN_NONE;
}

}  // namespace

// Registered by add_functions; capi::fastcall adapts the keyword-taking signatures to the slot
// type PyMethodDef expects.
PyMethodDef rsgi_entry_methods[] = {
    {"dispatch_rsgi_http", capi::fastcall(py_dispatch), METH_FASTCALL | METH_KEYWORDS,
     PyDoc_STR("dispatch_rsgi_http($module, /, app, scope, protocol)\n--\n\n"
               "Serves one RSGI request: None when the response is written, else an awaitable "
               "that finishes it.")},
    {"instantiate_rsgi_request", capi::fastcall(py_instantiate), METH_FASTCALL | METH_KEYWORDS,
     PyDoc_STR("instantiate_rsgi_request($module, /, scope, protocol)\n--\n\n"
               "A pooled Request for an RSGI scope.")},
    {"extract_rsgi_headers", capi::fastcall(py_extract), METH_FASTCALL | METH_KEYWORDS,
     PyDoc_STR("extract_rsgi_headers($module, /, raw_headers)\n--\n\n"
               "The headers as a new list of (str, str) pairs, order and case kept.")},
    {"_send_rsgi_or_refuse", capi::fastcall(py_send_or_refuse), METH_FASTCALL | METH_KEYWORDS,
     PyDoc_STR("_send_rsgi_or_refuse($module, /, response, protocol)\n--\n\n"
               "As send_rsgi_response_sync, but returns the error of a response refused "
               "before the protocol was called instead of raising it.")},
    {"_release_exchange", py_release_exchange, METH_O,
     PyDoc_STR("_release_exchange($module, box, /)\n--\n\n"
               "Gives [request, response] back to the pools, each only when nothing else "
               "holds it.")},
    {nullptr},
};

}  // namespace tidewell::scribe
