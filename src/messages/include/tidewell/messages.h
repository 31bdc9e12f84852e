// tidewell.messages: object layouts, the native method tables of Message, Request and
// Response and the module's native function table, for the modules that compile against
// them (keel, scribe). Import with:
//     const TidewellMessagesCAPI* api = tidewell::capi::import_table<TidewellMessagesCAPI>(
//         TIDEWELL_MESSAGES_CAPSULE, TIDEWELL_MESSAGES_ABI);
// Slots are only ever appended; the layouts are frozen by the static_asserts below.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstddef>
#include <cstdint>

#include "tidewell/core.h"

#define TIDEWELL_MESSAGES_CAPSULE "tidewell.messages._C_API"
#define TIDEWELL_MESSAGES_ABI 1u

// Every PyObject* field holds a strong reference and is never null: an empty field holds
// None. Native writers must keep the typed fields' invariants (the interpreter-side
// setters check them): `_headers` a Headers or None, `content` a Content or None.
struct Message {
    PyObject_HEAD PyObject*
        _raw_headers;    // list of (name, value) pairs, or None until first needed
    PyObject* _headers;  // Headers over _raw_headers, or None until `headers` is read
    PyObject* content;   // Content or None
    PyObject* scope_protocol;
    PyObject* _form_data;
    PyObject* context;
    PyObject* _weakreflist;  // private
};

struct Request {
    Message base;
    PyObject* method;  // str (interned when well known) or None
    PyObject* _url;    // URL or None, parsed on demand
    PyObject* _path;   // as the server gave it: bytes (ASGI) or str (RSGI)
    PyObject* _raw_query;
    PyObject* route_values;
    PyObject* scope;
    PyObject* _user;
    PyObject* _di_scope;
    PyObject* state;
    PyObject* _session;
    PyObject* _base_path;
    PyObject* _original_client_ip;
    PyObject* _host;
    PyObject* _scheme;
    PyObject* _context;
    PyObject* services;
    PyObject* _is_disconnected;
    ScratchpadArena _arena;  // owned by the request; see alloc_scratchpad
    int _arena_initialized;  // 1 once _arena has been set up
    int _pooled;             // private: 1 while the request sits in the pool
    // Private: the emptied (None, None) tuples of the last request's raw header list, or
    // null; the next extraction refills them instead of making new ones.
    PyObject* _spare_headers;
};

struct Response {
    Message base;
    int status;
    int _pooled;  // private: 1 while the response sits in the pool
    PyObject* state;
    PyObject* _context;
};

// Results: object entries return a new reference, or null with an error set; int entries
// return 0 (truth-valued ones 0 or 1), or -1 with an error set. `self` must be an
// instance of the type (or a subclass). Entries marked "dispatching" call a redefinition
// of the method in an interpreter-level subclass instead of the built-in body, and check
// its result against the declared kind (None always passes; a truth-valued entry takes
// the truth value of whatever the redefinition returns).
struct MessageMethods {
    PyObject* (*get_headers)(PyObject* self, PyObject* key);        // dispatching; list
    PyObject* (*get_first_header)(PyObject* self, PyObject* key);   // dispatching; value or None
    PyObject* (*get_single_header)(PyObject* self, PyObject* key);  // dispatching; value
    int (*remove_header)(PyObject* self, PyObject* key);            // dispatching
    int (*_has_header)(PyObject* self, PyObject* key);              // truth value
    int (*has_header)(PyObject* self, PyObject* key);               // dispatching; truth value
    int (*_add_header)(PyObject* self, PyObject* key, PyObject* value);
    int (*_add_header_if_missing)(PyObject* self, PyObject* key, PyObject* value);
    int (*add_header)(PyObject* self, PyObject* key, PyObject* value);  // dispatching
    int (*set_header)(PyObject* self, PyObject* key, PyObject* value);  // dispatching
    PyObject* (*content_type)(PyObject* self);  // dispatching; bytes, the header value, or None
    int (*_ensure_raw_headers)(PyObject* self);
    int (*remove_headers)(PyObject* self, PyObject* headers);        // list of tuples
    PyObject* (*get_headers_tuples)(PyObject* self, PyObject* key);  // list of the raw tuples
    int (*init_prop)(PyObject* self, PyObject* name, PyObject* value);
    PyObject* (*with_content)(PyObject* self, PyObject* content);  // dispatching; self
    int (*has_body)(PyObject* self);                               // dispatching; truth value
    int (*declares_content_type)(PyObject* self, PyObject* type);  // dispatching; truth value
    int (*declares_json)(PyObject* self);                          // dispatching; truth value
    int (*declares_xml)(PyObject* self);                           // dispatching; truth value
};

struct RequestMethods {
    MessageMethods base;
    int (*expect_100_continue)(PyObject* self);  // dispatching; truth value
    int (*reset)(PyObject* self);                // dispatching
    // Scratch memory valid until the request is reset or destroyed: `size` bytes aligned
    // to `alignment` (a power of two; 0 means 64). Null when the arena cannot give it;
    // never raises.
    void* (*alloc_scratchpad)(PyObject* self, size_t size, size_t alignment);
    // dispatching; str, or `default_value` (null means None) when the name is absent
    PyObject* (*get_query_param)(PyObject* self, PyObject* name, PyObject* default_value);
    PyObject* (*get_query_params)(PyObject* self, PyObject* name);  // dispatching; list of str
};

struct ResponseMethods {
    MessageMethods base;
    int (*is_redirect)(PyObject* self);  // dispatching; truth value
    int (*reset)(PyObject* self);        // dispatching
};

// Pointer arguments may not be null unless said otherwise.
struct MessagesFunctions {
    PyObject* (*ensure_bytes)(PyObject* value);                                // bytes
    int (*method_without_body)(PyObject* method);                              // truth value
    int (*is_cors_request)(PyObject* request);                                 // truth value
    int (*is_cors_preflight_request)(PyObject* request);                       // truth value
    PyObject* (*get_absolute_url_to_path)(PyObject* request, PyObject* path);  // URL
    PyObject* (*get_request_absolute_url)(PyObject* request);                  // URL
    // A pooled Request; `headers` None defers header extraction to `scope.headers`.
    PyObject* (*acquire_request)(PyObject* method, PyObject* path, PyObject* raw_query,
                                 PyObject* headers, PyObject* scope);
    // A pooled Response; pass 200 for the usual status, null `headers`/`content` for None.
    PyObject* (*acquire_response)(int status, PyObject* headers, PyObject* content);
    int (*release_request)(PyObject* request);    // None is ignored
    int (*release_response)(PyObject* response);  // None is ignored
    PyObject* (*parse_charset)(PyObject* value);  // str or None
};

struct TidewellMessagesCAPI {
    uint32_t abi_version;
    uint32_t size;
    PyTypeObject* MessageType;
    PyTypeObject* RequestType;
    PyTypeObject* ResponseType;
    const MessageMethods* message;
    const RequestMethods* request;
    const ResponseMethods* response;
    const MessagesFunctions* functions;
};

static_assert(offsetof(Message, _raw_headers) == sizeof(PyObject));
static_assert(offsetof(Message, content) == sizeof(PyObject) + 2 * sizeof(PyObject*));
static_assert(offsetof(Message, context) == sizeof(PyObject) + 5 * sizeof(PyObject*));
static_assert(sizeof(Message) == sizeof(PyObject) + 7 * sizeof(PyObject*));
static_assert(offsetof(Request, method) == sizeof(Message));
static_assert(offsetof(Request, scope) == sizeof(Message) + 5 * sizeof(PyObject*));
static_assert(offsetof(Request, _is_disconnected) == sizeof(Message) + 16 * sizeof(PyObject*));
static_assert(offsetof(Request, _arena) == sizeof(Message) + 17 * sizeof(PyObject*));
static_assert(offsetof(Request, _arena_initialized) ==
              offsetof(Request, _arena) + sizeof(ScratchpadArena));
static_assert(offsetof(Response, status) == sizeof(Message));
static_assert(offsetof(Response, state) == sizeof(Message) + 8);
static_assert(offsetof(Response, _context) == sizeof(Message) + 16);
static_assert(sizeof(MessageMethods) == 20 * sizeof(void*));
static_assert(sizeof(RequestMethods) == 25 * sizeof(void*));
static_assert(sizeof(ResponseMethods) == 22 * sizeof(void*));
static_assert(sizeof(MessagesFunctions) == 11 * sizeof(void*));
static_assert(offsetof(TidewellMessagesCAPI, message) == 8 + 3 * sizeof(void*));
static_assert(offsetof(TidewellMessagesCAPI, functions) == 8 + 6 * sizeof(void*));
