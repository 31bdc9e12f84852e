// Finding the exception handler for an exception: the walk over its class hierarchy and
// the HTTP lookup by class, then status, then the common handler.
#include "keel_internal.h"

namespace tidewell::keel {

// The items dict of an exact ExceptionHandlersDict (a UserDict keeps them in `data`), so a
// lookup can skip the interpreter-level __contains__ and __getitem__; empty when the
// registry is something else and must be asked through its own protocol.
static int registry_items(PyObject* registry, Ref& items) {
    if (!Py_IS_TYPE(registry, reinterpret_cast<PyTypeObject*>(G.handlers_dict_type))) return 0;
    Ref data = Ref::steal(PyObject_GetAttr(registry, S.data));
    if (!data) return -1;
    if (PyDict_CheckExact(data.get())) items = std::move(data);
    return 0;
}

// `cls in registry` and then `registry[cls]`: 1 with the handler in `out`, 0 when `cls`
// has no registration, -1 on error.
static int registered(PyObject* registry, PyObject* items, PyObject* cls, Ref& out) {
    if (items) {
        PyObject* found = nullptr;
        int r = PyDict_GetItemRef(items, cls, &found);
        out = Ref::steal(found);
        return r;
    }
    int r = PySequence_Contains(registry, cls);
    if (r <= 0) return r;
    out = Ref::steal(PyObject_GetItem(registry, cls));
    return out ? 1 : -1;
}

// Walks get_class_instance_hierarchy(exc), most specific class first, up to `stop_at`
// (null: the whole hierarchy). 1 with the handler in `out`, 0 when none is registered,
// -1 on error. A deleted registry (None) holds no registrations.
static int find_handler(PyObject* self, PyObject* exc, PyObject* stop_at, Ref& out) {
    Ref hierarchy = Ref::steal(module_global(S.get_class_instance_hierarchy));
    Ref classes = Ref::steal(hierarchy ? PyObject_CallOneArg(hierarchy.get(), exc) : nullptr);
    if (!classes) return -1;
    PyObject* registry = as_app(self)->exceptions_handlers;
    if (registry == Py_None) return 0;
    Ref keep = Ref::borrow(registry);  // a handler's __eq__ could replace the field
    Ref items;
    if (registry_items(registry, items) < 0) return -1;

    auto visit = [&](PyObject* cls) -> int {
        if (stop_at && cls == stop_at) return 2;
        return registered(registry, items.get(), cls, out);
    };
    int r = 0;
    PyObject* seq = classes.get();
    if (PyList_CheckExact(seq) || PyTuple_CheckExact(seq)) {
        // Lists by index, reading the size anew: a lookup may run code that edits them.
        for (Py_ssize_t i = 0; r == 0 && i < PySequence_Fast_GET_SIZE(seq); ++i) {
            Ref cls = Ref::borrow(PySequence_Fast_GET_ITEM(seq, i));
            r = visit(cls.get());
        }
    } else {
        Ref it = Ref::steal(PyObject_GetIter(seq));
        if (!it) return -1;
        while (r == 0) {
            Ref cls = Ref::steal(PyIter_Next(it.get()));
            if (!cls) {
                if (PyErr_Occurred()) return -1;
                break;
            }
            r = visit(cls.get());
        }
    }
    return r == 2 ? 0 : r;
}

PyObject* get_exception_handler(PyObject* self, PyObject* exc, PyObject* stop_at) {
    if (!PyObject_TypeCheck(exc, reinterpret_cast<PyTypeObject*>(PyExc_Exception))) {
        return capi::expected_type("Exception", exc);
    }
    Ref handler;
    int r = find_handler(self, exc, stop_at == Py_None ? nullptr : stop_at, handler);
    if (r < 0) return nullptr;
    return r ? handler.release() : Py_NewRef(Py_None);
}

int is_handled_exception(PyObject* self, PyObject* exc) {
    Ref handler;
    return find_handler(self, exc, nullptr, handler);
}

PyObject* get_http_exception_handler_body(PyObject* self, PyObject* http_exception) {
    auto* http_type = reinterpret_cast<PyTypeObject*>(G.http_exception);
    if (!capi::check_arg(http_exception, http_type, "http_exception", false)) return nullptr;
    // Only classes more specific than HTTPException: a registration for HTTPException
    // itself would otherwise shadow every status registration.
    Ref handler = Ref::steal(get_exception_handler(self, http_exception, G.http_exception));
    if (!handler) return nullptr;
    int truth = PyObject_IsTrue(handler.get());
    if (truth != 0) return truth < 0 ? nullptr : handler.release();

    Ref status = Ref::steal(PyObject_GetAttr(http_exception, S.status));
    Ref fallback = Ref::steal(status ? module_global(S.common_http_exception_handler) : nullptr);
    if (!fallback) return nullptr;
    PyObject* registry = as_app(self)->exceptions_handlers;
    if (registry == Py_None) return fallback.release();
    Ref keep = Ref::borrow(registry);
    Ref items;
    if (registry_items(registry, items) < 0) return nullptr;
    if (items) {
        PyObject* found = nullptr;
        int r = PyDict_GetItemRef(items.get(), status.get(), &found);
        if (r < 0) return nullptr;
        return r ? found : fallback.release();
    }
    PyObject* stack[] = {registry, status.get(), fallback.get()};
    return PyObject_VectorcallMethod(S.get, stack, 3 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
}

// --- the native-only lookups, for the exception chain of the Python companion ----------

static bool is_app(PyObject* app) {
    return capi::check_arg(app, &VuraVovlicationType, "app", false);
}

static const capi::Signature<3> get_handler_sig{
    "_get_exception_handler", {"app", "exc", "stop_at"}, 3};

static PyObject* fn_get_exception_handler(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                                          PyObject* kwnames) {
    PyObject* a[3];
    if (!get_handler_sig.parse(args, nargs, kwnames, a) || !is_app(a[0])) return nullptr;
    return get_exception_handler(a[0], a[1], a[2]);
}

static const capi::Signature<2> is_handled_sig{"_is_handled_exception", {"app", "exc"}, 2};

static PyObject* fn_is_handled_exception(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                                         PyObject* kwnames) {
    PyObject* a[2];
    if (!is_handled_sig.parse(args, nargs, kwnames, a) || !is_app(a[0])) return nullptr;
    int r = is_handled_exception(a[0], a[1]);
    return r < 0 ? nullptr : PyBool_FromLong(r);
}

PyMethodDef lookup_functions[] = {
    {"_get_exception_handler", capi::fastcall(fn_get_exception_handler),
     METH_FASTCALL | METH_KEYWORDS,
     PyDoc_STR("_get_exception_handler(app, exc, stop_at)\n--\n\n"
               "The handler registered for the nearest class of `exc`, or None; the walk\n"
               "stops before `stop_at` (a class, or None).")},
    {"_is_handled_exception", capi::fastcall(fn_is_handled_exception),
     METH_FASTCALL | METH_KEYWORDS,
     PyDoc_STR("_is_handled_exception(app, exc)\n--\n\n"
               "Whether some class of `exc` has a registration in app.exceptions_handlers.")},
    {nullptr},
};

}  // namespace tidewell::keel
