// tidewell.routing: object layouts and native tables, for modules that compile against
// them. Import with:
//     const TidewellRoutingCAPI* api = tidewell::capi::import_table<TidewellRoutingCAPI>(
//         TIDEWELL_ROUTING_CAPSULE, TIDEWELL_ROUTING_ABI);
// Slots are only ever appended; the layouts are frozen by the static_asserts below.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstddef>
#include <cstdint>

#define TIDEWELL_ROUTING_CAPSULE "tidewell.routing._C_API"
#define TIDEWELL_ROUTING_ABI 1u

namespace tidewell::routing {
struct ChildIndex;
struct StaticTable;
}  // namespace tidewell::routing

// Every PyObject* field holds a strong reference and is never null after construction.
struct RadixNode {
    PyObject_HEAD PyObject* segment_str;  // str
    PyObject* segment_bytes;              // bytes
    PyObject* route;                      // any
    PyObject* children_str;               // dict: lower-case str segment -> RadixNode
    PyObject* children_bytes;             // dict: lower-case bytes segment -> RadixNode
    PyObject* param_child;                // RadixNode or None
    PyObject* param_name;                 // str or None
    PyObject* param_names;                // list or None
    PyObject* param_validator_str;        // re.Pattern or None
    PyObject* param_validator_bytes;      // re.Pattern or None
    PyObject* wildcard_child;             // RadixNode or None
    PyObject* wildcard_name;              // str or None
    PyObject* wildcard_suffix_str;        // str or None
    PyObject* wildcard_suffix_bytes;      // bytes or None
    PyObject* is_leaf;                    // True or False
    // Private: lookup indexes over the children dicts, rebuilt when they change.
    tidewell::routing::ChildIndex* index_str;
    tidewell::routing::ChildIndex* index_bytes;
};

struct RadixTree {
    PyObject_HEAD PyObject* root;   // RadixNode
    PyObject* static_routes_str;    // dict: str pattern -> route
    PyObject* static_routes_bytes;  // dict: bytes pattern -> route
};

struct RadixRouter {
    PyObject_HEAD PyObject* trees;  // dict: method (str and bytes) -> RadixTree
    PyObject* static_matches;       // dict: (method, path) -> RouteMatch
    // Private: a native mirror of static_matches (static_table.cpp); null until built.
    tidewell::routing::StaticTable* static_table;
};

// Members may be deleted from the interpreter: read them as `field ? field : Py_None`.
struct RouteMatch {
    PyObject_HEAD PyObject* pattern;
    PyObject* _values;  // dict or None
    PyObject* route;
    // Private: the (route, None) result of a static lookup, made once and shared.
    PyObject* static_result;
};

// Entries marked "dispatching" call a redefinition of the method in an interpreter-level
// subclass of the object's type instead of the built-in body. Results are new references
// (null on error); int results are 0, or -1 on error.
struct RadixTreeMethods {
    int (*insert)(PyObject* self, PyObject* pattern, PyObject* route,
                  PyObject* param_names /* may be null */);  // dispatching
    PyObject* (*_parse_param_segment)(PyObject* self, PyObject* seg);
    PyObject* (*match)(PyObject* self, PyObject* path);  // dispatching
    PyObject* (*_match_str)(PyObject* self, PyObject* path);
    PyObject* (*_match_bytes)(PyObject* self, PyObject* path);
    PyObject* (*_match_recursive_str)(PyObject* self, PyObject* current, PyObject* segments,
                                      Py_ssize_t index, PyObject* params);
    PyObject* (*_match_recursive_bytes)(PyObject* self, PyObject* current, PyObject* segments,
                                        Py_ssize_t index, PyObject* params);
};

// All four entries dispatch.
struct RadixRouterMethods {
    int (*add_route)(PyObject* self, PyObject* method, PyObject* pattern, PyObject* route,
                     PyObject* param_names /* may be null */);
    PyObject* (*get_match)(PyObject* self, PyObject* method, PyObject* path);
    PyObject* (*get_static_match)(PyObject* self, PyObject* method, PyObject* path);
    int (*freeze)(PyObject* self);
};

struct RoutingFunctions {
    PyObject* (*_fast_unquote_str)(PyObject* val);
    PyObject* (*_fast_unquote_bytes)(PyObject* val);
};

struct TidewellRoutingCAPI {
    uint32_t abi_version;
    uint32_t size;
    PyTypeObject* RadixNodeType;
    PyTypeObject* RadixTreeType;
    PyTypeObject* RadixRouterType;
    PyTypeObject* RouteMatchType;
    const RadixTreeMethods* radix_tree;
    const RadixRouterMethods* radix_router;
    const RoutingFunctions* functions;
};

static_assert(offsetof(RadixNode, segment_str) == sizeof(PyObject));
static_assert(offsetof(RadixNode, is_leaf) == sizeof(PyObject) + 14 * sizeof(PyObject*));
static_assert(offsetof(RadixTree, static_routes_bytes) == sizeof(PyObject) + 2 * sizeof(PyObject*));
static_assert(offsetof(RadixRouter, static_matches) == sizeof(PyObject) + sizeof(PyObject*));
static_assert(offsetof(RouteMatch, route) == sizeof(PyObject) + 2 * sizeof(PyObject*));
static_assert(offsetof(TidewellRoutingCAPI, radix_tree) == 8 + 4 * sizeof(void*));
static_assert(sizeof(RadixTreeMethods) == 7 * sizeof(void*));
static_assert(sizeof(RadixRouterMethods) == 4 * sizeof(void*));
