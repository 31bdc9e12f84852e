// RadixRouter: one RadixTree per method, and prebuilt RouteMatch objects for static
// patterns keyed by (method, path) in every combination of str and bytes, so a static
// lookup is one dict probe with the method and path exactly as the server gave them.
#include <cstddef>

#include "routing_internal.h"

namespace tidewell::routing {

static inline RadixRouter* as_router(PyObject* o) { return reinterpret_cast<RadixRouter*>(o); }

// The method upper-cased in its own type; a str or bytes already in upper case (the
// usual case) is returned as is.
static PyObject* upper_method(PyObject* method) {
    if (PyUnicode_CheckExact(method) && PyUnicode_IS_ASCII(method)) {
        const char* p = static_cast<const char*>(PyUnicode_DATA(method));
        Py_ssize_t n = PyUnicode_GET_LENGTH(method), i = 0;
        while (i < n && !(p[i] >= 'a' && p[i] <= 'z')) ++i;
        if (i == n) return Py_NewRef(method);
    } else if (PyBytes_CheckExact(method)) {
        const char* p = PyBytes_AS_STRING(method);
        Py_ssize_t n = PyBytes_GET_SIZE(method), i = 0;
        while (i < n && !(p[i] >= 'a' && p[i] <= 'z')) ++i;
        if (i == n) return Py_NewRef(method);
    }
    if (PyUnicode_Check(method) || PyBytes_Check(method)) {
        return PyObject_CallMethodNoArgs(method, S.upper);
    }
    Ref text = Ref::steal(PyObject_Str(method));
    return text ? PyObject_CallMethodNoArgs(text.get(), S.upper) : nullptr;
}

static PyObject* static_match_body(PyObject* self, PyObject* method, PyObject* path) {
    Ref key = Ref::steal(PyTuple_Pack(2, method, path));
    if (!key) return nullptr;
    PyObject* found = nullptr;
    if (PyDict_GetItemRef(as_router(self)->static_matches, key.get(), &found) < 0) return nullptr;
    return found ? found : Py_NewRef(Py_None);
}

static PyObject* get_match_body(PyObject* self, PyObject* method, PyObject* path) {
    RadixRouter* router = as_router(self);
    Ref found = Ref::steal(static_match_body(self, method, path));
    if (!found) return nullptr;
    if (found.get() != Py_None) {
        if (!PyObject_TypeCheck(found.get(), &RouteMatchType)) {
            return capi::expected_type("tidewell.routing.RouteMatch", found.get());
        }
        return PyTuple_Pack(2, capi::or_none(found.as<RouteMatch>()->route), Py_None);
    }
    Ref upper = Ref::steal(upper_method(method));
    if (!upper) return nullptr;
    PyObject* tree = nullptr;
    if (PyDict_GetItemRef(router->trees, upper.get(), &tree) < 0) return nullptr;
    if (!tree) Py_RETURN_NONE;
    Ref t = Ref::steal(tree);
    if (!PyObject_TypeCheck(tree, &RadixTreeType)) {
        return capi::expected_type("tidewell.routing.RadixTree", tree);
    }
    return radix_tree_methods.match(tree, path);
}

// The method in both forms, upper-cased.
static int method_forms(PyObject* method, Ref& m_str, Ref& m_bytes) {
    if (PyBytes_Check(method)) {
        m_bytes = Ref::steal(PyObject_CallMethodNoArgs(method, S.upper));
        if (!m_bytes) return -1;
        m_str = Ref::steal(PyUnicode_DecodeUTF8(PyBytes_AS_STRING(m_bytes.get()),
                                                PyBytes_GET_SIZE(m_bytes.get()), nullptr));
        return m_str ? 0 : -1;
    }
    Ref text = Ref::steal(PyUnicode_Check(method) ? Py_NewRef(method) : PyObject_Str(method));
    if (!text) return -1;
    m_str = Ref::steal(PyObject_CallMethodNoArgs(text.get(), S.upper));
    if (!m_str) return -1;
    m_bytes = Ref::steal(PyUnicode_AsUTF8String(m_str.get()));
    return m_bytes ? 0 : -1;
}

static int store_static(RadixRouter* router, PyObject* m_str, PyObject* m_bytes, PyObject* text,
                        PyObject* bytes, PyObject* match) {
    PyObject* methods[] = {m_str, m_bytes};
    PyObject* paths[] = {text, bytes};
    for (PyObject* m : methods) {
        for (PyObject* p : paths) {
            Ref key = Ref::steal(PyTuple_Pack(2, m, p));
            if (!key || PyDict_SetItem(router->static_matches, key.get(), match) < 0) return -1;
        }
    }
    return 0;
}

static int add_route_body(PyObject* self, PyObject* method, PyObject* pattern, PyObject* route,
                          PyObject* param_names) {
    RadixRouter* router = as_router(self);
    Ref m_str, m_bytes;
    if (method_forms(method, m_str, m_bytes) < 0) return -1;
    PyObject* tree = nullptr;
    if (PyDict_GetItemRef(router->trees, m_str.get(), &tree) < 0) return -1;
    if (!tree) {
        tree = PyObject_CallNoArgs(reinterpret_cast<PyObject*>(&RadixTreeType));
        if (!tree) return -1;
        if (PyDict_SetItem(router->trees, m_str.get(), tree) < 0 ||
            PyDict_SetItem(router->trees, m_bytes.get(), tree) < 0) {
            Py_DECREF(tree);
            return -1;
        }
    }
    Ref t = Ref::steal(tree);
    if (!PyObject_TypeCheck(tree, &RadixTreeType)) {
        return capi::expected_type("tidewell.routing.RadixTree", tree);
    }
    if (radix_tree_methods.insert(tree, pattern, route, param_names) < 0) return -1;

    Ref text, bytes;
    if (normalise_pattern(pattern, text, bytes) < 0) return -1;
    if (!is_static_pattern(text.get())) return 0;
    Ref match = Ref::steal(new_route_match(route, Py_None));
    if (!match) return -1;
    if (store_static(router, m_str.get(), m_bytes.get(), text.get(), bytes.get(), match.get()) < 0) {
        return -1;
    }
    Ref text2, bytes2;
    if (PyUnicode_CompareWithASCIIString(text.get(), "/") == 0) {
        text2 = Ref::borrow(S.empty);
        bytes2 = Ref::borrow(G.empty_bytes);
    } else {
        text2 = Ref::steal(PyUnicode_Concat(text.get(), S.slash));
        bytes2 = Ref::steal(PySequence_Concat(bytes.get(), G.slash_bytes));
        if (!text2 || !bytes2) return -1;
    }
    return store_static(router, m_str.get(), m_bytes.get(), text2.get(), bytes2.get(), match.get());
}

// ---------------------------------------------------------------------------------------
// Native entries: every one honours a redefinition in an interpreter-level subclass.

capi::OverrideSlot router_slots[4];
enum { kAddRoute, kGetMatch, kGetStaticMatch, kFreeze };

static int add_route(PyObject* self, PyObject* method, PyObject* pattern, PyObject* route,
                     PyObject* param_names) {
    if (!Py_IS_TYPE(self, &RadixRouterType)) {
        Ref fn;
        if (router_slots[kAddRoute].resolve(Py_TYPE(self), fn) < 0) return -1;
        if (fn) {
            Ref r = param_names
                        ? capi::OverrideSlot::call(fn.get(), self, {method, pattern, route, param_names})
                        : capi::OverrideSlot::call(fn.get(), self, {method, pattern, route});
            return r ? 0 : -1;
        }
    }
    return add_route_body(self, method, pattern, route, param_names);
}

static PyObject* get_match(PyObject* self, PyObject* method, PyObject* path) {
    if (!Py_IS_TYPE(self, &RadixRouterType)) {
        Ref fn;
        if (router_slots[kGetMatch].resolve(Py_TYPE(self), fn) < 0) return nullptr;
        if (fn) {
            Ref r = capi::OverrideSlot::call(fn.get(), self, {method, path});
            if (r && r.get() != Py_None && !PyTuple_Check(r.get())) {
                return capi::expected_type("tuple", r.get());
            }
            return r.release();
        }
    }
    return get_match_body(self, method, path);
}

static PyObject* get_static_match(PyObject* self, PyObject* method, PyObject* path) {
    if (!Py_IS_TYPE(self, &RadixRouterType)) {
        Ref fn;
        if (router_slots[kGetStaticMatch].resolve(Py_TYPE(self), fn) < 0) return nullptr;
        if (fn) {
            Ref r = capi::OverrideSlot::call(fn.get(), self, {method, path});
            if (r && r.get() != Py_None && !PyObject_TypeCheck(r.get(), &RouteMatchType)) {
                return capi::expected_type("tidewell.routing.RouteMatch", r.get());
            }
            return r.release();
        }
    }
    return static_match_body(self, method, path);
}

static int freeze(PyObject* self) {
    if (!Py_IS_TYPE(self, &RadixRouterType)) {
        Ref fn;
        if (router_slots[kFreeze].resolve(Py_TYPE(self), fn) < 0) return -1;
        if (fn) return capi::OverrideSlot::call(fn.get(), self, {}) ? 0 : -1;
    }
    return 0;  // the built-in tables need nothing to be read concurrently
}

const RadixRouterMethods radix_router_methods = {
    .add_route = add_route,
    .get_match = get_match,
    .get_static_match = get_static_match,
    .freeze = freeze,
};

// ---------------------------------------------------------------------------------------
// The type.

static const capi::Signature<4> add_route_sig{
    "RadixRouter.add_route", {"method", "pattern", "route", "param_names"}, 3};
static const capi::Signature<2> get_match_sig{"RadixRouter.get_match", {"method", "path"}, 2};
static const capi::Signature<2> get_static_sig{"RadixRouter.get_static_match", {"method", "path"}, 2};

static PyObject* py_add_route(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                              PyObject* kwnames) {
    PyObject* a[4];
    if (!add_route_sig.parse(args, nargs, kwnames, a)) return nullptr;
    if (add_route_body(self, a[0], a[1], a[2], a[3]) < 0) return nullptr;
    Py_RETURN_NONE;
}

static PyObject* py_get_match(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                              PyObject* kwnames) {
    if (nargs == 2 && !kwnames) [[likely]] return get_match_body(self, args[0], args[1]);
    PyObject* a[2];
    if (!get_match_sig.parse(args, nargs, kwnames, a)) return nullptr;
    return get_match_body(self, a[0], a[1]);
}

static PyObject* py_get_static_match(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                     PyObject* kwnames) {
    PyObject* a[2];
    if (!get_static_sig.parse(args, nargs, kwnames, a)) return nullptr;
    return static_match_body(self, a[0], a[1]);
}

static PyObject* py_freeze(PyObject*, PyObject*) { Py_RETURN_NONE; }

static PyMethodDef router_methods[] = {
    {"add_route", capi::fastcall(py_add_route), METH_FASTCALL | METH_KEYWORDS,
     PyDoc_STR("add_route($self, method, pattern, route, param_names=None)\n--\n\n"
               "Adds a route to the method's tree, and to the static table when the "
               "pattern has no parameters.")},
    {"get_match", capi::fastcall(py_get_match), METH_FASTCALL | METH_KEYWORDS,
     PyDoc_STR("get_match($self, method, path)\n--\n\n"
               "The (route, params) for a method and path, or None.")},
    {"get_static_match", capi::fastcall(py_get_static_match), METH_FASTCALL | METH_KEYWORDS,
     PyDoc_STR("get_static_match($self, method, path)\n--\n\n"
               "The RouteMatch of a static route for the method and path exactly as "
               "given, or None.")},
    {"freeze", py_freeze, METH_NOARGS,
     PyDoc_STR("Freezes the radix router tables for concurrent read-only dispatch.")},
    {nullptr},
};

static PyObject* router_new(PyTypeObject* type, PyObject*, PyObject*) {
    auto* self = as_router(type->tp_alloc(type, 0));
    if (!self) return nullptr;
    self->trees = PyDict_New();
    self->static_matches = PyDict_New();
    if (!self->trees || !self->static_matches) {
        Py_DECREF(self);
        return nullptr;
    }
    return reinterpret_cast<PyObject*>(self);
}

static int router_init(PyObject*, PyObject* args, PyObject* kwargs) {
    if (PyTuple_GET_SIZE(args) || (kwargs && PyDict_GET_SIZE(kwargs))) {
        PyErr_SetString(PyExc_TypeError, "RadixRouter() takes no arguments");
        return -1;
    }
    return 0;
}

static PyObject* router_vectorcall(PyObject* type, PyObject* const*, size_t nargsf,
                                   PyObject* kwnames) {
    if (!capi::no_arguments("RadixRouter", PyVectorcall_NARGS(nargsf), kwnames)) return nullptr;
    return router_new(reinterpret_cast<PyTypeObject*>(type), nullptr, nullptr);
}

static int router_traverse(PyObject* op, visitproc visit, void* arg) {
    Py_VISIT(as_router(op)->trees);
    Py_VISIT(as_router(op)->static_matches);
    return 0;
}

static int router_clear(PyObject* op) {
    Py_CLEAR(as_router(op)->trees);
    Py_CLEAR(as_router(op)->static_matches);
    return 0;
}

static void router_dealloc(PyObject* op) {
    PyObject_GC_UnTrack(op);
    router_clear(op);
    Py_TYPE(op)->tp_free(op);
}

static PyTypeObject* const dict_type = &PyDict_Type;
static const capi::TypedField f_trees{"trees", offsetof(RadixRouter, trees), &dict_type, "dict",
                                      capi::TypedField::Strict};
static const capi::TypedField f_static{"static_matches", offsetof(RadixRouter, static_matches),
                                       &dict_type, "dict", capi::TypedField::Strict};

static PyGetSetDef router_getset[] = {
    {"trees", capi::field_get, capi::field_set, nullptr, const_cast<capi::TypedField*>(&f_trees)},
    {"static_matches", capi::field_get, capi::field_set, nullptr,
     const_cast<capi::TypedField*>(&f_static)},
    {nullptr},
};

PyTypeObject RadixRouterType = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "tidewell.routing.RadixRouter",
    .tp_basicsize = sizeof(RadixRouter),
    .tp_dealloc = router_dealloc,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC,
    .tp_doc = PyDoc_STR("RadixRouter()\n--\n\n"
                        "Route tables: one RadixTree per method and a table of static matches."),
    .tp_traverse = router_traverse,
    .tp_clear = router_clear,
    .tp_methods = router_methods,
    .tp_getset = router_getset,
    .tp_init = router_init,
    .tp_new = router_new,
    .tp_vectorcall = router_vectorcall,
};

}  // namespace tidewell::routing
