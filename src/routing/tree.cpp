// RadixTree: the route patterns of one method, as a segment tree plus two dicts of
// static routes, and insertion into both.
#include <cstddef>
#include <cstring>

#include "routing_internal.h"

namespace tidewell::routing {

// ---------------------------------------------------------------------------------------
// Patterns.

static inline Py_UCS4 char_at(PyObject* s, Py_ssize_t i) {
    return PyUnicode_READ(PyUnicode_KIND(s), PyUnicode_DATA(s), i);
}

int normalise_pattern(PyObject* pattern, Ref& text, Ref& bytes) {
    if (PyUnicode_Check(pattern)) {
        text = Ref::borrow(pattern);
    } else if (PyBytes_Check(pattern)) {
        text = Ref::steal(
            PyUnicode_DecodeUTF8(PyBytes_AS_STRING(pattern), PyBytes_GET_SIZE(pattern), nullptr));
    } else {
        text = Ref::steal(PyObject_Str(pattern));
    }
    // Null here means the UTF-8 decode or str() failed, and its exception is already set.
    if (!text) return -1;
    Py_ssize_t n = PyUnicode_GET_LENGTH(text.get());
    // An empty pattern stands for the root, so it is normalised to "/".
    if (n == 0) {
        text = Ref::borrow(S.slash);
    } else if (n > 1 && char_at(text.get(), n - 1) == '/' && char_at(text.get(), n - 2) != '*') {
        Py_ssize_t m = n;
        while (m > 0 && char_at(text.get(), m - 1) == '/') --m;
        text = Ref::steal(PyUnicode_Substring(text.get(), 0, m));
        if (!text) return -1;
    }
    // The bytes form is always encoded from the final text, so the two forms name the same route.
    bytes = Ref::steal(PyUnicode_AsUTF8String(text.get()));
    return bytes ? 0 : -1;
}

// Any of '{', ':', '<' or '*', anywhere in the pattern, makes it dynamic. So "/a/b" is static,
// while "/a/{id}" and even "/a:b" are not.
bool is_static_pattern(PyObject* text) {
    int kind = PyUnicode_KIND(text);
    const void* data = PyUnicode_DATA(text);
    for (Py_ssize_t i = 0, n = PyUnicode_GET_LENGTH(text); i < n; ++i) {
        Py_UCS4 c = PyUnicode_READ(kind, data, i);
        if (c == '{' || c == ':' || c == '<' || c == '*') return false;
    }
    return true;
}

// Accepts "{x}", "<x>" or anything starting with ':'. "{x" is not a parameter, so it becomes an
// ordinary static child.
static bool is_param_segment(PyObject* seg) {
    Py_ssize_t n = PyUnicode_GET_LENGTH(seg);
    if (n == 0) return false;
    Py_UCS4 first = char_at(seg, 0), last = char_at(seg, n - 1);
    return (first == '{' && last == '}') || (first == '<' && last == '>') || first == ':';
}

// Returns (name, type), with type "" when none is given. Delimiters are stripped only when n > 1,
// and the text is then split at its first colon. For example, "{int:id}" gives ("id", "int"),
// "<id:int>" gives ("id", "int"), ":id" and "{id}" give ("id", ""), and "{a:b}" gives ("a", "b").
PyObject* tree_parse_param_segment(PyObject*, PyObject* seg) {
    if (!PyUnicode_Check(seg)) return capi::argument_type("seg", "str", seg);
    Py_ssize_t n = PyUnicode_GET_LENGTH(seg), start = 0, end = n;
    if (n > 0) {
        Py_UCS4 first = char_at(seg, 0), last = char_at(seg, n - 1);
        if (n > 1 && ((first == '{' && last == '}') || (first == '<' && last == '>'))) {
            start = 1;
            end = n - 1;
        } else if (first == ':') {
            start = 1;
        }
    }
    Ref rest = Ref::steal(PyUnicode_Substring(seg, start, end));
    if (!rest) return nullptr;
    // Returns -1 when there is no colon and -2 on error, which is why the two are handled
    // separately below.
    Py_ssize_t colon = PyUnicode_FindChar(rest.get(), ':', 0, end - start, 1);
    if (colon == -2) return nullptr;
    if (colon < 0) return PyTuple_Pack(2, rest.get(), S.empty);
    Ref first = Ref::steal(PyUnicode_Substring(rest.get(), 0, colon));
    Ref second = Ref::steal(PyUnicode_Substring(rest.get(), colon + 1, end - start));
    if (!first || !second) return nullptr;
    // When the part before the colon is a known type name, the segment is written type-first, so
    // the pair is swapped to keep name first.
    static const char* const types[] = {"int", "float", "uuid", "str", "string", "path"};
    for (const char* t : types) {
        if (PyUnicode_CompareWithASCIIString(first.get(), t) == 0) {
            return PyTuple_Pack(2, second.get(), first.get());  // {int:id}
        }
    }
    return PyTuple_Pack(2, first.get(), second.get());  // {id:int}
}

// ---------------------------------------------------------------------------------------
// Insertion.

static int set_wildcard(RadixNode* current, PyObject* name, PyObject* suffix_str,
                        PyObject* suffix_bytes) {
    // A node has at most one "*" child, created on first use. Each later wildcard route at this
    // node overwrites the name and suffixes of the one before.
    if (current->wildcard_child == Py_None) {
        PyObject* child = new_node(S.star, G.star_bytes);
        if (!child) return -1;
        Py_SETREF(current->wildcard_child, child);
    }
    capi::assign(current->wildcard_name, name);
    capi::assign(current->wildcard_suffix_str, suffix_str);
    capi::assign(current->wildcard_suffix_bytes, suffix_bytes);
    return 0;
}

// A new list of the names, each kept when a str and decoded as UTF-8 otherwise.
static PyObject* convert_param_names(PyObject* names) {
    Ref it = Ref::steal(PyObject_GetIter(names));
    if (!it) return nullptr;
    Ref out = Ref::steal(PyList_New(0));
    if (!out) return nullptr;
    // PyIter_Next returns null both at the end and on error; PyErr_Occurred after the loop tells
    // the two apart.
    while (PyObject* raw = PyIter_Next(it.get())) {
        Ref item = Ref::steal(raw);
        // A non-str name must have a decode method, as bytes do; otherwise the call fails and the
        // insert fails with it.
        if (!PyUnicode_Check(raw)) {
            item = Ref::steal(PyObject_CallMethod(raw, "decode", "s", "utf-8"));
            if (!item) return nullptr;
        }
        if (PyList_Append(out.get(), item.get()) < 0) return nullptr;
    }
    return PyErr_Occurred() ? nullptr : out.release();
}

// Explicit param_names win when they are neither null nor None. Otherwise the route's param_names
// attribute is used; a missing attribute is not an error, and a falsy one such as [] is treated
// like a missing one. Without a source the node stores None.
static int store_param_names(RadixNode* node, PyObject* route, PyObject* param_names) {
    Ref source;
    if (param_names && param_names != Py_None) {
        source = Ref::borrow(param_names);
    } else {
        PyObject* attr = nullptr;
        if (PyObject_GetOptionalAttr(route, S.param_names, &attr) < 0) return -1;
        source = Ref::steal(attr);
        if (source) {
            int truth = PyObject_IsTrue(source.get());
            if (truth < 0) return -1;
            if (!truth) source.reset();
        }
    }
    PyObject* names = Py_None;
    if (source && !(names = convert_param_names(source.get()))) return -1;
    Py_SETREF(node->param_names, names);
    return 0;
}

// Registers the pattern in both static dicts, together with its trailing-slash variant. For
// example, "/users" adds "/users" and "/users/" to the str dict and b"/users" and b"/users/" to
// the bytes dict. "/" adds "" instead of "//". Keys keep the pattern's case, while tree children
// are lower-cased.
static int register_static(RadixTree* tree, PyObject* text, PyObject* bytes, PyObject* route) {
    if (PyDict_SetItem(tree->static_routes_str, text, route) < 0 ||
        PyDict_SetItem(tree->static_routes_bytes, bytes, route) < 0) {
        return -1;
    }
    Ref text2, bytes2;
    if (PyUnicode_CompareWithASCIIString(text, "/") == 0) {
        text2 = Ref::borrow(S.empty);
        bytes2 = Ref::borrow(G.empty_bytes);
    } else {
        text2 = Ref::steal(PyUnicode_Concat(text, S.slash));
        // Builds the bytes variant by hand: n copied bytes plus one '/'. An allocation failure is
        // caught together with text2's just below.
        Py_ssize_t n = PyBytes_GET_SIZE(bytes);
        bytes2 = Ref::steal(PyBytes_FromStringAndSize(nullptr, n + 1));
        if (bytes2) {
            memcpy(PyBytes_AS_STRING(bytes2.get()), PyBytes_AS_STRING(bytes), n);
            PyBytes_AS_STRING(bytes2.get())[n] = '/';
        }
        if (!text2 || !bytes2) return -1;
    }
    if (PyDict_SetItem(tree->static_routes_str, text2.get(), route) < 0 ||
        PyDict_SetItem(tree->static_routes_bytes, bytes2.get(), route) < 0) {
        return -1;
    }
    return 0;
}

// Borrowed regexes, or None for "str", "string", "" and any other type, which leaves that
// parameter unchecked per segment.
static PyObject* validator_for(PyObject* type, bool bytes_form) {
    if (PyUnicode_CompareWithASCIIString(type, "int") == 0) {
        return bytes_form ? G.int_rx_bytes : G.int_rx_str;
    }
    if (PyUnicode_CompareWithASCIIString(type, "float") == 0) {
        return bytes_form ? G.float_rx_bytes : G.float_rx_str;
    }
    if (PyUnicode_CompareWithASCIIString(type, "uuid") == 0) {
        return bytes_form ? G.uuid_rx_bytes : G.uuid_rx_str;
    }
    return Py_None;
}

// Moves `current` to the node for `seg`, creating it when needed. Returns 1 when the
// segment ends the pattern (a wildcard or a path parameter), 0 to go on, -1 on error.
static int insert_segment(PyObject* tree, Ref& current, PyObject* seg) {
    // The caller skips empty segments, so reading character 0 below is always in range.
    auto* node = current.as<RadixNode>();
    Ref seg_bytes = Ref::steal(PyUnicode_AsUTF8String(seg));
    if (!seg_bytes) return -1;
    if (char_at(seg, 0) == '*') {
        Ref suffix_str = Ref::borrow(Py_None), suffix_bytes = Ref::borrow(Py_None);
        if (PyUnicode_GET_LENGTH(seg) > 1) {
            Ref rest = Ref::steal(PyUnicode_Substring(seg, 1, PyUnicode_GET_LENGTH(seg)));
            if (!rest) return -1;
            suffix_str = Ref::steal(PyObject_CallMethodNoArgs(rest.get(), S.lower));
            if (!suffix_str) return -1;
            suffix_bytes = Ref::steal(PyUnicode_AsUTF8String(suffix_str.get()));
            if (!suffix_bytes) return -1;
        }
        if (set_wildcard(node, S.tail, suffix_str.get(), suffix_bytes.get()) < 0) return -1;
        current = Ref::borrow(node->wildcard_child);
        return 1;
    }
    if (is_param_segment(seg)) {
        // Parsing goes through the method table rather than calling tree_parse_param_segment
        // directly.
        Ref parsed = Ref::steal(radix_tree_methods._parse_param_segment(tree, seg));
        if (!parsed) return -1;
        PyObject* name = PyTuple_GET_ITEM(parsed.get(), 0);
        PyObject* type = PyTuple_GET_ITEM(parsed.get(), 1);
        // A path-typed parameter becomes the node's wildcard, named after the parameter and with
        // no suffix, so it also ends the pattern.
        if (PyUnicode_CompareWithASCIIString(type, "path") == 0) {
            if (set_wildcard(node, name, Py_None, Py_None) < 0) return -1;
            current = Ref::borrow(node->wildcard_child);
            return 1;
        }
        // Every route with a parameter at this depth shares one child, whatever its name. The
        // child's segment text comes from the first such route, and its param_name from the
        // latest.
        bool shared = node->param_child != Py_None;
        if (!shared) {
            PyObject* child = new_node(seg, seg_bytes.get());
            if (!child) return -1;
            Py_SETREF(node->param_child, child);
        }
        RadixNode* child = as_node(node->param_child);
        capi::assign(child->param_name, name);
        PyObject* validator_str = validator_for(type, false);
        // Routes that share the child but not the type: the child validates none of them,
        // since a later route's type would otherwise turn away an earlier route's values;
        // each route's own types are checked after the match.
        if (shared && validator_str != child->param_validator_str) {
            capi::assign(child->param_validator_str, Py_None);
            capi::assign(child->param_validator_bytes, Py_None);
        } else {
            capi::assign(child->param_validator_str, validator_str);
            capi::assign(child->param_validator_bytes, validator_for(type, true));
        }
        current = Ref::borrow(node->param_child);
        return 0;
    }
    // Static segments are stored lower-cased, so the str and bytes children dicts both hold the
    // same node under the folded key.
    Ref lower = Ref::steal(PyObject_CallMethodNoArgs(seg, S.lower));
    if (!lower) return -1;
    PyObject* child = nullptr;
    // GetItemRef yields a new reference, and so does new_node below, so current can steal the
    // child on either path.
    if (PyDict_GetItemRef(node->children_str, lower.get(), &child) < 0) return -1;
    if (!child) {
        Ref lower_bytes = Ref::steal(PyUnicode_AsUTF8String(lower.get()));
        if (!lower_bytes) return -1;
        child = new_node(lower.get(), lower_bytes.get());
        if (!child) return -1;
        if (PyDict_SetItem(node->children_str, lower.get(), child) < 0 ||
            PyDict_SetItem(node->children_bytes, lower_bytes.get(), child) < 0) {
            // The str dict may already hold the new child when the bytes insert fails; only this
            // function's own reference is dropped.
            Py_DECREF(child);
            return -1;
        }
    }
    current = Ref::steal(child);
    // The children dicts are public and may hold anything. The check comes after current owns the
    // child, so the reference is released even on this error.
    if (!is_node(child)) return capi::expected_type("tidewell.routing.RadixNode", child);
    return 0;
}

// A static pattern is stored twice: in the static dicts and along the tree. A dynamic one is
// stored only in the tree. Inserting the same pattern again replaces its route and param names on
// the same leaf.
int tree_insert_body(PyObject* self, PyObject* pattern, PyObject* route, PyObject* param_names) {
    auto* tree = as_tree(self);
    Ref text, bytes;
    if (normalise_pattern(pattern, text, bytes) < 0) return -1;
    if (is_static_pattern(text.get()) &&
        register_static(tree, text.get(), bytes.get(), route) < 0) {
        return -1;
    }
    // "/a/b" splits into ["", "a", "b"], and "/" into ["", ""], whose empty pieces leave current
    // at the root.
    Ref pieces = Ref::steal(PyUnicode_Split(text.get(), S.slash, -1));
    if (!pieces) return -1;
    Ref current = Ref::borrow(tree->root);
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(pieces.get()); ++i) {
        PyObject* seg = PyList_GET_ITEM(pieces.get(), i);
        if (PyUnicode_GET_LENGTH(seg) == 0) continue;  // repeated and leading slashes
        int done = insert_segment(self, current, seg);
        if (done < 0) return -1;
        if (done) break;  // a wildcard ends the pattern
    }
    // The node reached last. For a wildcard pattern this is the shared "*" child, not the node
    // above it.
    auto* last = current.as<RadixNode>();
    capi::assign(last->route, route);
    capi::assign(last->is_leaf, Py_True);
    return store_param_names(last, route, param_names);
}

// ---------------------------------------------------------------------------------------
// Native entries that honour redefinitions in interpreter-level subclasses.

capi::OverrideSlot tree_insert_slot;
capi::OverrideSlot tree_match_slot;

int tree_insert(PyObject* self, PyObject* pattern, PyObject* route, PyObject* param_names) {
    return tree_insert_slot.dispatch_status(
        &RadixTreeType, self, {pattern, route, param_names},
        [&] { return tree_insert_body(self, pattern, route, param_names); });
}

static bool is_tuple(PyObject* o) {
    return PyTuple_Check(o);
}

PyObject* tree_match(PyObject* self, PyObject* path) {
    return tree_match_slot.dispatch(&RadixTreeType, self, {path}, "tuple", is_tuple,
                                    [&] { return tree_match_body(self, path); });
}

// Native callers go through these pointers. insert and match pass through the override dispatch,
// while the other entries call the native code directly.
const RadixTreeMethods radix_tree_methods = {
    .insert = tree_insert,
    ._parse_param_segment = tree_parse_param_segment,
    .match = tree_match,
    ._match_str = tree_match_str,
    ._match_bytes = tree_match_bytes,
    ._match_recursive_str = tree_match_recursive_str,
    ._match_recursive_bytes = tree_match_recursive_bytes,
};

// ---------------------------------------------------------------------------------------
// The type.

static const capi::Signature<3> insert_sig{
    "RadixTree.insert", {"pattern", "route", "param_names"}, 2};

// Calls tree_insert_body rather than tree_insert, so a call reaching the native method, such as a
// subclass's super().insert, skips the override dispatch.
static PyObject* py_insert(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                           PyObject* kwnames) {
    PyObject* a[3];
    // store_param_names copes with param_names being null or None.
    if (!insert_sig.parse(args, nargs, kwnames, a)) return nullptr;
    if (tree_insert_body(self, a[0], a[1], a[2]) < 0) return nullptr;
    Py_RETURN_NONE;
}

static PyObject* py_match(PyObject* self, PyObject* path) {
    return tree_match_body(self, path);
}

static PyMethodDef tree_methods[] = {
    {"insert", capi::fastcall(py_insert), METH_FASTCALL | METH_KEYWORDS,
     PyDoc_STR("insert($self, pattern, route, param_names=None)\n--\n\n"
               "Adds a route pattern: /static, /{name}, /{name:int|float|uuid|path}, /*.suffix.")},
    {"match", py_match, METH_O,
     PyDoc_STR("match($self, path, /)\n--\n\n"
               "The (route, params) registered for a str or bytes path, or None.")},
    {nullptr},
};

// tp_alloc zeroes the object, so on a partial failure the Py_DECREF runs tree_clear over null
// fields without harm.
static PyObject* tree_new(PyTypeObject* type, PyObject*, PyObject*) {
    auto* self = reinterpret_cast<RadixTree*>(type->tp_alloc(type, 0));
    if (!self) return nullptr;
    self->root = new_node(S.empty, G.empty_bytes);
    self->static_routes_str = PyDict_New();
    self->static_routes_bytes = PyDict_New();
    if (!self->root || !self->static_routes_str || !self->static_routes_bytes) {
        Py_DECREF(self);
        return nullptr;
    }
    return reinterpret_cast<PyObject*>(self);
}

// tree_new ignores its arguments, so they are rejected here instead.
static int tree_init(PyObject*, PyObject* args, PyObject* kwargs) {
    if (PyTuple_GET_SIZE(args) || (kwargs && PyDict_GET_SIZE(kwargs))) {
        PyErr_SetString(PyExc_TypeError, "RadixTree() takes no arguments");
        return -1;
    }
    return 0;
}

// Calls through vectorcall skip tp_init, so arguments are checked here as well.
static PyObject* tree_vectorcall(PyObject* type, PyObject* const*, size_t nargsf,
                                 PyObject* kwnames) {
    if (!capi::no_arguments("RadixTree", PyVectorcall_NARGS(nargsf), kwnames)) return nullptr;
    return tree_new(reinterpret_cast<PyTypeObject*>(type), nullptr, nullptr);
}

static int tree_traverse(PyObject* op, visitproc visit, void* arg) {
    auto* self = as_tree(op);
    Py_VISIT(self->root);
    Py_VISIT(self->static_routes_str);
    Py_VISIT(self->static_routes_bytes);
    return 0;
}

static int tree_clear(PyObject* op) {
    auto* self = as_tree(op);
    Py_CLEAR(self->root);
    Py_CLEAR(self->static_routes_str);
    Py_CLEAR(self->static_routes_bytes);
    return 0;
}

// The object is untracked before its fields are cleared, so the collector never sees it half torn
// down.
static void tree_dealloc(PyObject* op) {
    PyObject_GC_UnTrack(op);
    tree_clear(op);
    Py_TYPE(op)->tp_free(op);
}

// The typed fields take the address of a type pointer, hence these named constants.
static PyTypeObject* const dict_type = &PyDict_Type;
static PyTypeObject* const node_type = &RadixNodeType;
static const capi::TypedField f_root{"root", offsetof(RadixTree, root), &node_type,
                                     "tidewell.routing.RadixNode", capi::TypedField::Strict};
static const capi::TypedField f_static_str{"static_routes_str",
                                           offsetof(RadixTree, static_routes_str), &dict_type,
                                           "dict", capi::TypedField::Strict};
static const capi::TypedField f_static_bytes{"static_routes_bytes",
                                             offsetof(RadixTree, static_routes_bytes), &dict_type,
                                             "dict", capi::TypedField::Strict};

// Exposes the three fields as attributes whose assignments are type-checked by field_set against
// the types given above.
static PyGetSetDef tree_getset[] = {
    {"root", capi::field_get, capi::field_set, nullptr, const_cast<capi::TypedField*>(&f_root)},
    {"static_routes_str", capi::field_get, capi::field_set, nullptr,
     const_cast<capi::TypedField*>(&f_static_str)},
    {"static_routes_bytes", capi::field_get, capi::field_set, nullptr,
     const_cast<capi::TypedField*>(&f_static_bytes)},
    {nullptr},
};

// clang-format off
PyTypeObject RadixTreeType = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "tidewell.routing.RadixTree",
    .tp_basicsize = sizeof(RadixTree),
    .tp_dealloc = tree_dealloc,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC,
    .tp_doc = PyDoc_STR("RadixTree()\n--\n\n"
                        "The routes of one method: a segment tree and two static-route dicts."),
    .tp_traverse = tree_traverse,
    .tp_clear = tree_clear,
    .tp_methods = tree_methods,
    .tp_getset = tree_getset,
    .tp_init = tree_init,
    .tp_new = tree_new,
    .tp_vectorcall = tree_vectorcall,
};
// clang-format on

}  // namespace tidewell::routing
