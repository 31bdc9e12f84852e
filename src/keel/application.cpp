// VuraVovlication: the application base, its fields and request dispatch. The coroutine
// methods of the exception chain are bound into the type's dict from the module's Python
// companion at init (see module.cpp).
#include "keel_internal.h"

namespace tidewell::keel {

static capi::OverrideSlot handle_slot;
static capi::OverrideSlot http_handler_slot;
static capi::OverrideSlot handle_coro_slot;

PyObject* module_global(PyObject* name) {
    PyObject* value = nullptr;
    int found = PyDict_GetItemRef(G.module_dict, name, &value);
    if (found == 0) PyErr_Format(PyExc_NameError, "name '%U' is not defined", name);
    return value;
}

PyObject* new_response(PyObject* status) {
    return PyObject_Vectorcall(reinterpret_cast<PyObject*>(G.response_type), &status, 1, nullptr);
}

// --- construction ----------------------------------------------------------------------

static PyObject* app_new(PyTypeObject* type, PyObject*, PyObject*) {
    // Arguments are __init__'s business, so a subclass may construct with its own.
    PyObject* op = type->tp_alloc(type, 0);
    if (!op) return nullptr;
    VuraVovlication* self = as_app(op);
    self->show_error_details = 0;
    self->router = Py_NewRef(Py_None);
    self->logger = Py_NewRef(Py_None);
    self->exceptions_handlers = Py_NewRef(Py_None);
    return op;
}

static const capi::Signature<2> init_sig{
    "VuraVovlication.__init__", {"show_error_details", "router"}, 2};

static int app_init(PyObject* op, PyObject* args, PyObject* kwargs) {
    PyObject* a[2];
    if (!capi::parse_tuple_dict(init_sig, args, kwargs, a)) return -1;
    VuraVovlication* self = as_app(op);
    capi::assign(self->router, a[1]);
    // A subclass's redefinition of the registry builder is used.
    PyObject* stack[] = {op};
    Ref handlers = Ref::steal(PyObject_VectorcallMethod(
        S.init_exceptions_handlers, stack, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
    if (!handlers) return -1;
    capi::assign(self->exceptions_handlers, handlers.get());
    int truth = PyObject_IsTrue(a[0]);
    if (truth < 0) return -1;
    self->show_error_details = truth;
    Ref get_logger = Ref::steal(module_global(S.get_logger));
    Ref logger = Ref::steal(get_logger ? PyObject_CallNoArgs(get_logger.get()) : nullptr);
    if (!logger) return -1;
    capi::assign(self->logger, logger.get());
    return 0;
}

static int app_traverse(PyObject* op, visitproc visit, void* arg) {
    Py_VISIT(as_app(op)->router);
    Py_VISIT(as_app(op)->logger);
    Py_VISIT(as_app(op)->exceptions_handlers);
    return 0;
}

static int app_clear(PyObject* op) {
    Py_CLEAR(as_app(op)->router);
    Py_CLEAR(as_app(op)->logger);
    Py_CLEAR(as_app(op)->exceptions_handlers);
    return 0;
}

static void app_dealloc(PyObject* op) {
    PyObject_GC_UnTrack(op);
    app_clear(op);
    Py_TYPE(op)->tp_free(op);
}

// --- dispatch --------------------------------------------------------------------------

// `self._handle_coro(request, awaitable)`: a coroutine, returned unawaited. It is an
// `async def` of the companion: awaited inside another coroutine it runs in the
// interpreter's own frame stack, which measured faster than a native awaitable (that
// re-enters the eval loop per step and returns through StopIteration).
static PyObject* wrap_awaitable(PyObject* self, PyObject* request, PyObject* awaitable) {
    PyObject* stack[] = {self, request, awaitable};
    return handle_coro_slot.dispatch(
        &VuraVovlicationType, self, {request, awaitable}, nullptr, nullptr,
        [&] { return PyObject_Vectorcall(G.handle_coro, stack, 3, nullptr); });
}

// The guarded part of dispatch failed: an Exception becomes the coroutine of the
// exception chain, returned unawaited; anything else (an interrupt, a cancellation)
// stays raised.
[[gnu::noinline]] static PyObject* handler_failed(PyObject* self, PyObject* request) {
    if (!PyErr_ExceptionMatches(PyExc_Exception)) return nullptr;
    Ref exc = Ref::steal(PyErr_GetRaisedException());
    PyObject* stack[] = {self, request, exc.get()};
    return PyObject_VectorcallMethod(S.handle_request_handler_exception, stack,
                                     3 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
}

// The handler's result when it is neither a Response nor None nor a native coroutine.
[[gnu::noinline]] static PyObject* classify_other(PyObject* self, PyObject* request, Ref res) {
    Ref inspect = Ref::steal(module_global(S.inspect));
    if (!inspect) return nullptr;
    PyObject* stack[] = {inspect.get(), res.get()};
    Ref answer = Ref::steal(PyObject_VectorcallMethod(S.isawaitable, stack,
                                                      2 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
    if (!answer) return nullptr;
    int awaitable = PyObject_IsTrue(answer.get());
    if (awaitable < 0) return nullptr;
    if (awaitable) return wrap_awaitable(self, request, res.get());
    return res.release();
}

// Reads `values` and `handler` off route objects. For the route type seen last, a getset
// descriptor that attribute lookup would find on the type (RouteMatch's properties) is
// called directly, which is what the lookup would end in; anything else (instance
// attributes, methods, a type not seen last) takes the interpreter's lookup. The answer
// holds while the type keeps its version tag, which any change to it or its bases renews.
class RouteReader {
  public:
    // `values`: a new reference, or null with an error set.
    PyObject* values(PyObject* route) {
        if (!fresh(Py_TYPE(route))) [[unlikely]]
            return PyObject_GetAttr(route, S.values);
        return values_.get ? values_.get(route, values_.closure)
                           : PyObject_GetAttr(route, S.values);
    }

    // `route.handler(request)`; `stack` has a free slot before the route.
    PyObject* call_handler(PyObject* route, PyObject** stack) {
        stack[1] = route;
        if (fresh(Py_TYPE(route)) && handler_.get) [[likely]] {
            Ref handler = Ref::steal(handler_.get(route, handler_.closure));
            if (!handler) return nullptr;
            return PyObject_Vectorcall(handler.get(), stack + 2, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                       nullptr);
        }
        // A handler stored on the route object, or a method of its class.
        return PyObject_VectorcallMethod(S.handler, stack + 1, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                         nullptr);
    }

  private:
    struct Getter {
        getter get = nullptr;
        void* closure = nullptr;
    };

    bool fresh(PyTypeObject* type) {
        if (reinterpret_cast<PyObject*>(type) == type_.get() && version_ == type->tp_version_tag &&
            version_ != 0) [[likely]]
            return true;
        return refresh(type);
    }

    [[gnu::noinline]] bool refresh(PyTypeObject* type) {
        type_.reset();
        values_ = handler_ = Getter{};
        if (!PyUnstable_Type_AssignVersionTag(type)) return false;
        if (!find_getter(type, S.values, values_) || !find_getter(type, S.handler, handler_)) {
            PyErr_Clear();  // the interpreter's lookup will meet the same error and report it
            return false;
        }
        type_ = Ref::borrow(reinterpret_cast<PyObject*>(type));
        version_ = type->tp_version_tag;
        return true;
    }

    // The first definition of `name` along the MRO, when it is a getset descriptor.
    static bool find_getter(PyTypeObject* type, PyObject* name, Getter& out) {
        PyObject* mro = type->tp_mro;
        for (Py_ssize_t i = 0; mro && i < PyTuple_GET_SIZE(mro); ++i) {
            auto* base = reinterpret_cast<PyTypeObject*>(PyTuple_GET_ITEM(mro, i));
            Ref dict = Ref::steal(PyType_GetDict(base));
            if (!dict) continue;
            PyObject* found = nullptr;
            int r = PyDict_GetItemRef(dict.get(), name, &found);
            if (r < 0) return false;
            if (r == 0) continue;
            Ref descr = Ref::steal(found);
            if (Py_IS_TYPE(found, &PyGetSetDescr_Type)) {
                PyGetSetDef* def = reinterpret_cast<PyGetSetDescrObject*>(found)->d_getset;
                out = Getter{def->get, def->closure};
            }
            return true;
        }
        return true;
    }

    Ref type_;
    unsigned int version_ = 0;
    Getter values_, handler_;
};

static RouteReader route_reader;

[[gnu::noinline]] static int store_route_values_slow(PyObject* request, PyObject* values) {
    return PyObject_SetAttr(request, S.route_values, values);  // None: the interpreter's error
}

static PyObject* handle_body(PyObject* self, PyObject* request) {
    PyObject* stack[2] = {as_app(self)->router, request};
    Ref route = Ref::steal(
        PyObject_VectorcallMethod(S.get_match, stack, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
    if (!route) return nullptr;
    if (route.get() == Py_None) return new_response(G.status_404);
    int truth = PyObject_IsTrue(route.get());
    if (truth <= 0) return truth < 0 ? nullptr : new_response(G.status_404);

    {
        Ref values = Ref::steal(route_reader.values(route.get()));
        if (!values) return nullptr;
        if (request != Py_None) [[likely]] {
            capi::assign(reinterpret_cast<Request*>(request)->route_values, values.get());
        } else if (store_route_values_slow(request, values.get()) < 0) {
            return nullptr;
        }
    }

    PyObject* call[3] = {nullptr, nullptr, request};
    Ref res = Ref::steal(route_reader.call_handler(route.get(), call));
    if (!res) return handler_failed(self, request);

    PyObject* r = res.get();
    if (Py_IS_TYPE(r, G.response_type)) [[likely]]
        return res.release();
    if (r == Py_None) return new_response(G.status_204);
    if (Py_IS_TYPE(r, &PyCoro_Type)) return wrap_awaitable(self, request, r);
    if (PyObject_TypeCheck(r, G.response_type)) return res.release();
    return classify_other(self, request, std::move(res));
}

static bool is_request_or_none(PyObject* request) {
    if (Py_IS_TYPE(request, G.request_type) || request == Py_None) [[likely]]
        return true;
    return capi::check_arg(request, G.request_type, "request", true);
}

static PyObject* handle_entry(PyObject* self, PyObject* request) {
    return handle_slot.dispatch(&VuraVovlicationType, self, {request}, nullptr, nullptr, [&] {
        return is_request_or_none(request) ? handle_body(self, request) : nullptr;
    });
}

static PyObject* get_http_exception_handler_entry(PyObject* self, PyObject* http_exception) {
    return http_handler_slot.dispatch(
        &VuraVovlicationType, self, {http_exception}, nullptr, nullptr,
        [&] { return get_http_exception_handler_body(self, http_exception); });
}

const VuraVovlicationMethods app_methods = {
    .handle = handle_entry,
    .get_http_exception_handler = get_http_exception_handler_entry,
    .get_exception_handler = get_exception_handler,
    .is_handled_exception = is_handled_exception,
};

// --- interpreter-visible methods -------------------------------------------------------

static const capi::Signature<1> handle_sig{"handle", {"request"}, 1};

static PyObject* meth_handle(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                             PyObject* kwnames) {
    PyObject* a[1];
    if (!handle_sig.parse(args, nargs, kwnames, a)) return nullptr;
    if (!is_request_or_none(a[0])) return nullptr;
    return handle_body(self, a[0]);
}

static const capi::Signature<1> http_handler_sig{
    "get_http_exception_handler", {"http_exception"}, 1};

static PyObject* meth_get_http_exception_handler(PyObject* self, PyObject* const* args,
                                                 Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* a[1];
    if (!http_handler_sig.parse(args, nargs, kwnames, a)) return nullptr;
    return get_http_exception_handler_body(self, a[0]);
}

static PyMethodDef app_methods_def[] = {
    {"handle", capi::fastcall(meth_handle), METH_FASTCALL | METH_KEYWORDS,
     PyDoc_STR("handle($self, /, request)\n--\n\n"
               "Dispatches the request to the handler its route names. Returns the handler's\n"
               "Response itself (no coroutine is made for a synchronous handler), a new\n"
               "Response for a missing route (404) or a None result (204), or a coroutine\n"
               "to await when the handler's result is awaitable or the handler raised.")},
    {"get_http_exception_handler", capi::fastcall(meth_get_http_exception_handler),
     METH_FASTCALL | METH_KEYWORDS,
     PyDoc_STR("get_http_exception_handler($self, /, http_exception)\n--\n\n"
               "The exception handler for an HTTPException: one registered for its class (or\n"
               "a class between it and HTTPException), else for its status, else\n"
               "common_http_exception_handler.")},
    {nullptr},
};

// --- fields ----------------------------------------------------------------------------

static PyObject* get_show_error_details(PyObject* self, void*) {
    return PyBool_FromLong(as_app(self)->show_error_details);
}

static int set_show_error_details(PyObject* self, PyObject* value, void*) {
    if (!value) return capi::raise(PyExc_NotImplementedError, "__del__");
    int truth = PyObject_IsTrue(value);
    if (truth < 0) return -1;
    as_app(self)->show_error_details = truth;
    return 0;
}

static PyObject* get_router(PyObject* self, void*) {
    return Py_NewRef(as_app(self)->router);
}

static PyObject* get_logger(PyObject* self, void*) {
    return Py_NewRef(as_app(self)->logger);
}

static PyObject* get_exceptions_handlers(PyObject* self, void*) {
    return Py_NewRef(as_app(self)->exceptions_handlers);
}

static int set_exceptions_handlers(PyObject* self, PyObject* value, void*) {
    capi::assign(as_app(self)->exceptions_handlers, value ? value : Py_None);
    return 0;
}

static PyGetSetDef app_getset[] = {
    {"show_error_details", get_show_error_details, set_show_error_details,
     PyDoc_STR("Whether 500 responses carry the error's details (stored as its truth value)."),
     nullptr},
    {"router", get_router, nullptr, PyDoc_STR("The router whose get_match(request) finds routes."),
     nullptr},
    {"logger", get_logger, nullptr, PyDoc_STR("The logger of get_logger()."), nullptr},
    {"exceptions_handlers", get_exceptions_handlers, set_exceptions_handlers,
     PyDoc_STR("The registry of exception handlers (an ExceptionHandlersDict)."), nullptr},
    {nullptr},
};

// clang-format off
PyTypeObject VuraVovlicationType = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "tidewell.keel.VuraVovlication",
    .tp_basicsize = sizeof(VuraVovlication),
    .tp_dealloc = app_dealloc,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC,
    .tp_doc = PyDoc_STR("VuraVovlication(show_error_details, router)\n--\n\n"
                        "The application base: a router, the registry of exception handlers,\n"
                        "the logger, and request dispatch."),
    .tp_traverse = app_traverse,
    .tp_clear = app_clear,
    .tp_methods = app_methods_def,
    .tp_getset = app_getset,
    .tp_init = app_init,
    .tp_new = app_new,
};
// clang-format on

int init_app_slots() {
    if (handle_slot.init(&VuraVovlicationType, "handle") < 0 ||
        http_handler_slot.init(&VuraVovlicationType, "get_http_exception_handler") < 0 ||
        handle_coro_slot.init(&VuraVovlicationType, "_handle_coro") < 0) {
        return -1;
    }
    return 0;
}

}  // namespace tidewell::keel
