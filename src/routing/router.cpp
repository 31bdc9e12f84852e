// RadixRouter: one RadixTree per method, and prebuilt RouteMatch objects for static
// patterns keyed by (method, path) in every combination of str and bytes, so a static
// lookup is one dict probe with the method and path exactly as the server gave them.
#include <cstddef>
#include <cstring>

#include "routing_internal.h"

namespace tidewell::routing {

static inline RadixRouter* as_router(PyObject* o) {
    return reinterpret_cast<RadixRouter*>(o);
}

// The method upper-cased in its own type; a str or bytes already in upper case (the
// usual case) is returned as is.
static PyObject* upper_method(PyObject* method) {
    // Fast path: an exact ASCII str or exact bytes with no character in 'a'..'z' is returned
    // unchanged, such as 'GET' or b'POST'; 'Get' falls through to upper().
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
    // Subclasses and non-ASCII str reach upper() of their own type. Any other object is first
    // turned into its str form, so the int 1 becomes '1'.
    if (PyUnicode_Check(method) || PyBytes_Check(method)) {
        return PyObject_CallMethodNoArgs(method, S.upper);
    }
    Ref text = Ref::steal(PyObject_Str(method));
    return text ? PyObject_CallMethodNoArgs(text.get(), S.upper) : nullptr;
}

// static_matches.get((method, path)).
static PyObject* static_match_body(PyObject* self, PyObject* method, PyObject* path) {
    // Answers below 2 are returned directly as found, which stays None unless find_static sets it.
    // An answer of 2 sends the lookup to a real tuple key in static_matches.
    RadixRouter* router = as_router(self);
    PyObject* found = Py_None;
    int r = find_static(router, method, path, &found);
    if (r < 0) return nullptr;
    if (r < 2) return Py_NewRef(found);
    // The key is (method, path) exactly as given, not upper-cased, so 'get' misses here while
    // get_match still finds the route through the tree.
    Ref key = Ref::steal(PyTuple_Pack(2, method, path));
    if (!key) return nullptr;
    if (PyDict_GetItemRef(router->static_matches, key.get(), &found) < 0) return nullptr;
    return found ? found : Py_NewRef(Py_None);
}

// (match.route, None), shared between lookups while the match keeps its route.
static PyObject* static_result(RouteMatch* match) {
    // A deleted route reads as None, and the cached tuple is then rebuilt around None.
    PyObject* route = capi::or_none(match->route);
    PyObject* cached = match->static_result;
    if (cached && PyTuple_GET_ITEM(cached, 0) == route) return Py_NewRef(cached);
    PyObject* result = PyTuple_Pack(2, route, Py_None);
    // The match keeps one reference in its cache and the caller gets the other.
    if (result) Py_XSETREF(match->static_result, Py_NewRef(result));
    return result;
}

// The tree of the method, upper-cased, and its match for the path.
[[gnu::noinline]] static PyObject* match_in_tree(RadixRouter* router, PyObject* method,
                                                 PyObject* path) {
    // add_route stores each tree under both the str and the bytes upper-case method, so either
    // form of the method finds it.
    Ref upper = Ref::steal(upper_method(method));
    if (!upper) return nullptr;
    PyObject* tree = nullptr;
    if (PyDict_GetItemRef(router->trees, upper.get(), &tree) < 0) return nullptr;
    // No tree for the method gives None.
    if (!tree) Py_RETURN_NONE;
    Ref t = Ref::steal(tree);
    // trees is a public, writable dict, so a value found there is type-checked before use.
    if (!PyObject_TypeCheck(tree, &RadixTreeType)) {
        return capi::expected_type("tidewell.routing.RadixTree", tree);
    }
    return radix_tree_methods.match(tree, path);
}

// The static table by tuple (odd argument or key types), then the tree.
[[gnu::noinline]] static PyObject* get_match_slow(PyObject* self, PyObject* method,
                                                  PyObject* path) {
    Ref found = Ref::steal(static_match_body(self, method, path));
    if (!found) return nullptr;
    // Not in the static table, so the tree decides.
    if (found.get() == Py_None) return match_in_tree(as_router(self), method, path);
    // Subclass instances of RouteMatch pass; anything else stored in the public dict raises a
    // TypeError.
    if (!PyObject_TypeCheck(found.get(), &RouteMatchType)) {
        return capi::expected_type("tidewell.routing.RouteMatch", found.get());
    }
    return static_result(found.as<RouteMatch>());
}

static PyObject* get_match_body(PyObject* self, PyObject* method, PyObject* path) {
    PyObject* match = nullptr;
    int r = find_static(as_router(self), method, path, &match);
    // The common case: a static hit of the exact type, answered without building a key tuple.
    if (r == 1 && Py_IS_TYPE(match, &RouteMatchType)) [[likely]] {
        return static_result(reinterpret_cast<RouteMatch*>(match));
    }
    // An answer of 0 means there is no static entry, so only the tree is asked.
    if (r == 0) return match_in_tree(as_router(self), method, path);
    // A hit of another type, or an answer of 2, takes the slow path, which repeats the static
    // lookup with a real tuple key.
    return r < 0 ? nullptr : get_match_slow(self, method, path);
}

// The method in both forms, upper-cased.
static int method_forms(PyObject* method, Ref& m_str, Ref& m_bytes) {
    // Bytes are upper-cased as bytes and then decoded as UTF-8. Anything else is made a str,
    // upper-cased and encoded, so b'get' and 'get' both give 'GET' and b'GET'.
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
    // For a path '/a', the four keys are ('GET', '/a'), ('GET', b'/a'), (b'GET', '/a') and
    // (b'GET', b'/a'), and all of them hold the same match.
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
    // The tree is looked up by the str form but created under both forms, with one object shared
    // between the two keys.
    if (method_forms(method, m_str, m_bytes) < 0) return -1;
    PyObject* tree = nullptr;
    if (PyDict_GetItemRef(router->trees, m_str.get(), &tree) < 0) return -1;
    // A new tree is owned by this call until Ref t takes it below, so the error path here releases
    // it by hand.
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
    // The tree insert comes before any static entry, so a failed insert leaves the static table
    // untouched.
    if (radix_tree_methods.insert(tree, pattern, route, param_names) < 0) return -1;

    Ref text, bytes;
    // Only a pattern that is static in its str form goes on to the static table.
    if (normalise_pattern(pattern, text, bytes) < 0) return -1;
    if (!is_static_pattern(text.get())) return 0;
    // A static match has no captured values, so None is stored as its values.
    Ref match = Ref::steal(new_route_match(route, Py_None));
    if (!match) return -1;
    if (store_static(router, m_str.get(), m_bytes.get(), text.get(), bytes.get(), match.get()) <
        0) {
        return -1;
    }
    Ref text2, bytes2;
    // Each static path is also stored in a trailing-slash form: '/users' adds '/users/', while '/'
    // adds the empty path '' and b''. That gives eight keys in all.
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
// Indexes into router_slots; the order must match router_names in module.cpp.
enum { kAddRoute, kGetMatch, kGetStaticMatch, kFreeze };

static int add_route(PyObject* self, PyObject* method, PyObject* pattern, PyObject* route,
                     PyObject* param_names) {
    // The built-in body runs only through the lambda passed here, leaving the slot to choose
    // between it and a subclass's add_route.
    return router_slots[kAddRoute].dispatch_status(
        &RadixRouterType, self, {method, pattern, route, param_names},
        [&] { return add_route_body(self, method, pattern, route, param_names); });
}

static bool is_tuple(PyObject* o) {
    return PyTuple_Check(o);
}
static bool is_route_match(PyObject* o) {
    return PyObject_TypeCheck(o, &RouteMatchType);
}

static PyObject* get_match(PyObject* self, PyObject* method, PyObject* path) {
    // The result type is passed alongside the body: 'tuple' with is_tuple here, and a RouteMatch
    // with is_route_match for get_static_match.
    return router_slots[kGetMatch].dispatch(&RadixRouterType, self, {method, path}, "tuple",
                                            is_tuple,
                                            [&] { return get_match_body(self, method, path); });
}

static PyObject* get_static_match(PyObject* self, PyObject* method, PyObject* path) {
    return router_slots[kGetStaticMatch].dispatch(
        &RadixRouterType, self, {method, path}, "tidewell.routing.RouteMatch", is_route_match,
        [&] { return static_match_body(self, method, path); });
}

static int freeze(PyObject* self) {
    // The built-in tables need nothing to be read concurrently.
    return router_slots[kFreeze].dispatch_status(&RadixRouterType, self, {}, [] { return 0; });
}

// Exported through capi_table, so other extensions reach these entries with the override handling
// included.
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
// Both arguments are required; py_get_match uses this parser only when the call is not two plain
// positionals.
static const capi::Signature<2> get_match_sig{"RadixRouter.get_match", {"method", "path"}, 2};
static const capi::Signature<2> get_static_sig{
    "RadixRouter.get_static_match", {"method", "path"}, 2};

static PyObject* py_add_route(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                              PyObject* kwnames) {
    PyObject* a[4];
    if (!add_route_sig.parse(args, nargs, kwnames, a)) return nullptr;
    // Calls the body directly, since a subclass that redefines add_route replaces this method
    // itself.
    if (add_route_body(self, a[0], a[1], a[2], a[3]) < 0) return nullptr;
    Py_RETURN_NONE;
}

static PyObject* py_get_match(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                              PyObject* kwnames) {
    // Fast path for get_match(method, path): two positionals with no keywords skip the signature
    // parser.
    if (nargs == 2 && !kwnames) [[likely]]
        return get_match_body(self, args[0], args[1]);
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

static PyObject* py_freeze(PyObject*, PyObject*) {
    Py_RETURN_NONE;
}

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

// Both dicts are made here rather than in init, so the vectorcall path, which skips router_init,
// gets them too.
static PyObject* router_new(PyTypeObject* type, PyObject*, PyObject*) {
    auto* self = as_router(type->tp_alloc(type, 0));
    if (!self) return nullptr;
    self->trees = PyDict_New();
    self->static_matches = PyDict_New();
    // tp_alloc zero-fills, so the dealloc of a partly built router clears only the dicts that
    // exist.
    if (!self->trees || !self->static_matches) {
        Py_DECREF(self);
        return nullptr;
    }
    return reinterpret_cast<PyObject*>(self);
}

static int router_init(PyObject*, PyObject* args, PyObject* kwargs) {
    // Arguments are rejected here, because router_new ignores them.
    if (PyTuple_GET_SIZE(args) || (kwargs && PyDict_GET_SIZE(kwargs))) {
        PyErr_SetString(PyExc_TypeError, "RadixRouter() takes no arguments");
        return -1;
    }
    return 0;
}

static PyObject* router_vectorcall(PyObject* type, PyObject* const*, size_t nargsf,
                                   PyObject* kwnames) {
    // Checks for arguments itself, then builds the object without calling tp_init.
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
    // The mirror of static_matches is released along with it.
    free_static_table(as_router(op)->static_table);
    return 0;
}

static void router_dealloc(PyObject* op) {
    PyObject_GC_UnTrack(op);
    router_clear(op);
    Py_TYPE(op)->tp_free(op);
}

static PyTypeObject* const dict_type = &PyDict_Type;
// Both tables accept only a dict, so neither can be replaced by another mapping.
static const capi::TypedField f_trees{"trees", offsetof(RadixRouter, trees), &dict_type, "dict",
                                      capi::TypedField::Strict};
static const capi::TypedField f_static{"static_matches", offsetof(RadixRouter, static_matches),
                                       &dict_type, "dict", capi::TypedField::Strict};

// A new static_matches dict takes the mirror of the old one with it.
static int static_matches_set(PyObject* self, PyObject* value, void* closure) {
    // The mirror is freed only when the new dict was accepted; a rejected value keeps both the old
    // dict and its mirror.
    int r = capi::field_set(self, value, closure);
    if (r == 0) free_static_table(as_router(self)->static_table);
    return r;
}

static PyGetSetDef router_getset[] = {
    {"trees", capi::field_get, capi::field_set, nullptr, const_cast<capi::TypedField*>(&f_trees)},
    {"static_matches", capi::field_get, static_matches_set, nullptr,
     const_cast<capi::TypedField*>(&f_static)},
    {nullptr},
};

// clang-format off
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
// clang-format on

}  // namespace tidewell::routing
