// tidewell.headers: object layouts and the native table of Headers, for the modules that
// compile against them (messages, keel, scribe). Import with:
//     const TidewellHeadersCAPI* api = tidewell::capi::import_table<TidewellHeadersCAPI>(
//         TIDEWELL_HEADERS_CAPSULE, TIDEWELL_HEADERS_ABI);
// Slots are only ever appended; the layouts are frozen by the static_asserts below.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstddef>
#include <cstdint>

#define TIDEWELL_HEADERS_CAPSULE "tidewell.headers._C_API"
#define TIDEWELL_HEADERS_ABI 1u

struct Header {
    PyObject_HEAD PyObject* name;  // a bytes name is lower-case and interned; other names as given
    PyObject* value;               // as given
};

struct Headers {
    PyObject_HEAD PyObject* values;  // the adopted entry list of (name, value) tuples; never null
};

// Every entry dispatches: on an instance of an interpreter-level subclass that redefines
// the method, the redefinition runs and its result is checked against the type below
// (None always passes). Object results are new references, null on error; int results
// are 0 (or, for contains, 0/1), -1 on error.
struct HeadersMethods {
    PyObject* (*keys)(PyObject* self);                        // tuple
    PyObject* (*clone)(PyObject* self);                       // Headers
    PyObject* (*get)(PyObject* self, PyObject* name);         // tuple
    PyObject* (*get_tuples)(PyObject* self, PyObject* name);  // list
    int (*add)(PyObject* self, PyObject* name, PyObject* value);
    int (*set)(PyObject* self, PyObject* name, PyObject* value);
    PyObject* (*get_single)(PyObject* self, PyObject* key);  // the value
    PyObject* (*get_first)(PyObject* self, PyObject* key);   // the value or None
    int (*remove)(PyObject* self, PyObject* key);
    int (*merge)(PyObject* self, PyObject* values);
    int (*contains)(PyObject* self, PyObject* key);  // 1, 0, or -1 on error
};

struct TidewellHeadersCAPI {
    uint32_t abi_version;
    uint32_t size;
    PyTypeObject* HeaderType;
    PyTypeObject* HeadersType;
    const HeadersMethods* headers;
};

static_assert(offsetof(Header, value) == sizeof(PyObject) + sizeof(PyObject*));
static_assert(offsetof(Headers, values) == sizeof(PyObject));
static_assert(sizeof(HeadersMethods) == 11 * sizeof(void*));
static_assert(offsetof(TidewellHeadersCAPI, headers) == 8 + 2 * sizeof(void*));
