// Native mirrors of public dicts, and how they stay true.
//
// The route tables are public attributes (dicts) and may be edited from Python; a match
// must see every edit. Native mirrors (a node's child index, a router's static table by
// method) are therefore trusted only while no watched dict changed since they were
// built: a dict watcher bumps one process-wide generation on any change to any watched
// dict. Route tables are filled at start-up and then only read, so mirrors rebuild
// lazily a handful of times and never while requests are served.
#include <cstddef>
#include <cstring>

#include "routing_internal.h"
#include "tidewell/ascii.h"

namespace tidewell::routing {

static int watcher_id = -1;
uint64_t dicts_generation = 1;

static int on_dict_event(PyDict_WatchEvent, PyObject*, PyObject*, PyObject*) {
    ++dicts_generation;
    return 0;
}

int init_dict_watch() {
    watcher_id = PyDict_AddWatcher(on_dict_event);
    if (watcher_id < 0) PyErr_Clear();  // every slot taken: no mirrors, match through the dicts
    return 0;
}

bool watch_dict(PyObject* dict) {
    if (watcher_id < 0) return false;
    if (PyDict_Watch(watcher_id, dict) < 0) {
        PyErr_Clear();
        return false;
    }
    return true;
}

// ---------------------------------------------------------------------------------------
// Child index: an open-addressing table over one children dict, keyed by the first
// eight bytes of the key and its length. A path segment is lower-cased eight bytes at a
// time into the same shape, so most probes are two integer compares.

struct ChildIndex {
    uint64_t generation;
    bool usable;    // false: a key or value the index does not model; use the dict
    uint32_t mask;  // capacity - 1 (capacity is a power of two)
    struct Slot {
        uint64_t head;     // the key's first 8 bytes, zero-padded
        Py_ssize_t len;    // 0 marks an empty slot (empty keys are never looked up)
        const char* key;   // the key's bytes, kept alive by the dict
        RadixNode* child;  // borrowed from the dict
    } slots[1];
};

static inline uint64_t load_head(const char* p, Py_ssize_t len) {
    uint64_t w = 0;
    if (len >= 8) {
        memcpy(&w, p, 8);  // a fixed-size copy compiles to one load
        return w;
    }
    for (Py_ssize_t i = 0; i < len; ++i)
        w |= static_cast<uint64_t>(static_cast<unsigned char>(p[i])) << (8 * i);
    return w;
}

static inline uint32_t slot_of(uint64_t head, Py_ssize_t len, uint32_t mask) {
    uint64_t h = (head ^ static_cast<uint64_t>(len)) * 0x9e3779b97f4a7c15ull;
    return static_cast<uint32_t>(h >> 40) & mask;
}

static ChildIndex* build_index(PyObject* dict, bool bytes_form) {
    if (!watch_dict(dict)) return nullptr;
    Py_ssize_t count = PyDict_GET_SIZE(dict);
    uint32_t capacity = 4;
    while (capacity < 2 * count) capacity <<= 1;
    auto* idx = static_cast<ChildIndex*>(
        PyMem_Calloc(1, offsetof(ChildIndex, slots) + capacity * sizeof(ChildIndex::Slot)));
    if (!idx) return nullptr;
    idx->generation = dicts_generation;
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
        if (bytes_form ? !PyBytes_CheckExact(key) : !PyUnicode_CheckExact(key)) {
            idx->usable = false;  // a subclass key may compare in its own way
            break;
        }
        if (bytes_form) {
            data = PyBytes_AS_STRING(key);
            len = PyBytes_GET_SIZE(key);
        } else {
            // Only ASCII paths are matched through the index; they only ever equal
            // ASCII keys.
            if (!PyUnicode_IS_ASCII(key)) continue;
            data = static_cast<const char*>(PyUnicode_DATA(key));
            len = PyUnicode_GET_LENGTH(key);
        }
        if (len == 0) continue;  // path segments are never empty
        uint64_t head = load_head(data, len);
        uint32_t i = slot_of(head, len, idx->mask);
        while (idx->slots[i].len) i = (i + 1) & idx->mask;
        idx->slots[i] = {head, len, data, as_node(value)};
    }
    return idx;
}

void drop_indexes(RadixNode* node) {
    PyMem_Free(node->index_str);
    PyMem_Free(node->index_bytes);
    node->index_str = nullptr;
    node->index_bytes = nullptr;
}

[[gnu::noinline]] static ChildIndex* refresh(RadixNode* node, bool bytes_form) {
    ChildIndex*& idx = bytes_form ? node->index_bytes : node->index_str;
    PyMem_Free(idx);
    idx = build_index(bytes_form ? node->children_bytes : node->children_str, bytes_form);
    return idx;
}

// Lower-casing keeps bytes of 128 and above, so the folded head (the first eight bytes)
// shows them as well.
static inline bool is_ascii(uint64_t head, const char* seg, Py_ssize_t len) {
    return !(head & 0x8080808080808080ull) &&
           (len <= 8 || ascii::is_ascii(seg + 8, static_cast<size_t>(len - 8)));
}

RadixNode* find_child(RadixNode* node, bool bytes_form, const char* seg, Py_ssize_t len,
                      bool* use_dict) {
    ChildIndex* idx = bytes_form ? node->index_bytes : node->index_str;
    if (!idx || idx->generation != dicts_generation) [[unlikely]] {
        if (!(idx = refresh(node, bytes_form))) {
            *use_dict = true;
            return nullptr;
        }
    }
    if (!idx->usable) [[unlikely]] {
        *use_dict = true;
        return nullptr;
    }
    *use_dict = false;
    const uint64_t head = ascii::lower8(load_head(seg, len));
    for (uint32_t i = slot_of(head, len, idx->mask);; i = (i + 1) & idx->mask) {
        const ChildIndex::Slot& s = idx->slots[i];
        if (s.len == 0) {
            // The index folds ASCII only, while keys were folded as text: a non-ASCII
            // bytes segment may still fold to one, which only the dict can tell.
            if (bytes_form) *use_dict = !is_ascii(head, seg, len);
            return nullptr;
        }
        if (s.head != head || s.len != len) continue;
        Py_ssize_t k = 8;
        for (; k < len; ++k) {
            unsigned char c = static_cast<unsigned char>(seg[k]);
            if (static_cast<unsigned char>(c >= 'A' && c <= 'Z' ? c + 32 : c) !=
                static_cast<unsigned char>(s.key[k])) {
                break;
            }
        }
        if (k >= len) return s.child;
    }
}

}  // namespace tidewell::routing
