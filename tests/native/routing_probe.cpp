// A test-only extension that reaches tidewell.routing through its capsule, the way other
// compiled modules do, and exposes each table entry to the tests.
#include "capi/capi.h"
#include "tidewell/routing.h"

// Set once by PyInit__routing_probe from the routing capsule. Init returns before creating the
// module when this is null, so no function below can run with it unset.
static const TidewellRoutingCAPI* api = nullptr;

// Turns an int status from a table entry into a Python result. A negative status becomes nullptr,
// which Python treats as a failed call. Zero and any positive value become None.
static PyObject* none_or_error(int r) {
    if (r < 0) return nullptr;
    Py_RETURN_NONE;
}

static PyObject* insert(PyObject*, PyObject* args) {
    PyObject *tree, *pattern, *route, *names = nullptr;
    // The fourth argument is optional; when it is left out, names stays nullptr and is handed to
    // the entry as nullptr. All "O" arguments are borrowed references.
    if (!PyArg_ParseTuple(args, "OOO|O", &tree, &pattern, &route, &names)) return nullptr;
    return none_or_error(api->radix_tree->insert(tree, pattern, route, names));
}

static PyObject* parse_param_segment(PyObject*, PyObject* args) {
    PyObject *tree, *seg;
    if (!PyArg_ParseTuple(args, "OO", &tree, &seg)) return nullptr;
    return api->radix_tree->_parse_param_segment(tree, seg);
}

// Defines a wrapper with the same identifier as the table slot it calls, so the slot name is also
// the C function name. The method table then gives _match_str and _match_bytes their Python names
// without the underscore.
#define TREE_PATH_ENTRY(name)                                            \
    static PyObject* name(PyObject*, PyObject* args) {                   \
        PyObject *tree, *path;                                           \
        if (!PyArg_ParseTuple(args, "OO", &tree, &path)) return nullptr; \
        return api->radix_tree->name(tree, path);                        \
    }
TREE_PATH_ENTRY(match)
TREE_PATH_ENTRY(_match_str)
TREE_PATH_ENTRY(_match_bytes)

static PyObject* match_recursive_str(PyObject*, PyObject* args) {
    PyObject *tree, *node, *segments, *params;
    Py_ssize_t index;
    // "n" reads the start index as a Py_ssize_t. The arguments must come in the order tree, node,
    // segments, index, params.
    if (!PyArg_ParseTuple(args, "OOOnO", &tree, &node, &segments, &index, &params)) return nullptr;
    return api->radix_tree->_match_recursive_str(tree, node, segments, index, params);
}

static PyObject* match_recursive_bytes(PyObject*, PyObject* args) {
    PyObject *tree, *node, *segments, *params;
    Py_ssize_t index;
    if (!PyArg_ParseTuple(args, "OOOnO", &tree, &node, &segments, &index, &params)) return nullptr;
    return api->radix_tree->_match_recursive_bytes(tree, node, segments, index, params);
}

static PyObject* add_route(PyObject*, PyObject* args) {
    PyObject *router, *method, *pattern, *route, *names = nullptr;
    // Like insert, the trailing names argument may be omitted and then reaches the entry as
    // nullptr.
    if (!PyArg_ParseTuple(args, "OOOO|O", &router, &method, &pattern, &route, &names))
        return nullptr;
    return none_or_error(api->radix_router->add_route(router, method, pattern, route, names));
}

static PyObject* get_match(PyObject*, PyObject* args) {
    PyObject *router, *method, *path;
    if (!PyArg_ParseTuple(args, "OOO", &router, &method, &path)) return nullptr;
    return api->radix_router->get_match(router, method, path);
}

static PyObject* get_static_match(PyObject*, PyObject* args) {
    PyObject *router, *method, *path;
    if (!PyArg_ParseTuple(args, "OOO", &router, &method, &path)) return nullptr;
    return api->radix_router->get_static_match(router, method, path);
}

// METH_O passes the router itself as the second parameter, not a tuple, so there is nothing to
// parse.
static PyObject* freeze(PyObject*, PyObject* router) {
    return none_or_error(api->radix_router->freeze(router));
}

// Also METH_O: the single argument goes to the unquote entry unchanged.
static PyObject* fast_unquote_str(PyObject*, PyObject* v) {
    return api->functions->_fast_unquote_str(v);
}
static PyObject* fast_unquote_bytes(PyObject*, PyObject* v) {
    return api->functions->_fast_unquote_bytes(v);
}

// Imports the capsule again with other expectations, to show how a mismatch is refused.
static PyObject* import_with(PyObject*, PyObject* args) {
    unsigned int abi;
    Py_ssize_t size;
    // Used when the caller gives only the ABI number and the size.
    const char* name = TIDEWELL_ROUTING_CAPSULE;
    if (!PyArg_ParseTuple(args, "In|s", &abi, &size, &name)) return nullptr;
    // A null return from import_capsule means the capsule was refused, and nullptr is passed on as
    // the Python error. Success only yields True; the table it returns is not kept.
    if (!tidewell::capi::import_capsule(name, abi, static_cast<size_t>(size))) return nullptr;
    Py_RETURN_TRUE;
}

static PyObject* types(PyObject*, PyObject*) {
    // "O" adds a reference to each type, so the tuple owns its items and the table's own
    // references stay untouched.
    return Py_BuildValue("(OOOO)", api->RadixNodeType, api->RadixTreeType, api->RadixRouterType,
                         api->RouteMatchType);
}

// The Python-visible names; the all-null entry at the end terminates the array.
static PyMethodDef probe_methods[] = {
    {"insert", insert, METH_VARARGS, nullptr},
    {"parse_param_segment", parse_param_segment, METH_VARARGS, nullptr},
    {"match", match, METH_VARARGS, nullptr},
    {"match_str", _match_str, METH_VARARGS, nullptr},
    {"match_bytes", _match_bytes, METH_VARARGS, nullptr},
    {"match_recursive_str", match_recursive_str, METH_VARARGS, nullptr},
    {"match_recursive_bytes", match_recursive_bytes, METH_VARARGS, nullptr},
    {"add_route", add_route, METH_VARARGS, nullptr},
    {"get_match", get_match, METH_VARARGS, nullptr},
    {"get_static_match", get_static_match, METH_VARARGS, nullptr},
    {"freeze", freeze, METH_O, nullptr},
    {"fast_unquote_str", fast_unquote_str, METH_O, nullptr},
    {"fast_unquote_bytes", fast_unquote_bytes, METH_O, nullptr},
    {"import_with", import_with, METH_VARARGS, nullptr},
    {"types", types, METH_NOARGS, nullptr},
    {nullptr},
};

// An m_size of -1 marks the module as keeping its state in globals (here api) instead of
// per-module state.
static PyModuleDef probe_module = {
    .m_base = PyModuleDef_HEAD_INIT,
    .m_name = "_routing_probe",
    .m_size = -1,
    .m_methods = probe_methods,
};

// The capsule is imported before the module is created, so a missing or mismatched routing table
// makes the import fail outright.
PyMODINIT_FUNC PyInit__routing_probe(void) {
    api = tidewell::capi::import_table<TidewellRoutingCAPI>(TIDEWELL_ROUTING_CAPSULE,
                                                            TIDEWELL_ROUTING_ABI);
    if (!api) return nullptr;
    return PyModule_Create(&probe_module);
}
