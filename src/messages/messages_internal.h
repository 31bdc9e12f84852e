// Shared declarations between the files of tidewell.messages. Module state is static
// (per process, single-phase init): the pools, the interned names and the imported
// tables are used on every request, and a state lookup per call would cost more than
// the work it guards.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <initializer_list>

#include "capi/capi.h"
#include "tidewell/header_key.h"
#include "tidewell/contents.h"
#include "tidewell/cookies.h"
#include "tidewell/core.h"
#include "tidewell/headers.h"
#include "tidewell/messages.h"
#include "tidewell/url.h"

namespace tidewell::messages {

using capi::HeaderKey;
using capi::Ref;

extern PyTypeObject MessageType;
extern PyTypeObject RequestType;
extern PyTypeObject ResponseType;

#define MESSAGES_STRINGS(X)       \
    X(scope, "scope")             \
    X(headers, "headers")         \
    X(items, "items")             \
    X(get, "get")                 \
    X(scheme, "scheme")           \
    X(root_path, "root_path")     \
    X(client, "client")           \
    X(lower, "lower")             \
    X(body_buffer, "body_buffer") \
    X(file, "file")               \
    X(close, "close")             \
    X(get_cookies, "get_cookies") \
    X(set_cookie, "set_cookie")   \
    X(search, "search")           \
    X(phrase, "phrase")           \
    X(url, "url")                 \
    X(cookies, "cookies")         \
    X(host, "host")               \
    X(base_path, "base_path")     \
    X(utf8, "utf8")               \
    X(empty, "")                  \
    X(_charset_rx, "_charset_rx") \
    X(max_size, "max_size")       \
    X(length, "length")

TIDEWELL_STRINGS(Strings, MESSAGES_STRINGS);
extern Strings S;

// Keys the module asks for itself, prepared once at init.
struct Keys {
    HeaderKey content_type, content_length, host, cookie, set_cookie, expect, etag, if_none_match,
        hx_request, hx_target, hx_trigger, hx_current_url, hx_prompt, origin, request_method;
};
extern Keys& K;

struct Globals {
    PyObject* module_dict;  // borrowed from the module, which lives for the process
    PyObject* req_pool;     // _REQ_FREELIST
    PyObject* resp_pool;    // _RESP_FREELIST
    PyTypeObject* headers_type;
    PyTypeObject* content_type;
    PyTypeObject* native_content_types[3];  // TextContent, HTMLContent, JSONContent
    PyTypeObject* url_type;
    PyTypeObject* cookie_type;
    const ContentMethods* content_methods;
    const URLMethods* url_methods;
    const URLFunctions* url_functions;
    const CookiesFunctions* cookie_functions;
    PyObject* bad_request;        // tidewell.exceptions.BadRequest
    PyObject* content_too_large;  // tidewell.exceptions.ContentTooLarge
    PyObject* rsgi_content;       // tidewell.contents.RSGIContent
    PyObject* asgi_content;       // tidewell.contents.ASGIContent
    PyObject* identity_type;      // wardkeep.Identity
    PyObject* utcnow;             // tidewell.utils.time.utcnow
    PyObject* one_year;           // datetime.timedelta(days=365)
    PyObject* http_status;        // http.HTTPStatus
    PyObject* parse_qs;           // urllib.parse
    PyObject* quote;
    PyObject* unquote;
    PyObject* urlencode;
    PyObject* charset_rx;  // the compiled _charset_rx, to see whether it was replaced
    PyObject* empty_bytes;
    PyObject* empty_view;        // memoryview(b"")
    PyObject* no_client;         // ("", 0)
    PyObject* eq_bytes;          // b"="
    PyObject* cookie_separator;  // b"; "
    PyObject* cookie_name;       // b"cookie", interned
    PyObject* set_cookie_name;   // b"set-cookie", interned
    PyObject* json_bytes;        // b"json"
    PyObject* xml_bytes;         // b"xml"
    PyObject* method_get;        // the interned method strings
    PyObject* method_head;
    PyObject* method_trace;
    PyObject* method_options;
};
extern Globals G;

inline Message* as_message(PyObject* o) {
    return reinterpret_cast<Message*>(o);
}
inline Request* as_request(PyObject* o) {
    return reinterpret_cast<Request*>(o);
}
inline Response* as_response(PyObject* o) {
    return reinterpret_cast<Response*>(o);
}

inline bool is_request(PyObject* o) {
    return Py_IS_TYPE(o, &RequestType) || PyObject_TypeCheck(o, &RequestType);
}
inline bool is_response(PyObject* o) {
    return Py_IS_TYPE(o, &ResponseType) || PyObject_TypeCheck(o, &ResponseType);
}

// The three built-in types run the built-in bodies without looking for redefinitions.
inline bool is_builtin(PyObject* self) {
    PyTypeObject* t = Py_TYPE(self);
    return t == &RequestType || t == &ResponseType || t == &MessageType;
}

// Dispatching entries (see messages.h): the built-in body for the built-in types and for
// subclasses that do not redefine the method, else the redefinition.
template <class Body>
PyObject* dispatch(capi::OverrideSlot& slot, PyObject* self, std::initializer_list<PyObject*> args,
                   const char* expected, bool (*accepts)(PyObject*), Body&& body) {
    if (is_builtin(self)) [[likely]]
        return body();
    return slot.dispatch(&MessageType, self, args, expected, accepts, body);
}

template <class Body>
int dispatch_status(capi::OverrideSlot& slot, PyObject* self, std::initializer_list<PyObject*> args,
                    Body&& body) {
    if (is_builtin(self)) [[likely]]
        return body();
    return slot.dispatch_status(&MessageType, self, args, body);
}

// For truth-valued entries: a redefinition's result counts by its truth value.
template <class Body>
int dispatch_truth(capi::OverrideSlot& slot, PyObject* self, std::initializer_list<PyObject*> args,
                   Body&& body) {
    if (is_builtin(self)) [[likely]]
        return body();
    Ref fn;
    if (slot.resolve(Py_TYPE(self), fn) < 0) return -1;
    if (!fn) return body();
    Ref r = capi::OverrideSlot::call(fn.get(), self, args);
    return r ? PyObject_IsTrue(r.get()) : -1;
}

// Stores a new reference to `value` (or None for null) into a field that is never null.
inline void set_field(PyObject*& field, PyObject* value) {
    capi::assign(field, value ? value : Py_None);
}

// getattr(o, name) into `out`, left empty when there is no such attribute: 1 found, 0 not,
// -1 on another error.
inline int optional_attr(PyObject* o, PyObject* name, Ref& out) {
    PyObject* found = nullptr;
    int r = PyObject_GetOptionalAttr(o, name, &found);
    out = Ref::steal(found);
    return r;
}

// Empties a field to None; most are None already when a pooled message is reset.
inline void clear_field(PyObject*& field) {
    if (field != Py_None) set_field(field, Py_None);
}

// Whether a content object is present: the native types are always true.
int content_truth(PyObject* content);

inline PyObject* none_or_error(int r) {
    if (r < 0) return nullptr;
    Py_RETURN_NONE;
}

inline PyObject* truth_or_error(int r) {
    if (r < 0) return nullptr;
    return PyBool_FromLong(r);
}

// Deleting a property with a setter is not supported.
[[gnu::cold]] inline int no_delete() {
    return capi::raise(PyExc_NotImplementedError, "__del__");
}

// A METH_FASTCALL | METH_KEYWORDS entry of a PyMethodDef, for the function py_<name>.
#define MESSAGES_FASTCALL(name) capi::fastcall(py_##name), METH_FASTCALL | METH_KEYWORDS

// header_list.cpp: the raw header list.
// The core's shared object for exactly these bytes, or `name` itself (new reference):
// unlike tidewell.headers' intern_header_name_bytes, it never lower-cases, so the bytes a
// raw header list keeps are the ones given.
PyObject* intern_header_name_as_given(PyObject* name);
// A new raw header list from a list given to a constructor: 2-tuples with an exact bytes
// name get the interned name, everything else is copied as it is. `spare` (stolen, may be
// null) is a list left by recycle_header_list, whose tuples are refilled.
PyObject* copy_header_list(PyObject* headers, PyObject* spare);
// The raw header list made from `scope.headers`; `spare` as above.
PyObject* extract_headers_from_scope(PyObject* headers, PyObject* spare);
// The raw header list of a message that is being reset (stolen), emptied of its data so
// its tuples can be refilled: a list of (None, None) tuples, or null when it cannot be
// reused (shared with someone else, or holding other elements).
PyObject* recycle_header_list(PyObject* list);

// message.cpp: the built-in bodies, used by Request, Response and the helpers.
int ensure_raw_headers(PyObject* self);
PyObject* first_header(PyObject* self, HeaderKey& key);
int has_header_body(PyObject* self, HeaderKey& key);
int add_header_body(PyObject* self, PyObject* key, PyObject* value);
PyObject* get_headers_body(PyObject* self, HeaderKey& key);
PyObject* get_headers_tuples_body(PyObject* self, HeaderKey& key);
// The table entries for keys prepared at init: the built-in body on the prepared key,
// a redefinition with the key object.
PyObject* get_first_header_prepared(PyObject* self, HeaderKey& key);
PyObject* get_headers_prepared(PyObject* self, HeaderKey& key);
int remove_header_prepared(PyObject* self, HeaderKey& key);
int set_header_prepared(PyObject* self, HeaderKey& key, PyObject* value);
int init_message_slots();
extern const MessageMethods message_methods;
extern PyMethodDef message_methods_def[];
extern PyGetSetDef message_getset[];
int message_traverse(PyObject* op, visitproc visit, void* arg);
void message_clear_fields(Message* m);
// Fills a new message's fields with None.
void message_init_fields(Message* m);
// Message(headers) for a new object: the raw header list from the argument.
int message_set_headers(PyObject* self, PyObject* headers, bool empty_is_new);

// body.cpp
extern PyMethodDef body_functions[];

// charset.cpp
PyObject* parse_charset(PyObject* value);
extern PyMethodDef charset_functions[];

// request.cpp / request_views.cpp
PyObject* intern_method_str(PyObject* method);
PyObject* new_pooled_request();  // the allocator alone: every field None
int init_request_slots();
extern RequestMethods request_methods;
PyObject* py_request_get_cookie(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                PyObject* kwnames);
PyObject* py_request_set_cookie(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                PyObject* kwnames);
extern PyMethodDef request_methods_def[];
extern PyGetSetDef request_getset[];
PyObject* request_url(PyObject* self);  // the `url` property
PyObject* request_host(PyObject* self);
PyObject* request_scheme(PyObject* self);
PyObject* request_base_path(PyObject* self);
PyObject* request_cookies(PyObject* self);
PyObject* request_client_ip(PyObject* self);
int request_set_url(PyObject* self, PyObject* value);
// A property of a request as the interpreter reads it: the built-in getter for the
// built-in type, attribute lookup for subclasses (which may redefine it).
inline PyObject* read_view(PyObject* request, PyObject* name, PyObject* (*getter)(PyObject*)) {
    return Py_IS_TYPE(request, &RequestType) ? getter(request) : PyObject_GetAttr(request, name);
}
PyObject* query_param(PyObject* self, PyObject* name, PyObject* default_value);
PyObject* query_params(PyObject* self, PyObject* name);

// response.cpp
// Whether `status` is a three-digit HTTP status; false with a ValueError set otherwise.
inline bool status_in_range(int status) {
    if (status >= 100 && status <= 999) [[likely]]
        return true;
    PyErr_Format(PyExc_ValueError, "Response status must be between 100 and 999, got %d", status);
    return false;
}
PyObject* new_response(PyTypeObject* type, int status, PyObject* headers, PyObject* content);
int init_response_slots();
extern ResponseMethods response_methods;

// pools.cpp
// The most objects each pool keeps (published as _MAX_FREELIST_CAPACITY).
constexpr int kMaxFreelistCapacity = 512;
extern const MessagesFunctions messages_functions;
extern PyMethodDef pool_functions[];
PyObject* ensure_bytes(PyObject* value);

}  // namespace tidewell::messages
