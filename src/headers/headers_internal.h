// Shared declarations between the files of tidewell.headers. Module state is static
// (per process, single-phase init): the tables are read on every request and a state
// lookup per call would cost more than the work it guards.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "capi/capi.h"
#include "tidewell/ascii.h"
#include "tidewell/headers.h"

namespace tidewell::headers {

using capi::Ref;

extern PyTypeObject HeaderType;
extern PyTypeObject HeadersType;

#define HEADERS_STRINGS(X) \
    X(lower, "lower")      \
    X(add, "add")          \
    X(items, "items")      \
    X(remove, "remove")    \
    X(Mapping, "Mapping")  \
    X(MutableSequence, "MutableSequence")

TIDEWELL_STRINGS(Strings, HEADERS_STRINGS);
extern Strings S;

struct Globals {
    PyObject* module_dict;  // borrowed from the module, which lives for the process
};
extern Globals G;

inline Headers* as_headers(PyObject* o) {
    return reinterpret_cast<Headers*>(o);
}
inline bool is_headers(PyObject* o) {
    return Py_IS_TYPE(o, &HeadersType) || PyObject_TypeCheck(o, &HeadersType);
}

// names.cpp: header-name interning and folding.
PyObject* simd_lower_bytes(PyObject* name);
PyObject* intern_header_name_bytes(PyObject* name);
int _header_name_matches(PyObject* h_name, PyObject* low_name_bytes, PyObject* low_name_str);

// lookup.cpp: a lookup key, prepared once per call, and the entry-list scan.
//
// A lookup compares every stored name with the key case-insensitively. The reference
// rule lower-cases both sides into new objects; here the key is folded once and the
// common stored names (exact bytes, ASCII str) are compared in place, a word at a time,
// after a length check. Names the fast rule cannot decide (non-ASCII text, objects of
// other types) take the reference path, so the answers are exactly the reference ones.
class LookupKey {
  public:
    // Computes what must be known before any entry is scanned; -1 with an error set
    // (a str key outside Latin-1, a failing str() of an odd key).
    int prepare(PyObject* key);

    // Whether a stored name equals the key: 1 or 0, or kUndecided when only the
    // reference rule can tell (it may run Python code: hold what you need first).
    static constexpr int kUndecided = -2;
    int matches_fast(PyObject* name) const {
        if (name == key_) return 1;
        if (PyBytes_CheckExact(name)) {
            return PyBytes_GET_SIZE(name) == len_ &&
                   ascii::equals_lowered(PyBytes_AS_STRING(name), lowered_, len_);
        }
        if (PyUnicode_CheckExact(name) && PyUnicode_IS_ASCII(name)) {
            return PyUnicode_GET_LENGTH(name) == len_ &&
                   ascii::equals_lowered(static_cast<const char*>(PyUnicode_DATA(name)), lowered_,
                                         len_);
        }
        return kUndecided;
    }
    // The reference rule: 1, 0, or -1 on error.
    int matches_slow(PyObject* name);
    int matches(PyObject* name) {
        int m = matches_fast(name);
        return m == kUndecided ? matches_slow(name) : m;
    }

    // Values come back as bytes for an exact bytes key, as str otherwise.
    bool bytes_key() const { return bytes_key_; }

  private:
    int materialise_str();
    bool bytes_key_ = false;
    PyObject* key_ = nullptr;
    // low_b: the key's bytes, folded to lower case (bytes and ASCII str keys), or the
    // Latin-1 encoding of str(key).lower() for any other key.
    const char* lowered_ = nullptr;
    Py_ssize_t len_ = 0;
    char buf_[64];
    Ref low_b_;  // made when the key is long or odd
    Ref low_s_;  // made only when a stored name needs it
};

// The converted value of an entry for a key of the given kind (new reference).
PyObject* convert_value(PyObject* value, bool bytes_key);

// The entry at `i` as a tuple (borrowed, kept alive by the list while nothing runs), or
// null with the errors an entry list element can raise: None is not subscriptable,
// anything else must be a tuple.
PyObject* entry_at(PyObject* list, Py_ssize_t i);

// headers.cpp
extern const HeadersMethods headers_methods;
int init_headers_slots();
PyObject* new_headers(PyObject* list);  // adopts `list`
int headers_add_body(PyObject* self, PyObject* name, PyObject* value);

// operators.cpp
PyObject* add_to_instance(PyObject* instance, PyObject* other);
extern PyNumberMethods headers_as_number;

}  // namespace tidewell::headers
