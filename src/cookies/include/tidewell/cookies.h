// tidewell.cookies: the Cookie object layout and native tables, for modules that compile
// against them. Import with:
//     const TidewellCookiesCAPI* api = tidewell::capi::import_table<TidewellCookiesCAPI>(
//         TIDEWELL_COOKIES_CAPSULE, TIDEWELL_COOKIES_ABI);
// Slots are only ever appended; the layout is frozen by the static_asserts below.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstddef>
#include <cstdint>

#define TIDEWELL_COOKIES_CAPSULE "tidewell.cookies._C_API"
#define TIDEWELL_COOKIES_ABI 1u

// CookieSameSiteMode values, as stored in Cookie::same_site.
enum TidewellSameSite : int {
    TIDEWELL_SAME_SITE_UNDEFINED = 0,
    TIDEWELL_SAME_SITE_LAX = 1,
    TIDEWELL_SAME_SITE_STRICT = 2,
    TIDEWELL_SAME_SITE_NONE = 3,
};

// Every PyObject* field holds a strong reference and is never null after construction.
// Python code sets the fields through checked attributes only: `_name` is always a valid
// cookie name, and `domain` and `path` never hold a control character or ";". Native
// writers must keep those invariants; the serialiser checks them again regardless.
struct Cookie {
    PyObject_HEAD PyObject* _name;  // str
    PyObject* _value;               // str
    PyObject* expires;              // datetime.datetime or None
    PyObject* domain;               // str or None
    PyObject* path;                 // str or None
    int http_only;                  // 0 or 1
    int secure;                     // 0 or 1
    int64_t max_age;                // seconds; negative when not set
    int same_site;                  // TidewellSameSite
};

// Results are new references, or null with an exception set.
struct CookieMethods {
    PyObject* (*clone)(PyObject* self);  // dispatching: honours a redefinition in a subclass
};

struct CookiesFunctions {
    PyObject* (*parse_cookie)(PyObject* value);                    // bytes -> Cookie
    PyObject* (*write_cookie_for_response)(PyObject* cookie);      // Cookie -> bytes
    PyObject* (*split_value)(PyObject* raw, PyObject* separator);  // -> (bytes, bytes)
};

struct TidewellCookiesCAPI {
    uint32_t abi_version;
    uint32_t size;
    PyTypeObject* CookieType;
    PyObject* CookieSameSiteMode;  // the IntEnum class
    const CookieMethods* cookie;
    const CookiesFunctions* functions;
};

static_assert(offsetof(Cookie, _name) == sizeof(PyObject));
static_assert(offsetof(Cookie, path) == sizeof(PyObject) + 4 * sizeof(PyObject*));
static_assert(offsetof(Cookie, http_only) == sizeof(PyObject) + 5 * sizeof(PyObject*));
static_assert(offsetof(Cookie, secure) == offsetof(Cookie, http_only) + sizeof(int));
static_assert(offsetof(Cookie, max_age) == offsetof(Cookie, http_only) + 2 * sizeof(int));
static_assert(offsetof(Cookie, same_site) == offsetof(Cookie, max_age) + sizeof(int64_t));
static_assert(sizeof(CookieMethods) == sizeof(void*));
static_assert(sizeof(CookiesFunctions) == 3 * sizeof(void*));
static_assert(offsetof(TidewellCookiesCAPI, cookie) == 8 + 2 * sizeof(void*));
static_assert(offsetof(TidewellCookiesCAPI, functions) == 8 + 3 * sizeof(void*));
