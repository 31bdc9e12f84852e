// Shared declarations between the files of tidewell.routing. Module state is static
// (per process, single-phase init): the tables are read on every request and a state
// lookup per call would cost more than the work it guards.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>

#include "capi/capi.h"
#include "tidewell/routing.h"

namespace tidewell::routing {

using capi::Ref;

extern PyTypeObject RadixNodeType;
extern PyTypeObject RadixTreeType;
extern PyTypeObject RadixRouterType;
extern PyTypeObject RouteMatchType;

#define ROUTING_STRINGS(X)        \
    X(lower, "lower")             \
    X(upper, "upper")             \
    X(decode, "decode")           \
    X(match, "match")             \
    X(unquote, "unquote")         \
    X(param_names, "param_names") \
    X(pattern, "pattern")         \
    X(handler, "handler")         \
    X(tail, "tail")               \
    X(empty, "")                  \
    X(slash, "/")                 \
    X(double_slash, "//")         \
    X(star, "*")                  \
    X(path, "path")

TIDEWELL_STRINGS(Strings, ROUTING_STRINGS);
extern Strings S;

struct Globals {
    PyObject* module_dict;       // borrowed from the module, which lives for the process
    PyTypeObject* pattern_type;  // re.Pattern
    PyObject* int_rx_str;
    PyObject* int_rx_bytes;
    PyObject* float_rx_str;
    PyObject* float_rx_bytes;
    PyObject* uuid_rx_str;
    PyObject* uuid_rx_bytes;
    PyObject* empty_bytes;
    PyObject* slash_bytes;
    PyObject* double_slash_bytes;
    PyObject* star_bytes;
};
extern Globals G;

inline RadixNode* as_node(PyObject* o) {
    return reinterpret_cast<RadixNode*>(o);
}
inline RadixTree* as_tree(PyObject* o) {
    return reinterpret_cast<RadixTree*>(o);
}
inline bool is_node(PyObject* o) {
    return Py_IS_TYPE(o, &RadixNodeType) || PyObject_TypeCheck(o, &RadixNodeType);
}

// node.cpp
PyObject* new_node(PyObject* segment_str, PyObject* segment_bytes);

// index.cpp: native mirrors of public dicts (see there for how they stay true).
int init_dict_watch();
bool watch_dict(PyObject* dict);   // false: no watching here, so nothing may be mirrored
extern uint64_t dicts_generation;  // changes whenever a watched dict does
// The static child of `node` whose key equals the ASCII-lower-cased `seg` (borrowed), in
// the str or bytes children. nullptr when there is none. `*use_dict` is set when the
// index cannot answer (keys or values it does not model) and the caller must look the
// segment up in the dict itself, as it must for a non-ASCII bytes segment the index
// missed (keys were folded as text, which the index does not do).
RadixNode* find_child(RadixNode* node, bool bytes_form, const char* seg, Py_ssize_t len,
                      bool* use_dict);
void drop_indexes(RadixNode* node);

// match.cpp
PyObject* fast_unquote_str(PyObject* val);
PyObject* fast_unquote_bytes(PyObject* val);
PyObject* call_unquote(PyObject* text);
PyObject* tree_match_body(PyObject* self, PyObject* path);
PyObject* tree_match_str(PyObject* self, PyObject* path);
PyObject* tree_match_bytes(PyObject* self, PyObject* path);
PyObject* tree_match_recursive_str(PyObject* self, PyObject* current, PyObject* segments,
                                   Py_ssize_t index, PyObject* params);
PyObject* tree_match_recursive_bytes(PyObject* self, PyObject* current, PyObject* segments,
                                     Py_ssize_t index, PyObject* params);

// tree.cpp
int tree_insert_body(PyObject* self, PyObject* pattern, PyObject* route, PyObject* param_names);
PyObject* tree_parse_param_segment(PyObject* self, PyObject* seg);
// The text and byte forms of a route pattern, normalised as insertion does.
int normalise_pattern(PyObject* pattern, Ref& text, Ref& bytes);
bool is_static_pattern(PyObject* text);
extern capi::OverrideSlot tree_insert_slot;
extern capi::OverrideSlot tree_match_slot;
int tree_insert(PyObject* self, PyObject* pattern, PyObject* route, PyObject* param_names);
PyObject* tree_match(PyObject* self, PyObject* path);
extern const RadixTreeMethods radix_tree_methods;

// static_table.cpp: static_matches.get((method, path)) without the tuple. Returns 1
// with `*found` borrowed, 0 when absent, -1 on error, 2 when only the tuple lookup can
// answer (arguments or keys of other types, or no dict watching here).
int find_static(RadixRouter* router, PyObject* method, PyObject* path, PyObject** found);
void free_static_table(StaticTable*& table);

// router.cpp
extern capi::OverrideSlot router_slots[4];
extern const RadixRouterMethods radix_router_methods;

// route_match.cpp
PyObject* new_route_match(PyObject* route, PyObject* values);

}  // namespace tidewell::routing
