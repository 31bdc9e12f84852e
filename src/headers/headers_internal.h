// Shared declarations between the files of tidewell.headers. Module state is static
// (per process, single-phase init): the tables are read on every request and a state
// lookup per call would cost more than the work it guards.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "capi/capi.h"
#include "tidewell/header_key.h"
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

// Lookup keys: tidewell/header_key.h (shared with the messages module).
using capi::HeaderKey;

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
