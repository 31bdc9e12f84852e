// The awaitable `_handle_coro(request, coro)` returns: it awaits the handler's result and
// checks it, and on failure awaits the exception chain instead. It is a native object
// with the coroutine protocol (send, throw, close, __await__, and the am_send slot the
// interpreter steps awaits through), because an `async def` here would cost a frame and a
// coroutine object on every request of an asynchronous handler.
//
// Stages: Start (holding the awaitable as given), Handler (stepping the handler's
// awaitable), Chain (stepping handle_request_handler_exception), Done. Only the Handler
// stage is guarded: there an Exception (or a result that is neither None nor a Response)
// switches to Chain; what the chain raises, or returns wrongly, propagates.
#include "keel_internal.h"

namespace tidewell::keel {

namespace {

enum Stage : int { Start, Handler, Chain, Done };

struct HandleCoro {
    PyObject_HEAD PyObject* app;
    PyObject* request;
    PyObject* awaited;  // Start: the awaitable given; Handler, Chain: the iterator stepped
    PyObject* error;    // Chain: the handler's exception, the context of what follows
    int stage;
    int running;
};

HandleCoro* as_coro(PyObject* o) {
    return reinterpret_cast<HandleCoro*>(o);
}

bool is_iterable_coroutine(PyObject* o) {
    if (!PyGen_CheckExact(o)) return false;
    PyCodeObject* code = PyGen_GetCode(reinterpret_cast<PyGenObject*>(o));
    bool flagged = code->co_flags & CO_ITERABLE_COROUTINE;
    Py_DECREF(code);
    return flagged;
}

// What `await o` steps: the coroutine itself, or the iterator its __await__ returns.
PyObject* awaitable_iter(PyObject* o) {
    PyTypeObject* type = Py_TYPE(o);
    if (type == &PyCoro_Type || is_iterable_coroutine(o)) return Py_NewRef(o);
    unaryfunc getter = type->tp_as_async ? type->tp_as_async->am_await : nullptr;
    if (!getter) {
        PyErr_Format(PyExc_TypeError, "'%.100s' object can't be awaited", type->tp_name);
        return nullptr;
    }
    Ref it = Ref::steal(getter(o));
    if (!it) return nullptr;
    if (PyCoro_CheckExact(it.get()) || is_iterable_coroutine(it.get())) {
        return capi::raise(PyExc_TypeError, "__await__() returned a coroutine");
    }
    if (!PyIter_Check(it.get())) {
        PyErr_Format(PyExc_TypeError, "__await__() returned non-iterator of type '%.100s'",
                     Py_TYPE(it.get())->tp_name);
        return nullptr;
    }
    return it.release();
}

void clear_state(HandleCoro* self) {
    self->stage = Done;
    Py_CLEAR(self->awaited);
    Py_CLEAR(self->error);
    Py_CLEAR(self->app);
    Py_CLEAR(self->request);
}

PySendResult fail(HandleCoro* self) {
    if (self->error) {
        // What the chain raised happened while answering the handler's exception.
        PyObject* raised = PyErr_GetRaisedException();
        if (raised && raised != self->error) {
            PyObject* context = PyException_GetContext(raised);  // new reference
            if (context) {
                Py_DECREF(context);
            } else {
                PyException_SetContext(raised, Py_NewRef(self->error));  // steals
            }
        }
        PyErr_SetRaisedException(raised);
    }
    clear_state(self);
    return PYGEN_ERROR;
}

PySendResult finish(HandleCoro* self, PyObject* response, PyObject** result) {
    clear_state(self);
    if (response == Py_None) {
        Py_DECREF(response);
        response = new_response(G.status_204);
        if (!response) return PYGEN_ERROR;
    }
    *result = response;
    return PYGEN_RETURN;
}

PySendResult after_step(HandleCoro* self, PySendResult status, PyObject* value, PyObject** result);

// The handler failed with an Exception (the error indicator holds it): start the chain.
[[gnu::noinline]] PySendResult enter_chain(HandleCoro* self, PyObject** result) {
    Ref exc = Ref::steal(PyErr_GetRaisedException());
    Py_CLEAR(self->awaited);
    PyObject* stack[] = {self->app, self->request, exc.get()};
    Ref chain = Ref::steal(PyObject_VectorcallMethod(S.handle_request_handler_exception, stack,
                                                     3 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
    self->error = exc.release();
    self->stage = Chain;
    if (!chain) return fail(self);
    self->awaited = awaitable_iter(chain.get());
    if (!self->awaited) return fail(self);
    PyObject* value = nullptr;
    PySendResult status = PyIter_Send(self->awaited, Py_None, &value);
    return after_step(self, status, value, result);
}

PySendResult after_step(HandleCoro* self, PySendResult status, PyObject* value, PyObject** result) {
    if (status == PYGEN_NEXT) {
        *result = value;
        return PYGEN_NEXT;
    }
    if (status == PYGEN_RETURN) {
        if (value == Py_None || Py_IS_TYPE(value, G.response_type) ||
            PyObject_TypeCheck(value, G.response_type)) [[likely]] {
            return finish(self, value, result);
        }
        capi::cannot_convert(value, G.response_type->tp_name);
        Py_DECREF(value);
    }
    if (self->stage == Handler && PyErr_ExceptionMatches(PyExc_Exception)) {
        return enter_chain(self, result);
    }
    return fail(self);
}

PySendResult send(HandleCoro* self, PyObject* arg, PyObject** result) {
    if (self->stage == Start) {
        if (arg != Py_None) {
            capi::raise(PyExc_TypeError, "can't send non-None value to a just-started coroutine");
            return PYGEN_ERROR;
        }
        PyObject* it = awaitable_iter(self->awaited);
        Py_SETREF(self->awaited, it);
        self->stage = Handler;
        if (!it) return after_step(self, PYGEN_ERROR, nullptr, result);
    } else if (self->stage == Done) {
        capi::raise(PyExc_RuntimeError, "cannot reuse already awaited coroutine");
        return PYGEN_ERROR;
    }
    PyObject* value = nullptr;
    PySendResult status = PyIter_Send(self->awaited, arg, &value);
    return after_step(self, status, value, result);
}

bool enter(HandleCoro* self) {
    if (self->running) {
        capi::raise(PyExc_ValueError, "coroutine already executing");
        return false;
    }
    self->running = 1;
    return true;
}

PySendResult am_send(PyObject* op, PyObject* arg, PyObject** result) {
    HandleCoro* self = as_coro(op);
    if (!enter(self)) return PYGEN_ERROR;
    Ref keep = Ref::borrow(op);
    PySendResult status = send(self, arg, result);
    self->running = 0;
    return status;
}

// The iterator protocol's form of a step: the yielded value, or null with StopIteration
// carrying the result (or another error).
PyObject* as_iterator_result(PySendResult status, PyObject* value) {
    if (status == PYGEN_NEXT) return value;
    if (status == PYGEN_RETURN) {
        // Built explicitly, so a result that is itself a tuple or an exception is kept
        // whole as the StopIteration's value.
        Ref stop = Ref::steal(PyObject_CallOneArg(PyExc_StopIteration, value));
        Py_DECREF(value);
        if (stop) PyErr_SetObject(PyExc_StopIteration, stop.get());
    }
    return nullptr;
}

PyObject* coro_send(PyObject* op, PyObject* arg) {
    PyObject* value = nullptr;
    PySendResult status = am_send(op, arg, &value);  // before `value` is read
    return as_iterator_result(status, value);
}

PyObject* coro_iternext(PyObject* op) {
    return coro_send(op, Py_None);
}

// Raises what throw() was given, as the interpreter's own coroutines do.
void raise_thrown(PyObject* const* args, Py_ssize_t nargs) {
    PyObject* typ = args[0];
    PyObject* val = nargs > 1 ? args[1] : Py_None;
    if (PyExceptionInstance_Check(typ)) {
        if (val != Py_None) {
            capi::raise(PyExc_TypeError, "instance exception may not have a separate value");
            return;
        }
        PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(typ)), typ);
    } else if (PyExceptionClass_Check(typ)) {
        PyErr_SetObject(typ, val);
    } else {
        PyErr_Format(PyExc_TypeError,
                     "exceptions must be classes or instances deriving from BaseException, "
                     "not %.100s",
                     Py_TYPE(typ)->tp_name);
    }
}

// The result of calling the stepped iterator's throw(): a yielded value, its return value
// (carried by StopIteration), or an error.
PySendResult from_call(PyObject* r, PyObject** value) {
    if (r) {
        *value = r;
        return PYGEN_NEXT;
    }
    if (!PyErr_ExceptionMatches(PyExc_StopIteration)) return PYGEN_ERROR;
    Ref stop = Ref::steal(PyErr_GetRaisedException());
    *value = PyObject_GetAttr(stop.get(), S.value);
    return *value ? PYGEN_RETURN : PYGEN_ERROR;
}

PyObject* coro_throw(PyObject* op, PyObject* const* args, Py_ssize_t nargs) {
    if (nargs < 1 || nargs > 3) {
        PyErr_Format(PyExc_TypeError, "throw expected at least 1 argument, got %zd", nargs);
        if (nargs > 3) {
            PyErr_Format(PyExc_TypeError, "throw expected at most 3 arguments, got %zd", nargs);
        }
        return nullptr;
    }
    HandleCoro* self = as_coro(op);
    if (!enter(self)) return nullptr;
    Ref keep = Ref::borrow(op);
    PyObject* value = nullptr;
    PySendResult status;
    if (self->stage == Handler || self->stage == Chain) {
        PyObject* method = nullptr;
        PySendResult inner = PYGEN_ERROR;
        PyObject* yielded = nullptr;
        int found = PyObject_GetOptionalAttr(self->awaited, S.throw_, &method);
        if (found > 0) {
            inner = from_call(PyObject_Vectorcall(method, args, nargs, nullptr), &yielded);
            Py_DECREF(method);
        } else if (found == 0) {
            raise_thrown(args, nargs);  // raised at the await, inside the guard
        }
        status = after_step(self, inner, yielded, &value);
    } else {
        // Not started, or finished: the exception comes straight back and ends it.
        raise_thrown(args, nargs);
        clear_state(self);
        status = PYGEN_ERROR;
    }
    self->running = 0;
    return as_iterator_result(status, value);
}

PyObject* coro_close(PyObject* op, PyObject*) {
    HandleCoro* self = as_coro(op);
    if (!enter(self)) return nullptr;
    Ref keep = Ref::borrow(op);
    int ok = 0;
    if (self->stage == Handler || self->stage == Chain) {
        PyObject* method = nullptr;
        ok = PyObject_GetOptionalAttr(self->awaited, S.close, &method);
        if (ok > 0) {
            ok = Ref::steal(PyObject_CallNoArgs(method)) ? 0 : -1;
            Py_DECREF(method);
        }
    }
    clear_state(self);
    self->running = 0;
    return ok < 0 ? nullptr : Py_NewRef(Py_None);
}

PyObject* coro_await(PyObject* op) {
    return Py_NewRef(op);
}

int coro_traverse(PyObject* op, visitproc visit, void* arg) {
    HandleCoro* self = as_coro(op);
    Py_VISIT(self->app);
    Py_VISIT(self->request);
    Py_VISIT(self->awaited);
    Py_VISIT(self->error);
    return 0;
}

int coro_clear(PyObject* op) {
    HandleCoro* self = as_coro(op);
    Py_CLEAR(self->app);
    Py_CLEAR(self->request);
    Py_CLEAR(self->awaited);
    Py_CLEAR(self->error);
    return 0;
}

void coro_dealloc(PyObject* op) {
    PyObject_GC_UnTrack(op);
    coro_clear(op);
    Py_TYPE(op)->tp_free(op);
}

PyObject* get_name(PyObject*, void*) {
    return PyUnicode_FromString("_handle_coro");
}

PyObject* get_qualname(PyObject*, void*) {
    return PyUnicode_FromString("VuraVovlication._handle_coro");
}

PyObject* get_cr_await(PyObject* op, void*) {
    HandleCoro* self = as_coro(op);
    PyObject* awaited = self->stage == Handler || self->stage == Chain ? self->awaited : Py_None;
    return Py_NewRef(awaited);
}

PyAsyncMethods coro_as_async = {
    .am_await = coro_await,
    .am_send = am_send,
};

PyMethodDef coro_methods[] = {
    {"send", coro_send, METH_O,
     PyDoc_STR("send(value)\n--\n\nSends a value into the awaitable being awaited.")},
    {"throw", capi::fastcall(coro_throw), METH_FASTCALL,
     PyDoc_STR("throw(value)\n--\n\nRaises the exception at the current await.")},
    {"close", coro_close, METH_NOARGS,
     PyDoc_STR("close()\n--\n\nCloses the awaitable being awaited and ends this one.")},
    {nullptr},
};

PyGetSetDef coro_getset[] = {
    {"__name__", get_name, nullptr, nullptr, nullptr},
    {"__qualname__", get_qualname, nullptr, nullptr, nullptr},
    {"cr_await", get_cr_await, nullptr, PyDoc_STR("The awaitable being awaited, or None."),
     nullptr},
    {nullptr},
};

}  // namespace

PyTypeObject HandleCoroType = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0).tp_name = "tidewell.keel._HandleCoroutine",
    .tp_basicsize = sizeof(HandleCoro),
    .tp_dealloc = coro_dealloc,
    .tp_as_async = &coro_as_async,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC,
    .tp_doc = PyDoc_STR("The awaitable of VuraVovlication._handle_coro."),
    .tp_traverse = coro_traverse,
    .tp_clear = coro_clear,
    .tp_iter = nullptr,
    .tp_iternext = coro_iternext,
    .tp_methods = coro_methods,
    .tp_getset = coro_getset,
};

PyObject* new_handle_coro(PyObject* app, PyObject* request, PyObject* awaitable) {
    HandleCoro* self = PyObject_GC_New(HandleCoro, &HandleCoroType);
    if (!self) return nullptr;
    self->app = Py_NewRef(app);
    self->request = Py_NewRef(request);
    self->awaited = Py_NewRef(awaitable);
    self->error = nullptr;
    self->stage = Start;
    self->running = 0;
    PyObject_GC_Track(self);
    return reinterpret_cast<PyObject*>(self);
}

}  // namespace tidewell::keel
