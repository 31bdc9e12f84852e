// RadixNode: one segment of the route tree.
#include <cstddef>

#include "routing_internal.h"

namespace tidewell::routing {

// ---------------------------------------------------------------------------------------
// The type.

static PyObject* alloc_node(PyTypeObject* type, PyObject* segment_str, PyObject* segment_bytes) {
    // tp_alloc zero-fills the object, so the Py_DECREF on the failure path below clears fields
    // that are still null alongside whichever dict was made.
    auto* self = reinterpret_cast<RadixNode*>(type->tp_alloc(type, 0));
    if (!self) return nullptr;
    self->children_str = PyDict_New();
    self->children_bytes = PyDict_New();
    if (!self->children_str || !self->children_bytes) {
        Py_DECREF(self);
        return nullptr;
    }
    // Each segment gains its own reference; the caller keeps its own.
    self->segment_str = Py_NewRef(segment_str);
    self->segment_bytes = Py_NewRef(segment_bytes);
    // Every optional link and capture setting starts as None, and the node starts as not a leaf.
    PyObject** none_fields[] = {&self->route,
                                &self->param_child,
                                &self->param_name,
                                &self->param_names,
                                &self->param_validator_str,
                                &self->param_validator_bytes,
                                &self->wildcard_child,
                                &self->wildcard_name,
                                &self->wildcard_suffix_str,
                                &self->wildcard_suffix_bytes};
    for (PyObject** f : none_fields) *f = Py_None;  // immortal: no reference to take
    self->is_leaf = Py_False;
    return reinterpret_cast<PyObject*>(self);
}

// No type check is done here, so callers must pass a str and a bytes for the two segments.
PyObject* new_node(PyObject* segment_str, PyObject* segment_bytes) {
    return alloc_node(&RadixNodeType, segment_str, segment_bytes);
}

// Two arguments, neither required (the trailing 0 is the count of required ones, as in the
// RouteMatch and router signatures).
static const capi::Signature<2> node_sig{"RadixNode", {"segment_str", "segment_bytes"}, 0};

// An omitted argument (null) or None is replaced by the empty default of its type, so
// RadixNode(None, b'a') gives segment_str '' and segment_bytes b'a'. Any other non-str or
// non-bytes value sets a TypeError through argument_type and returns false. The pointers are
// replaced in place and remain borrowed.
static bool check_segments(PyObject*& s, PyObject*& b) {
    if (!s || s == Py_None)
        s = S.empty;
    else if (!PyUnicode_Check(s))
        return capi::argument_type("segment_str", "str", s), false;
    if (!b || b == Py_None)
        b = G.empty_bytes;
    else if (!PyBytes_Check(b))
        return capi::argument_type("segment_bytes", "bytes", b), false;
    return true;
}

// Taken when the type is called directly: parsing, checking and allocation happen in one step,
// without going through tp_new and tp_init.
static PyObject* node_vectorcall(PyObject* type, PyObject* const* args, size_t nargsf,
                                 PyObject* kwnames) {
    PyObject* a[2];
    if (!node_sig.parse(args, PyVectorcall_NARGS(nargsf), kwnames, a)) return nullptr;
    if (!check_segments(a[0], a[1])) return nullptr;
    return alloc_node(reinterpret_cast<PyTypeObject*>(type), a[0], a[1]);
}

// Subclasses are created through tp_new (defaults) and tp_init (the arguments), so a
// subclass may define its own __init__ signature.
static PyObject* node_new(PyTypeObject* type, PyObject*, PyObject*) {
    // Defaults only; node_init, or a subclass __init__, sets the real segments afterwards.
    return alloc_node(type, S.empty, G.empty_bytes);
}

static int node_init(PyObject* op, PyObject* args, PyObject* kwargs) {
    PyObject* a[2];
    if (!capi::parse_tuple_dict(node_sig, args, kwargs, a)) return -1;
    if (!check_segments(a[0], a[1])) return -1;
    auto* self = as_node(op);
    // Overwrites the defaults that node_new stored.
    capi::assign(self->segment_str, a[0]);
    capi::assign(self->segment_bytes, a[1]);
    return 0;
}

// Every object field is visited, because the setters can place child nodes or any route object in
// them, and these can form cycles back to this node.
static int node_traverse(PyObject* op, visitproc visit, void* arg) {
    auto* self = as_node(op);
    Py_VISIT(self->segment_str);
    Py_VISIT(self->segment_bytes);
    Py_VISIT(self->route);
    Py_VISIT(self->children_str);
    Py_VISIT(self->children_bytes);
    Py_VISIT(self->param_child);
    Py_VISIT(self->param_name);
    Py_VISIT(self->param_names);
    Py_VISIT(self->param_validator_str);
    Py_VISIT(self->param_validator_bytes);
    Py_VISIT(self->wildcard_child);
    Py_VISIT(self->wildcard_name);
    Py_VISIT(self->wildcard_suffix_str);
    Py_VISIT(self->wildcard_suffix_bytes);
    Py_VISIT(self->is_leaf);
    return 0;
}

static int node_clear(PyObject* op) {
    auto* self = as_node(op);
    // The indexes built over the children dicts are dropped before those dicts are released.
    drop_indexes(self);
    Py_CLEAR(self->segment_str);
    Py_CLEAR(self->segment_bytes);
    Py_CLEAR(self->route);
    Py_CLEAR(self->children_str);
    Py_CLEAR(self->children_bytes);
    Py_CLEAR(self->param_child);
    Py_CLEAR(self->param_name);
    Py_CLEAR(self->param_names);
    Py_CLEAR(self->param_validator_str);
    Py_CLEAR(self->param_validator_bytes);
    Py_CLEAR(self->wildcard_child);
    Py_CLEAR(self->wildcard_name);
    Py_CLEAR(self->wildcard_suffix_str);
    Py_CLEAR(self->wildcard_suffix_bytes);
    Py_CLEAR(self->is_leaf);
    return 0;
}

static void node_dealloc(PyObject* op) {
    // Untracked first, so the collector never sees a node that is half cleared.
    PyObject_GC_UnTrack(op);
    Py_TRASHCAN_BEGIN(op, node_dealloc)  // deep trees must not exhaust the C stack
        node_clear(op);
    Py_TYPE(op)->tp_free(op);  // a heap subclass's reference to its type is dropped by
                               // the interpreter's subtype_dealloc, not here
    Py_TRASHCAN_END
}

// The children dicts are replaced wholesale through their setters; the indexes built
// over the old dicts go with them.
static int children_set(PyObject* self, PyObject* value, void* closure) {
    // Indexes are dropped only when the new dict was accepted; a rejected value leaves the old
    // dict and its indexes in place.
    int r = capi::field_set(self, value, closure);
    if (r == 0) drop_indexes(as_node(self));
    return r;
}

// Each field records its name, its offset, its expected type given as a pointer to a type pointer,
// the type name shown in errors, and a mode. Fields that start as None are declared OrNone, the
// segments and children dicts are Strict, and route takes Any with no type.
#define NODE_FIELD(name, type, type_name, accept)                                             \
    static const capi::TypedField f_##name{#name, offsetof(RadixNode, name), type, type_name, \
                                           capi::TypedField::accept};
// Types are held behind a second pointer so that a field can name G.pattern_type, which stays
// empty until compile_validators fills it at module init, after these statics are built.
static PyTypeObject* const dict_type = &PyDict_Type;
static PyTypeObject* const str_type = &PyUnicode_Type;
static PyTypeObject* const bytes_type = &PyBytes_Type;
static PyTypeObject* const list_type = &PyList_Type;
static PyTypeObject* const node_type = &RadixNodeType;

NODE_FIELD(segment_str, &str_type, "str", Strict)
NODE_FIELD(segment_bytes, &bytes_type, "bytes", Strict)
NODE_FIELD(route, nullptr, nullptr, Any)
NODE_FIELD(children_str, &dict_type, "dict", Strict)
NODE_FIELD(children_bytes, &dict_type, "dict", Strict)
NODE_FIELD(param_child, &node_type, "tidewell.routing.RadixNode", OrNone)
NODE_FIELD(param_name, &str_type, "str", OrNone)
NODE_FIELD(param_names, &list_type, "list", OrNone)
NODE_FIELD(param_validator_str, &G.pattern_type, "re.Pattern", OrNone)
NODE_FIELD(param_validator_bytes, &G.pattern_type, "re.Pattern", OrNone)
NODE_FIELD(wildcard_child, &node_type, "tidewell.routing.RadixNode", OrNone)
NODE_FIELD(wildcard_name, &str_type, "str", OrNone)
NODE_FIELD(wildcard_suffix_str, &str_type, "str", OrNone)
NODE_FIELD(wildcard_suffix_bytes, &bytes_type, "bytes", OrNone)
NODE_FIELD(is_leaf, nullptr, nullptr, Truth)
#undef NODE_FIELD

#define GETSET(name) \
    {#name, capi::field_get, capi::field_set, nullptr, const_cast<capi::TypedField*>(&f_##name)}
static PyGetSetDef node_getset[] = {
    GETSET(segment_str),
    GETSET(segment_bytes),
    GETSET(route),
    {"children_str", capi::field_get, children_set, nullptr,
     const_cast<capi::TypedField*>(&f_children_str)},
    {"children_bytes", capi::field_get, children_set, nullptr,
     const_cast<capi::TypedField*>(&f_children_bytes)},
    GETSET(param_child),
    GETSET(param_name),
    GETSET(param_names),
    GETSET(param_validator_str),
    GETSET(param_validator_bytes),
    GETSET(wildcard_child),
    GETSET(wildcard_name),
    GETSET(wildcard_suffix_str),
    GETSET(wildcard_suffix_bytes),
    GETSET(is_leaf),
    {nullptr},
};
#undef GETSET

// Shows the text segment in repr form, for example <RadixNode 'users'>.
static PyObject* node_repr(PyObject* op) {
    return PyUnicode_FromFormat("<RadixNode %R>", as_node(op)->segment_str);
}

// clang-format off
PyTypeObject RadixNodeType = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "tidewell.routing.RadixNode",
    .tp_basicsize = sizeof(RadixNode),
    .tp_dealloc = node_dealloc,
    .tp_repr = node_repr,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC,
    .tp_doc = PyDoc_STR("RadixNode(segment_str='', segment_bytes=b'')\n--\n\n"
                        "One segment of a route tree, in its text and byte forms."),
    .tp_traverse = node_traverse,
    .tp_clear = node_clear,
    .tp_getset = node_getset,
    .tp_init = node_init,
    .tp_new = node_new,
    .tp_vectorcall = node_vectorcall,
};
// clang-format on

}  // namespace tidewell::routing
