// A router's static matches, mirrored in a native hash table.
//
// static_matches is a public dict keyed by (method, path) tuples; looking a request up in
// it means building and hashing a tuple per request. The mirror is an open-addressing
// table of (path hash, path, method, match) keyed by the path's own hash, which a str
// or bytes object computes once and keeps, so a lookup is a probe and two comparisons.
// Its pointers are borrowed from the dict: the mirror is trusted only while no watched
// dict changed since it was built (index.cpp), and the dict keeps them alive until then.
#include <cstdint>
#include <cstring>

#include "routing_internal.h"

namespace tidewell::routing {

// The bytes of an exact str or bytes object, tagged with its type (and, for str, its
// character width) so that equal tags, sizes and bytes mean equal objects: a compact str
// is stored in the narrowest width that holds it.
struct Text {
    const char* data;
    Py_ssize_t size;
    int tag;  // 0 for bytes, else 1 + the str's bytes per character
};

static inline Text text_of(PyObject* o) {
    if (PyBytes_CheckExact(o)) return {PyBytes_AS_STRING(o), PyBytes_GET_SIZE(o), 0};
    int kind = PyUnicode_KIND(o);
    return {static_cast<const char*>(PyUnicode_DATA(o)), PyUnicode_GET_LENGTH(o) * kind, 1 + kind};
}

struct StaticTable {
    uint64_t generation;
    bool usable;  // false: a key the table does not model; only the tuple lookup is faithful
    uint32_t mask;
    struct Entry {
        Py_hash_t hash;  // the path's
        Text path;       // path.data null marks an empty slot
        Text method;
        PyObject* match;
    } entries[1];
};

static inline bool is_str_or_bytes(PyObject* o) {
    return PyUnicode_CheckExact(o) || PyBytes_CheckExact(o);
}

// Equality of two short byte runs with a few word compares; memcmp beyond 16 bytes.
static inline bool equal_bytes(const char* a, const char* b, size_t n) {
    if (n > 16) return memcmp(a, b, n) == 0;
    if (n >= 8) {
        uint64_t x0, y0, x1, y1;
        memcpy(&x0, a, 8), memcpy(&y0, b, 8), memcpy(&x1, a + n - 8, 8), memcpy(&y1, b + n - 8, 8);
        return x0 == y0 && x1 == y1;
    }
    if (n >= 4) {
        uint32_t x0, y0, x1, y1;
        memcpy(&x0, a, 4), memcpy(&y0, b, 4), memcpy(&x1, a + n - 4, 4), memcpy(&y1, b + n - 4, 4);
        return x0 == y0 && x1 == y1;
    }
    for (size_t i = 0; i < n; ++i) {
        if (a[i] != b[i]) return false;
    }
    return true;
}

static inline bool same_text(const Text& a, const Text& b) {
    return a.tag == b.tag && a.size == b.size &&
           equal_bytes(a.data, b.data, static_cast<size_t>(a.size));
}

// A str keeps its hash once computed: read it without a call.
static inline Py_hash_t hash_of(PyObject* o) {
    if (PyUnicode_CheckExact(o)) {
        Py_hash_t h = reinterpret_cast<PyASCIIObject*>(o)->hash;
        if (h != -1) return h;
    }
    return PyObject_Hash(o);  // str and bytes hashes cannot fail
}

// The slot where a (method, path) pair starts probing: the path's own hash, spread by the
// types of both, so that "/x" and b"/x" (equal hashes) and the str and bytes forms of a
// method do not pile up in one run of slots.
static inline uint32_t first_slot(Py_hash_t hash, const Text& method, const Text& path,
                                  uint32_t mask) {
    uint64_t h = static_cast<uint64_t>(hash);
    if (path.tag == 0) h ^= 0x9e3779b97f4a7c15ull;
    if (method.tag == 0) h ^= 0xc2b2ae3d27d4eb4full;
    return static_cast<uint32_t>(h ^ (h >> 32)) & mask;
}

void free_static_table(StaticTable*& table) {
    PyMem_Free(table);
    table = nullptr;
}

// Builds the mirror of `static_matches`, or returns null with an error set.
static StaticTable* build(PyObject* static_matches) {
    bool watched = watch_dict(static_matches);
    Py_ssize_t count = PyDict_GET_SIZE(static_matches);
    uint32_t capacity = 8;
    while (capacity < 4 * count) capacity <<= 1;  // short probe runs: a lookup per request
    auto* t = static_cast<StaticTable*>(
        PyMem_Calloc(1, offsetof(StaticTable, entries) + capacity * sizeof(StaticTable::Entry)));
    if (!t) return reinterpret_cast<StaticTable*>(PyErr_NoMemory());
    t->generation = dicts_generation;
    t->usable = watched;
    t->mask = capacity - 1;
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    while (t->usable && PyDict_Next(static_matches, &pos, &key, &value)) {
        // Only exact (str|bytes, str|bytes) pairs compare as plain text; any other key
        // may compare in its own way.
        if (!PyTuple_CheckExact(key) || PyTuple_GET_SIZE(key) != 2 ||
            !is_str_or_bytes(PyTuple_GET_ITEM(key, 0)) ||
            !is_str_or_bytes(PyTuple_GET_ITEM(key, 1))) {
            t->usable = false;
            break;
        }
        Text path = text_of(PyTuple_GET_ITEM(key, 1));
        Text method = text_of(PyTuple_GET_ITEM(key, 0));
        Py_hash_t hash = hash_of(PyTuple_GET_ITEM(key, 1));
        uint32_t i = first_slot(hash, method, path, t->mask);
        while (t->entries[i].path.data) i = (i + 1) & t->mask;
        t->entries[i] = {hash, path, method, value};
    }
    return t;
}

int find_static(RadixRouter* router, PyObject* method, PyObject* path, PyObject** found) {
    if (!is_str_or_bytes(method) || !is_str_or_bytes(path)) [[unlikely]]
        return 2;
    StaticTable* t = router->static_table;
    if (!t || t->generation != dicts_generation) [[unlikely]] {
        free_static_table(router->static_table);
        if (!(t = router->static_table = build(router->static_matches))) return -1;
    }
    if (!t->usable) [[unlikely]]
        return 2;
    const Text p = text_of(path), m = text_of(method);
    const Py_hash_t hash = hash_of(path);
    for (uint32_t i = first_slot(hash, m, p, t->mask);; i = (i + 1) & t->mask) {
        const StaticTable::Entry& e = t->entries[i];
        if (!e.path.data) return 0;
        // The method first: a path served for several methods has one entry per method,
        // all with the path's hash, and methods are the shorter texts.
        if (e.hash == hash && same_text(e.method, m) && same_text(e.path, p)) {
            *found = e.match;
            return 1;
        }
    }
}

}  // namespace tidewell::routing
