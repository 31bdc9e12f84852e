// Awaitables for bodies that are already in memory. `await content.read()` and
// `async for chunk in content.stream()` on a native content never suspend, so instead of
// a coroutine (a frame per call) they get a small object whose first step finishes with
// the value.
#include "contents_internal.h"

namespace tidewell::contents {

namespace {

struct Ready {
    PyObject_HEAD PyObject* value;  // the result; null for the shared end-of-stream awaitable
};

struct BodyStream {
    PyObject_HEAD PyObject* body;  // yielded by the first step, then cleared
};

inline Ready* as_ready(PyObject* o) {
    return reinterpret_cast<Ready*>(o);
}

// Finishes an await with `value` as its result.
void set_result(PyObject* value) {
    // A tuple or an exception given to StopIteration's constructor would be taken as
    // its arguments, so those are wrapped in an instance first.
    if (PyTuple_Check(value) || PyExceptionInstance_Check(value)) {
        Ref exc = Ref::steal(PyObject_CallOneArg(PyExc_StopIteration, value));
        if (exc) PyErr_SetObject(PyExc_StopIteration, exc.get());
        return;
    }
    if (value == Py_None) {
        PyErr_SetNone(PyExc_StopIteration);
        return;
    }
    PyErr_SetObject(PyExc_StopIteration, value);
}

PyObject* ready_next(PyObject* op) {
    PyObject* value = as_ready(op)->value;
    if (!value) {
        PyErr_SetNone(PyExc_StopAsyncIteration);
        return nullptr;
    }
    set_result(value);
    return nullptr;
}

PyObject* ready_send(PyObject* op, PyObject*) {
    return ready_next(op);
}

// Nothing ever suspends inside, so a thrown exception is simply raised.
PyObject* ready_throw(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    if (capi::throw_arguments(nargs)) capi::raise_thrown(args, nargs);
    return nullptr;
}

PyObject* ready_close(PyObject*, PyObject*) {
    Py_RETURN_NONE;
}

void ready_dealloc(PyObject* op) {
    Py_XDECREF(as_ready(op)->value);
    PyObject_Free(op);
}

PyMethodDef ready_methods[] = {
    {"send", ready_send, METH_O, nullptr},
    {"throw", capi::fastcall_method(ready_throw), METH_FASTCALL, nullptr},
    {"close", ready_close, METH_NOARGS, nullptr},
    {nullptr},
};

PyAsyncMethods ready_async = {
    .am_await = capi::return_self,
};

BodyStream* as_stream(PyObject* o) {
    return reinterpret_cast<BodyStream*>(o);
}

PyObject* stream_anext(PyObject* op) {
    PyObject* body = as_stream(op)->body;
    if (!body) return Py_NewRef(G.stop_ready);
    as_stream(op)->body = nullptr;
    return new_ready(body);  // hands the stream's reference over
}

void stream_dealloc(PyObject* op) {
    Py_XDECREF(as_stream(op)->body);
    PyObject_Free(op);
}

PyAsyncMethods stream_async = {
    .am_aiter = capi::return_self,
    .am_anext = stream_anext,
};

}  // namespace

// clang-format off
PyTypeObject ReadyType = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "tidewell._contents._Ready",
    .tp_basicsize = sizeof(Ready),
    .tp_dealloc = ready_dealloc,
    .tp_as_async = &ready_async,
    .tp_flags = Py_TPFLAGS_DEFAULT,
    .tp_doc = PyDoc_STR("An awaitable whose result is already known."),
    .tp_iter = capi::return_self,
    .tp_iternext = ready_next,
    .tp_methods = ready_methods,
};
// clang-format on

// clang-format off
PyTypeObject BodyStreamType = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "tidewell._contents._BodyStream",
    .tp_basicsize = sizeof(BodyStream),
    .tp_dealloc = stream_dealloc,
    .tp_as_async = &stream_async,
    .tp_flags = Py_TPFLAGS_DEFAULT,
    .tp_doc = PyDoc_STR("An async iterator that yields a body held in memory once."),
};
// clang-format on

PyObject* new_ready(PyObject* value) {
    Ready* self = PyObject_New(Ready, &ReadyType);
    if (!self) {
        Py_XDECREF(value);
        return nullptr;
    }
    self->value = value;
    return reinterpret_cast<PyObject*>(self);
}

PyObject* new_stop_ready() {
    return new_ready(nullptr);
}

PyObject* new_body_stream(PyObject* body) {
    BodyStream* self = PyObject_New(BodyStream, &BodyStreamType);
    if (!self) return nullptr;
    // A content without a body (None, or empty bytes) yields nothing.
    bool empty = body == Py_None || (PyBytes_Check(body) && PyBytes_GET_SIZE(body) == 0) ||
                 (PyByteArray_Check(body) && PyByteArray_GET_SIZE(body) == 0);
    self->body = empty ? nullptr : Py_NewRef(body);
    return reinterpret_cast<PyObject*>(self);
}

}  // namespace tidewell::contents
