// RadixNode: one segment of the route tree, and the native index over its static
// children that lets a match compare raw path bytes instead of building a lower-cased
// key object per segment.
#include <cstddef>
#include <cstring>

#include "routing_internal.h"

namespace tidewell::routing {

// ---------------------------------------------------------------------------------------
// Child index. The children dicts are the source of truth (they are public attributes
// and may be edited from Python); an index mirrors one dict and is trusted only while no
// watched dict changed since it was built. Any change to any children dict bumps one
// process-wide generation, which is rare (route tables are filled at start-up), so every
// index rebuilds lazily on its next lookup.

struct ChildIndex {
    uint64_t generation;
    bool usable;    // false: a key or value the index does not model; use the dict
    uint32_t mask;  // capacity - 1 (capacity is a power of two)
    struct Slot {
        const char* key;  // points into the key object, which the dict keeps alive
        Py_ssize_t len;
        RadixNode* child;  // borrowed from the dict
    } slots[1];
};

static int watcher_id = -1;
static uint64_t generation = 1;

static int on_dict_event(PyDict_WatchEvent, PyObject*, PyObject*, PyObject*) {
    ++generation;
    return 0;
}

int init_node_index() {
    watcher_id = PyDict_AddWatcher(on_dict_event);
    if (watcher_id < 0) {
        // Every watcher slot is taken: match through the dicts, correct but slower.
        PyErr_Clear();
    }
    return 0;
}

static inline uint64_t hash_lower(const char* s, Py_ssize_t len) {
    uint64_t h = 1469598103934665603ull;
    for (Py_ssize_t i = 0; i < len; ++i) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        c = (c >= 'A' && c <= 'Z') ? c + 32 : c;
        h = (h ^ c) * 1099511628211ull;
    }
    return h ^ (h >> 29);
}

static inline uint64_t hash_exact(const char* s, Py_ssize_t len) {
    uint64_t h = 1469598103934665603ull;
    for (Py_ssize_t i = 0; i < len; ++i) h = (h ^ static_cast<unsigned char>(s[i])) * 1099511628211ull;
    return h ^ (h >> 29);
}

static ChildIndex* build_index(PyObject* dict, bool bytes_form) {
    if (PyDict_Watch(watcher_id, dict) < 0) return nullptr;
    Py_ssize_t count = PyDict_GET_SIZE(dict);
    uint32_t capacity = 4;
    while (capacity < 2 * count) capacity <<= 1;
    auto* idx = static_cast<ChildIndex*>(
        PyMem_Calloc(1, offsetof(ChildIndex, slots) + capacity * sizeof(ChildIndex::Slot)));
    if (!idx) return reinterpret_cast<ChildIndex*>(PyErr_NoMemory());
    idx->generation = generation;
    idx->usable = true;
    idx->mask = capacity - 1;
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    while (PyDict_Next(dict, &pos, &key, &value)) {
        const char* data;
        Py_ssize_t len;
        if (!is_node(value)) {
            idx->usable = false;
            break;
        }
        if (bytes_form) {
            if (!PyBytes_CheckExact(key)) {
                idx->usable = false;
                break;
            }
            data = PyBytes_AS_STRING(key);
            len = PyBytes_GET_SIZE(key);
        } else {
            if (!PyUnicode_CheckExact(key)) {
                idx->usable = false;
                break;
            }
            // Only ASCII paths are matched through the index, and they can only ever
            // equal ASCII keys.
            if (!PyUnicode_IS_ASCII(key)) continue;
            data = static_cast<const char*>(PyUnicode_DATA(key));
            len = PyUnicode_GET_LENGTH(key);
        }
        uint32_t i = static_cast<uint32_t>(hash_exact(data, len)) & idx->mask;
        while (idx->slots[i].key) i = (i + 1) & idx->mask;
        idx->slots[i] = {data, len, as_node(value)};
    }
    return idx;
}

void drop_indexes(RadixNode* node) {
    PyMem_Free(node->index_str);
    PyMem_Free(node->index_bytes);
    node->index_str = nullptr;
    node->index_bytes = nullptr;
}

RadixNode* find_child(RadixNode* node, bool bytes_form, const char* seg, Py_ssize_t len,
                      bool* use_dict) {
    ChildIndex*& idx = bytes_form ? node->index_bytes : node->index_str;
    PyObject* dict = bytes_form ? node->children_bytes : node->children_str;
    if (watcher_id < 0) {
        *use_dict = true;
        return nullptr;
    }
    if (!idx || idx->generation != generation) [[unlikely]] {
        PyMem_Free(idx);
        idx = build_index(dict, bytes_form);
        if (!idx) {
            PyErr_Clear();
            *use_dict = true;
            return nullptr;
        }
    }
    if (!idx->usable) [[unlikely]] {
        *use_dict = true;
        return nullptr;
    }
    *use_dict = false;
    uint32_t i = static_cast<uint32_t>(hash_lower(seg, len)) & idx->mask;
    for (;;) {
        const ChildIndex::Slot& s = idx->slots[i];
        if (!s.key) return nullptr;
        if (s.len == len) {
            Py_ssize_t k = 0;
            for (; k < len; ++k) {
                unsigned char c = static_cast<unsigned char>(seg[k]);
                c = (c >= 'A' && c <= 'Z') ? c + 32 : c;
                if (c != static_cast<unsigned char>(s.key[k])) break;
            }
            if (k == len) return s.child;
        }
        i = (i + 1) & idx->mask;
    }
}

// ---------------------------------------------------------------------------------------
// The type.

static PyObject* alloc_node(PyTypeObject* type, PyObject* segment_str, PyObject* segment_bytes) {
    auto* self = reinterpret_cast<RadixNode*>(type->tp_alloc(type, 0));
    if (!self) return nullptr;
    self->children_str = PyDict_New();
    self->children_bytes = PyDict_New();
    if (!self->children_str || !self->children_bytes) {
        Py_DECREF(self);
        return nullptr;
    }
    self->segment_str = Py_NewRef(segment_str);
    self->segment_bytes = Py_NewRef(segment_bytes);
    PyObject** none_fields[] = {&self->route,         &self->param_child,
                                &self->param_name,    &self->param_names,
                                &self->param_validator_str, &self->param_validator_bytes,
                                &self->wildcard_child, &self->wildcard_name,
                                &self->wildcard_suffix_str, &self->wildcard_suffix_bytes};
    for (PyObject** f : none_fields) *f = Py_None;  // immortal: no reference to take
    self->is_leaf = Py_False;
    return reinterpret_cast<PyObject*>(self);
}

PyObject* new_node(PyObject* segment_str, PyObject* segment_bytes) {
    return alloc_node(&RadixNodeType, segment_str, segment_bytes);
}

static const capi::Signature<2> node_sig{"RadixNode", {"segment_str", "segment_bytes"}, 0};

static bool check_segments(PyObject*& s, PyObject*& b) {
    if (!s || s == Py_None) s = S.empty;
    else if (!PyUnicode_Check(s)) return capi::argument_type("segment_str", "str", s), false;
    if (!b || b == Py_None) b = G.empty_bytes;
    else if (!PyBytes_Check(b)) return capi::argument_type("segment_bytes", "bytes", b), false;
    return true;
}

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
    return alloc_node(type, S.empty, G.empty_bytes);
}

static int node_init(PyObject* op, PyObject* args, PyObject* kwargs) {
    PyObject* a[2];
    if (!capi::parse_tuple_dict(node_sig, args, kwargs, a)) return -1;
    if (!check_segments(a[0], a[1])) return -1;
    auto* self = as_node(op);
    capi::assign(self->segment_str, a[0]);
    capi::assign(self->segment_bytes, a[1]);
    return 0;
}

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
    int r = capi::field_set(self, value, closure);
    if (r == 0) drop_indexes(as_node(self));
    return r;
}

#define NODE_FIELD(name, type, type_name, accept) \
    static const capi::TypedField f_##name{#name, offsetof(RadixNode, name), type, type_name, \
                                           capi::TypedField::accept};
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

#define GETSET(name) {#name, capi::field_get, capi::field_set, nullptr, const_cast<capi::TypedField*>(&f_##name)}
static PyGetSetDef node_getset[] = {
    GETSET(segment_str),
    GETSET(segment_bytes),
    GETSET(route),
    {"children_str", capi::field_get, children_set, nullptr, const_cast<capi::TypedField*>(&f_children_str)},
    {"children_bytes", capi::field_get, children_set, nullptr, const_cast<capi::TypedField*>(&f_children_bytes)},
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

static PyObject* node_repr(PyObject* op) {
    return PyUnicode_FromFormat("<RadixNode %R>", as_node(op)->segment_str);
}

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

}  // namespace tidewell::routing
