// What both server entries share: the application's `handle`, the body's limit, the
// pools again, and the answer to a response a writer refused.
#include "scribe_internal.h"

namespace tidewell::scribe {

namespace {

bool equals_ascii(PyObject* s, PyObject* constant) {
    return PyUnicode_Check(s) && PyUnicode_GET_LENGTH(s) == PyUnicode_GET_LENGTH(constant) &&
           PyUnicode_Compare(s, constant) == 0;
}

}  // namespace

// GET, HEAD and OPTIONS carry no body. The pool interns the well-known methods, so the
// identity tests decide every ordinary request.
bool method_without_body(PyObject* method) {
    if (method == G.GET || method == G.HEAD || method == G.OPTIONS) return true;
    if (method == Py_None || PyUnicode_CHECK_INTERNED(method)) return false;
    return equals_ascii(method, G.GET) || equals_ascii(method, G.HEAD) ||
           equals_ascii(method, G.OPTIONS);
}

// Each object goes back only when the caller's reference is the last: a handler may keep
// its request or its response (in a list, in a background task), and a pooled object
// would be reset and handed to the next client under its feet. Whatever is kept is left
// as it is and freed normally. The response goes first, since resetting it may drop a
// reference it held to the request.
int release_exchange(Ref request, Ref response) {
    const MessagesFunctions* f = G.messages->functions;
    if (response && Py_IS_TYPE(response.get(), G.Response) && Py_REFCNT(response.get()) == 1) {
        if (f->release_response(response.get()) < 0) return -1;
    }
    response.reset();
    if (request && Py_IS_TYPE(request.get(), G.Request) && Py_REFCNT(request.get()) == 1) {
        capi::assign(reinterpret_cast<Request*>(request.get())->scope, Py_None);
        return f->release_request(request.get());
    }
    return 0;
}

// An application built on VuraVovlication is called through keel's native table, whose
// entry runs a redefinition of `handle` in a subclass just as the interpreter's lookup
// would; any other object is asked by name.
PyObject* call_handle(PyObject* app, PyObject* request) {
    if (PyObject_TypeCheck(app, G.keel->VuraVovlicationType)) [[likely]] {
        return G.keel->app->handle(app, request);
    }
    PyObject* call[] = {app, request};
    return PyObject_VectorcallMethod(S.handle, call, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
}

namespace {

// An instance of `content_class` over the server's body channel, bounded by the
// application's `max_body_size` when it has one (read only for such requests).
PyObject* body_content(PyObject* content_class, PyObject* app, PyObject* channel) {
    PyObject* limit = nullptr;
    if (app && PyObject_GetOptionalAttr(app, S.max_body_size, &limit) < 0) return nullptr;
    Ref held = Ref::steal(limit);
    if (!limit || limit == Py_None) return PyObject_Vectorcall(content_class, &channel, 1, nullptr);
    PyObject* args[] = {channel, limit};
    return PyObject_Vectorcall(content_class, args, 2, nullptr);
}

}  // namespace

PyObject* bind_channel(PyObject* request, PyObject* content_class, PyObject* app,
                       PyObject* channel) {
    auto* req = reinterpret_cast<Request*>(request);
    if (method_without_body(req->method)) {
        // Kept for what reads the channel later: is_disconnected(), a body sent anyway.
        capi::assign(req->base.scope_protocol, channel);
        return request;
    }
    PyObject* content = body_content(content_class, app, channel);
    if (!content) {
        Py_DECREF(request);
        return nullptr;
    }
    PyObject* old = req->base.content;
    req->base.content = content;
    Py_XDECREF(old);
    return request;
}

// Only an application built on VuraVovlication has an exception chain; for any other,
// and for what is not an Exception, the error stays raised.
[[gnu::cold, gnu::noinline]] PyObject* answer_refused(PyObject* app, PyObject* request,
                                                      PyObject* channel, PyObject* continuation) {
    if (!PyObject_TypeCheck(app, G.keel->VuraVovlicationType) ||
        !PyErr_ExceptionMatches(PyExc_Exception)) {
        return nullptr;
    }
    Ref exc = Ref::steal(PyErr_GetRaisedException());
    PyObject* stack[] = {app, request, exc.get()};
    Ref answer = Ref::steal(PyObject_VectorcallMethod(S.handle_request_handler_exception, stack,
                                                      3 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
    if (!answer) return nullptr;
    PyObject* args[] = {app, request, answer.get(), channel};
    return call_global(continuation, args, 4);
}

}  // namespace tidewell::scribe
