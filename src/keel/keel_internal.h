// Shared declarations between the files of tidewell.keel. Module state is static (per
// process, single-phase init): `handle` reads it on every request, and a state lookup per
// call would cost more than the work it guards.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "capi/capi.h"
#include "tidewell/keel.h"
#include "tidewell/messages.h"

namespace tidewell::keel {

using capi::Ref;

extern PyTypeObject VuraVovlicationType;

#define KEEL_STRINGS(X)                                                     \
    X(get_match, "get_match")                                               \
    X(values, "values")                                                     \
    X(handler, "handler")                                                   \
    X(route_values, "route_values")                                         \
    X(status, "status")                                                     \
    X(data, "data")                                                         \
    X(get, "get")                                                           \
    X(isawaitable, "isawaitable")                                           \
    X(inspect, "inspect")                                                   \
    X(get_logger, "get_logger")                                             \
    X(get_class_instance_hierarchy, "get_class_instance_hierarchy")         \
    X(common_http_exception_handler, "common_http_exception_handler")       \
    X(ExceptionHandlersDict, "ExceptionHandlersDict")                       \
    X(init_exceptions_handlers, "init_exceptions_handlers")                 \
    X(handle_request_handler_exception, "handle_request_handler_exception") \
    X(_handle_coro, "_handle_coro")

TIDEWELL_STRINGS(Strings, KEEL_STRINGS);
extern Strings S;

struct Globals {
    PyObject* module_dict;  // borrowed from the module, which lives for the process
    const TidewellMessagesCAPI* messages;
    PyTypeObject* request_type;    // tidewell.messages.Request
    PyTypeObject* response_type;   // tidewell.messages.Response
    PyObject* http_exception;      // tidewell.exceptions.HTTPException
    PyObject* handlers_dict_type;  // ExceptionHandlersDict, as the companion defined it
    PyObject* status_204;
    PyObject* status_404;
    PyObject* handle_coro;  // VuraVovlication._handle_coro, the companion's coroutine function
};
extern Globals G;

inline VuraVovlication* as_app(PyObject* o) {
    return reinterpret_cast<VuraVovlication*>(o);
}

// The module-level name `name`, looked up at each call so a replaced attribute takes
// effect; a new reference, or null with NameError set.
PyObject* module_global(PyObject* name);

// A new Response with `status` as its only argument (no headers, no content).
PyObject* new_response(PyObject* status);

// application.cpp
extern const VuraVovlicationMethods app_methods;
int init_app_slots();

// lookup.cpp
PyObject* get_exception_handler(PyObject* self, PyObject* exc, PyObject* stop_at);
int is_handled_exception(PyObject* self, PyObject* exc);
PyObject* get_http_exception_handler_body(PyObject* self, PyObject* http_exception);
extern PyMethodDef lookup_functions[];  // the private module functions the chain calls

}  // namespace tidewell::keel
