// The end of an ASGI request whose response is ready: the start and body events sent
// through the server's `send`, then the request and response back to their pools. It is
// a native awaitable that steps each send's own awaitable in turn, since a coroutine
// frame per request would cost as much as the rest of the exchange; when a send does not
// suspend (the usual case), the whole exchange finishes within its first step.
#include "scribe_internal.h"

namespace tidewell::scribe {

namespace {

struct Exchange {
    PyObject_HEAD PyObject* send;
    PyObject* events[2];  // start, body; each cleared as it is handed to send
    PyObject* request;    // given back at the end
    PyObject* response;
    PyObject* inner;  // the iterator of the send in flight, or null
    int next;         // the event to send next; 2 once both are sent, -1 once finished
};

Exchange* as_exchange(PyObject* o) {
    return reinterpret_cast<Exchange*>(o);
}

// The iterator an `await` of `awaitable` would step.
PyObject* await_iter(PyObject* awaitable) {
    if (PyCoro_CheckExact(awaitable)) [[likely]]
        return Py_NewRef(awaitable);
    if (PyGen_CheckExact(awaitable) &&
        (PyGen_GetCode(reinterpret_cast<PyGenObject*>(awaitable))->co_flags &
         CO_ITERABLE_COROUTINE)) {
        return Py_NewRef(awaitable);
    }
    PyAsyncMethods* am = Py_TYPE(awaitable)->tp_as_async;
    if (!am || !am->am_await) {
        return PyErr_Format(PyExc_TypeError,
                            "'%.100s' object can't be awaited (the result of ASGI send)",
                            Py_TYPE(awaitable)->tp_name);
    }
    PyObject* it = am->am_await(awaitable);
    if (it && (PyCoro_CheckExact(it) || !PyIter_Check(it))) {
        PyErr_Format(PyExc_TypeError, "__await__() returned a non-iterator of type '%.100s'",
                     Py_TYPE(it)->tp_name);
        Py_CLEAR(it);
    }
    return it;
}

// Gives the exchange back to the pools; a response not written completely is not reused.
// Keeps any error already raised, since giving back may run code (a content's dispose).
int finish(Exchange* x, bool completed) {
    x->next = -1;
    Py_CLEAR(x->inner);
    Py_CLEAR(x->events[0]);
    Py_CLEAR(x->events[1]);
    Ref request = Ref::steal(x->request);
    Ref response = Ref::steal(x->response);
    x->request = x->response = nullptr;
    if (!completed) response.reset();
    PyObject* raised = PyErr_GetRaisedException();
    int r = release_exchange(std::move(request), std::move(response));
    if (raised) {
        if (r < 0) PyErr_Clear();  // the first error is the one to report
        PyErr_SetRaisedException(raised);
        return -1;
    }
    return r;
}

PySendResult failed(Exchange* x, PyObject** result) {
    *result = nullptr;
    finish(x, false);
    return PYGEN_ERROR;
}

PySendResult exchange_send(PyObject* op, PyObject* arg, PyObject** result) {
    Exchange* x = as_exchange(op);
    if (x->next < 0) {
        *result = nullptr;
        PyErr_SetString(PyExc_RuntimeError, "cannot reuse an already awaited ASGI exchange");
        return PYGEN_ERROR;
    }
    for (;;) {
        if (!x->inner) {
            if (x->next == 2) {
                if (finish(x, true) < 0) {
                    *result = nullptr;
                    return PYGEN_ERROR;
                }
                *result = Py_NewRef(Py_None);
                return PYGEN_RETURN;
            }
            Ref event = Ref::steal(x->events[x->next]);
            x->events[x->next++] = nullptr;
            Ref awaitable = Ref::steal(PyObject_CallOneArg(x->send, event.get()));
            if (!awaitable || !(x->inner = await_iter(awaitable.get()))) return failed(x, result);
            arg = Py_None;
        }
        PyObject* out;
        PySendResult r = PyIter_Send(x->inner, arg, &out);
        if (r == PYGEN_NEXT) {
            *result = out;
            return PYGEN_NEXT;
        }
        Py_CLEAR(x->inner);
        if (r == PYGEN_ERROR) return failed(x, result);
        Py_DECREF(out);
        arg = Py_None;
    }
}

// The step's outcome as a generator's send() reports it: the value it yields, or
// StopIteration when the exchange has finished.
PyObject* step_result(PySendResult r, PyObject* result) {
    if (r == PYGEN_NEXT) return result;
    if (r == PYGEN_RETURN) {
        Py_DECREF(result);  // always None
        PyErr_SetNone(PyExc_StopIteration);
    }
    return nullptr;
}

PyObject* exchange_iternext(PyObject* op) {
    PyObject* result;
    PySendResult r = exchange_send(op, Py_None, &result);
    if (r == PYGEN_RETURN) {
        Py_DECREF(result);
        return nullptr;  // exhausted, no error: StopIteration
    }
    return r == PYGEN_NEXT ? result : nullptr;
}

PyObject* exchange_send_method(PyObject* op, PyObject* arg) {
    PyObject* result;
    PySendResult r = exchange_send(op, arg, &result);
    return step_result(r, result);
}

// An exception thrown in (a cancelled task) goes to the send in flight, as `await` would
// pass it on; when that send finishes anyway, the exchange goes on with the next event.
PyObject* exchange_throw(PyObject* op, PyObject* const* args, Py_ssize_t nargs) {
    if (!capi::throw_arguments(nargs)) return nullptr;
    Exchange* x = as_exchange(op);
    if (x->inner) {
        Ref inner = Ref::borrow(x->inner);
        PyObject* found = nullptr;
        if (PyObject_GetOptionalAttrString(inner.get(), "throw", &found) < 0) {
            PyObject* unused;
            return step_result(failed(x, &unused), nullptr);
        }
        Ref throw_method = Ref::steal(found);
        if (throw_method) {
            PyObject* out = PyObject_Vectorcall(throw_method.get(), args, nargs, nullptr);
            if (out) return out;  // the send goes on
            Py_CLEAR(x->inner);
            if (PyErr_ExceptionMatches(PyExc_StopIteration)) {
                PyErr_Clear();
                return exchange_send_method(op, Py_None);
            }
            PyObject* unused;
            return step_result(failed(x, &unused), nullptr);
        }
    }
    capi::raise_thrown(args, nargs);
    if (x->next >= 0) {
        PyObject* unused;
        failed(x, &unused);
    }
    return nullptr;
}

PyObject* exchange_close(PyObject* op, PyObject*) {
    Exchange* x = as_exchange(op);
    if (x->inner) {
        Ref inner = Ref::borrow(x->inner);
        PyObject* found = nullptr;
        if (PyObject_GetOptionalAttrString(inner.get(), "close", &found) < 0) return nullptr;
        Ref close_method = Ref::steal(found);
        if (close_method) {
            Ref r = Ref::steal(PyObject_CallNoArgs(close_method.get()));
            if (!r) {
                PyObject* unused;
                failed(x, &unused);
                return nullptr;
            }
        }
    }
    if (x->next >= 0 && finish(x, false) < 0) return nullptr;
    Py_RETURN_NONE;
}

int exchange_traverse(PyObject* op, visitproc visit, void* arg) {
    Exchange* x = as_exchange(op);
    Py_VISIT(x->send);
    Py_VISIT(x->events[0]);
    Py_VISIT(x->events[1]);
    Py_VISIT(x->request);
    Py_VISIT(x->response);
    Py_VISIT(x->inner);
    return 0;
}

int exchange_clear(PyObject* op) {
    Exchange* x = as_exchange(op);
    Py_CLEAR(x->send);
    Py_CLEAR(x->events[0]);
    Py_CLEAR(x->events[1]);
    Py_CLEAR(x->request);
    Py_CLEAR(x->response);
    Py_CLEAR(x->inner);
    return 0;
}

// Finished exchanges are kept for the next requests: one is made and dropped per request,
// and the allocator's work (and the collector's count it raises) would cost more than
// the exchange does. Static state, as the module's (see scribe_internal.h).
constexpr int kSpareExchanges = 64;
PyObject* spare_exchanges[kSpareExchanges];
int spare_count = 0;

// An exchange dropped before it finished (never awaited, or abandoned by its task) frees
// its request and response rather than pooling objects in an unknown state.
void exchange_dealloc(PyObject* op) {
    PyObject_GC_UnTrack(op);
    exchange_clear(op);
    if (spare_count < kSpareExchanges) {
        spare_exchanges[spare_count++] = op;
        return;
    }
    PyObject_GC_Del(op);
}

PyMethodDef exchange_methods[] = {
    {"send", exchange_send_method, METH_O, nullptr},
    {"throw", capi::fastcall_method(exchange_throw), METH_FASTCALL, nullptr},
    {"close", exchange_close, METH_NOARGS, nullptr},
    {nullptr},
};

PyAsyncMethods exchange_async = {
    .am_await = capi::return_self,
    .am_send = exchange_send,
};

}  // namespace

// clang-format off
PyTypeObject ASGIExchangeType = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "tidewell.scribe._ASGIExchange",
    .tp_basicsize = sizeof(Exchange),
    .tp_dealloc = exchange_dealloc,
    .tp_as_async = &exchange_async,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC,
    .tp_doc = PyDoc_STR("The sending of a ready ASGI response, awaited once."),
    .tp_traverse = exchange_traverse,
    .tp_clear = exchange_clear,
    .tp_iter = capi::return_self,
    .tp_iternext = exchange_iternext,
    .tp_methods = exchange_methods,
};
// clang-format on

PyObject* new_asgi_exchange(PyObject* send, PyObject* start, PyObject* body, PyObject* request,
                            PyObject* response) {
    Exchange* x;
    if (spare_count > 0) {
        x = as_exchange(spare_exchanges[--spare_count]);
        _Py_NewReference(reinterpret_cast<PyObject*>(x));
    } else {
        x = PyObject_GC_New(Exchange, &ASGIExchangeType);
    }
    if (!x) {
        Py_DECREF(request);
        Py_DECREF(response);
        return nullptr;
    }
    x->send = Py_NewRef(send);
    x->events[0] = Py_NewRef(start);
    x->events[1] = Py_NewRef(body);
    x->request = request;
    x->response = response;
    x->inner = nullptr;
    x->next = 0;
    PyObject_GC_Track(x);
    return reinterpret_cast<PyObject*>(x);
}

}  // namespace tidewell::scribe
