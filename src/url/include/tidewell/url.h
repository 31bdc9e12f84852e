// tidewell.url: the URL object layout and native tables, for modules that compile against
// them. Import with:
//     const TidewellUrlCAPI* api = tidewell::capi::import_table<TidewellUrlCAPI>(
//         TIDEWELL_URL_CAPSULE, TIDEWELL_URL_ABI);
// Slots are only ever appended; the layout is frozen by the static_asserts below.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstddef>
#include <cstdint>

#define TIDEWELL_URL_CAPSULE "tidewell.url._C_API"
#define TIDEWELL_URL_ABI 1u

// An immutable split of `value` (RFC 3986, no normalisation). Every PyObject* field holds
// a strong reference and is never null after construction. Absent parts are None; a part
// that is present but empty ("/a?" has a query) is an empty bytes.
struct URL {
    PyObject_HEAD PyObject* value;  // bytes: the URL as given
    PyObject* schema;               // bytes or None
    PyObject* host;                 // bytes or None; an IP literal keeps its brackets ("[::1]")
    int port;                       // 0 when absent
    PyObject* path;                 // bytes, possibly empty
    PyObject* query;                // bytes or None (without the "?")
    PyObject* fragment;             // bytes or None (without the "#")
    int is_absolute;                // 1 when the URL has a scheme
};

// All five entries dispatch to a redefinition in an interpreter-level subclass, and
// return a new reference to a new URL, or null with an exception set.
struct URLMethods {
    PyObject* (*join)(PyObject* self, PyObject* other);
    PyObject* (*base_url)(PyObject* self);
    PyObject* (*with_host)(PyObject* self, PyObject* host);
    PyObject* (*with_scheme)(PyObject* self, PyObject* scheme);
    PyObject* (*with_query)(PyObject* self, PyObject* query);
};

struct URLFunctions {
    // scheme://host + base_path + path, one slash at each join (base_path and path may be
    // None). Raises InvalidURL for a part that would change the URL's structure.
    PyObject* (*build_absolute_url)(PyObject* scheme, PyObject* host, PyObject* base_path,
                                    PyObject* path);
    // URL(value) for an exact bytes `value`, without the call machinery.
    PyObject* (*from_bytes)(PyObject* value);
};

struct TidewellUrlCAPI {
    uint32_t abi_version;
    uint32_t size;
    PyTypeObject* URLType;
    PyObject* InvalidURL;  // the exception type (a ValueError)
    const URLMethods* url;
    const URLFunctions* functions;
};

static_assert(offsetof(URL, value) == sizeof(PyObject));
static_assert(offsetof(URL, schema) == sizeof(PyObject) + sizeof(PyObject*));
static_assert(offsetof(URL, host) == sizeof(PyObject) + 2 * sizeof(PyObject*));
static_assert(offsetof(URL, port) == sizeof(PyObject) + 3 * sizeof(PyObject*));
static_assert(offsetof(URL, path) == sizeof(PyObject) + 4 * sizeof(PyObject*));
static_assert(offsetof(URL, query) == sizeof(PyObject) + 5 * sizeof(PyObject*));
static_assert(offsetof(URL, fragment) == sizeof(PyObject) + 6 * sizeof(PyObject*));
static_assert(offsetof(URL, is_absolute) == sizeof(PyObject) + 7 * sizeof(PyObject*));
static_assert(sizeof(URLMethods) == 5 * sizeof(void*));
static_assert(sizeof(URLFunctions) == 2 * sizeof(void*));
static_assert(offsetof(TidewellUrlCAPI, url) == 8 + 2 * sizeof(void*));
static_assert(offsetof(TidewellUrlCAPI, functions) == 8 + 3 * sizeof(void*));
