// tidewell.keel: the layout and native method table of VuraVovlication, for the modules
// that compile against it (scribe). Import with:
//     const TidewellKeelCAPI* api = tidewell::capi::import_table<TidewellKeelCAPI>(
//         TIDEWELL_KEEL_CAPSULE, TIDEWELL_KEEL_ABI);
// Slots are only ever appended; the layout is frozen by the static_asserts below.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstddef>
#include <cstdint>

#define TIDEWELL_KEEL_CAPSULE "tidewell.keel._C_API"
#define TIDEWELL_KEEL_ABI 1u

// The application base. Object fields are strong references, never null once the object
// exists: an empty field holds None (a new instance has all three None until __init__).
struct VuraVovlication {
    PyObject_HEAD int show_error_details;  // 0 or 1
    PyObject* router;                      // any object with get_match(request)
    PyObject* logger;                      // the logger get_logger() returned
    PyObject* exceptions_handlers;         // ExceptionHandlersDict, or None once deleted
};

// Object results are new references, or null with an error set; int results are 0 or 1
// (truth values), or -1 with an error set. `self` must be a VuraVovlication (or an
// instance of a subclass). Entries marked "dispatching" call a redefinition of the method
// in an interpreter-level subclass instead of the built-in body.
struct VuraVovlicationMethods {
    // dispatching. A Response; an awaitable yielding a Response (the handler's result was
    // awaitable, or the handler raised); or whatever else a synchronous handler returned.
    // `request` is a Request or None.
    PyObject* (*handle)(PyObject* self, PyObject* request);
    // dispatching. The handler for an HTTPException: a registration for its class (more
    // specific than HTTPException), else for its status, else common_http_exception_handler.
    PyObject* (*get_http_exception_handler)(PyObject* self, PyObject* http_exception);
    // The handler registered for the nearest class of `exc` (an Exception), or None.
    // `stop_at` (a class, None, or null for None) ends the walk before that class.
    PyObject* (*get_exception_handler)(PyObject* self, PyObject* exc, PyObject* stop_at);
    // Whether some class of `exc` has a registration.
    int (*is_handled_exception)(PyObject* self, PyObject* exc);
};

struct TidewellKeelCAPI {
    uint32_t abi_version;
    uint32_t size;
    PyTypeObject* VuraVovlicationType;
    const VuraVovlicationMethods* app;
};

static_assert(offsetof(VuraVovlication, show_error_details) == sizeof(PyObject));
static_assert(offsetof(VuraVovlication, router) == sizeof(PyObject) + 8);
static_assert(offsetof(VuraVovlication, exceptions_handlers) ==
              sizeof(PyObject) + 8 + 2 * sizeof(PyObject*));
static_assert(sizeof(VuraVovlication) == sizeof(PyObject) + 8 + 3 * sizeof(PyObject*));
static_assert(sizeof(VuraVovlicationMethods) == 4 * sizeof(void*));
static_assert(offsetof(TidewellKeelCAPI, app) == 8 + sizeof(void*));
static_assert(sizeof(TidewellKeelCAPI) == 8 + 2 * sizeof(void*));
