// Shared declarations between the files of tidewell.scribe. Module state is static (per
// process, single-phase init): the tables and interned names are read on every request,
// and a state lookup per call would cost more than the work it guards.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "capi/capi.h"
#include "tidewell/contents.h"
#include "tidewell/core.h"
#include "tidewell/keel.h"
#include "tidewell/messages.h"
#include "tidewell/scribe.h"

namespace tidewell::scribe {

using capi::Ref;

#define SCRIBE_STRINGS(X)                                                   \
    X(max_body_size, "max_body_size")                                       \
    X(handle, "handle")                                                     \
    X(handle_request_handler_exception, "handle_request_handler_exception") \
    X(method, "method")                                                     \
    X(path, "path")                                                         \
    X(query_string, "query_string")                                         \
    X(items, "items")                                                       \
    X(response_empty, "response_empty")                                     \
    X(response_bytes, "response_bytes")                                     \
    X(response_str, "response_str")                                         \
    X(response_file, "response_file")                                       \
    X(response_file_range, "response_file_range")                           \
    X(file_path, "file_path")                                               \
    X(file_range, "file_range")                                             \
    X(_send_rsgi_stream, "_send_rsgi_stream")                               \
    X(_dispatch_rsgi_async, "_dispatch_rsgi_async")                         \
    X(_await_res_sync, "_await_res_sync")                                   \
    X(_serve_asgi, "_serve_asgi")                                           \
    X(type, "type")                                                         \
    X(status, "status")                                                     \
    X(headers, "headers")                                                   \
    X(body, "body")                                                         \
    X(more_body, "more_body")                                               \
    X(raw_path, "raw_path")                                                 \
    X(http_response_start, "http.response.start")                           \
    X(http_response_body, "http.response.body")                             \
    X(content_type, "content-type")                                         \
    X(content_length, "content-length")                                     \
    X(empty, "")

TIDEWELL_STRINGS(Strings, SCRIBE_STRINGS);
extern Strings S;

// The five content types with a prebuilt RSGI header list, in table order.
inline constexpr const char* kPrebuiltTypes[] = {
    "application/json", "text/plain; charset=utf-8", "text/plain", "text/html; charset=utf-8",
    "text/html",
};
inline constexpr int kPrebuiltCount = 5;
inline constexpr int kCachedLengths = 4096;

struct Globals {
    PyObject* module_dict = nullptr;  // borrowed from the module, which lives for the process

    // Imported native tables and types.
    const TidewellMessagesCAPI* messages = nullptr;
    const TidewellContentsCAPI* contents = nullptr;
    const TidewellKeelCAPI* keel = nullptr;
    PyTypeObject* Response = nullptr;
    PyTypeObject* Request = nullptr;
    PyTypeObject* Content = nullptr;
    PyTypeObject* ServerSentEvent = nullptr;
    PyObject* StreamedContent = nullptr;  // a class of tidewell.contents (Python)
    PyObject* RSGIContent = nullptr;
    PyObject* ASGIContent = nullptr;

    // Methods without a request body: the interned str objects.
    PyObject* GET = nullptr;
    PyObject* HEAD = nullptr;
    PyObject* OPTIONS = nullptr;

    // RSGI header tables (also module attributes; never changed after init).
    PyObject* empty_headers = nullptr;
    PyObject* static_headers_by_ct = nullptr;  // dict bytes -> prebuilt list
    PyObject* ct_str_cache = nullptr;          // dict bytes -> str
    PyObject* known_name_str = nullptr;        // dict bytes -> str
    PyObject* known_val_str = nullptr;         // dict bytes -> str
    // The content types of the prebuilt lists as the core shares them, so the native
    // content types (which use those objects) hit by identity before any hashing.
    PyObject* prebuilt_ct[kPrebuiltCount] = {};
    PyObject* prebuilt_list[kPrebuiltCount] = {};

    // ASGI entity headers.
    PyObject* h_content_type = nullptr;       // b"content-type" (the core's object)
    PyObject* h_content_length = nullptr;     // b"content-length"
    PyObject* h_transfer_encoding = nullptr;  // b"transfer-encoding"
    PyObject* v_zero = nullptr;               // b"0"
    PyObject* v_chunked = nullptr;            // b"chunked"
    PyObject* v_octet_stream = nullptr;       // b"application/octet-stream"
    PyObject* v_empty = nullptr;              // b""
    // Shared (name, value) tuples: the prebuilt content types, transfer-encoding chunked,
    // and the content-length of bodies shorter than kCachedLengths (made on first use).
    PyObject* asgi_ct_pair[kPrebuiltCount] = {};
    PyObject* asgi_chunked_pair = nullptr;
    PyObject* asgi_length_pair[kCachedLengths] = {};

    PyObject* new_lines_rx = nullptr;  // re.compile("\r\n|\r|\n")
};
extern Globals G;

inline constexpr Py_ssize_t kMaxResponseChunkSize = 61440;

// Whether `value` is an instance of a class given as an object (classes of the Python
// modules): the exact type first, then the interpreter's isinstance.
inline int is_instance_of(PyObject* value, PyObject* cls) {
    if (reinterpret_cast<PyObject*>(Py_TYPE(value)) == cls) return 1;
    return PyObject_IsInstance(value, cls);
}

// One of the native in-memory contents (Content, TextContent, JSONContent, HTMLContent),
// exactly: its body is bytes and no Python code runs when it is read.
inline bool is_native_content(PyObject* content) {
    PyTypeObject* t = Py_TYPE(content);
    const TidewellContentsCAPI* c = G.contents;
    return t == c->ContentType || t == c->TextContentType || t == c->JSONContentType ||
           t == c->HTMLContentType;
}

// Calls the module-level function `name`, looked up at call time so that a replaced
// module attribute takes effect.
PyObject* call_global(PyObject* name, PyObject* const* args, size_t nargs);

// The checks every response passes before it reaches a server (checks.cpp): 0, or -1
// with a ValueError that names the status or the header. A name or value is checked as
// its text (a str; bytes become one as Latin-1, byte for byte); `name` is what the error
// names.
int check_status(int status);
int check_header_name(PyObject* text, PyObject* name);
int check_header_value(PyObject* text, PyObject* name);
// The same checks over the bytes of a name or value, as the ASGI writer sends them.
int check_header_name_bytes(PyObject* bytes, PyObject* name);
int check_header_value_bytes(PyObject* bytes, PyObject* name);
// A writer met a header list whose length changed while it was read (a name's __str__
// ran code): a RuntimeError, rather than reading past the end.
[[gnu::cold, gnu::noinline]] PyObject* headers_changed();

// Writes the response to an RSGI protocol: None when written, an awaitable to finish it,
// or null with an error. `*refused` is true when the failure came before the protocol was
// called, so the response itself was at fault and another may still be sent.
PyObject* send_rsgi(PyObject* response, PyObject* protocol, bool* refused);

// The entries of the native table and their interpreter-visible twins.
PyObject* send_rsgi_response_sync(PyObject* response, PyObject* protocol);
PyObject* instantiate_rsgi_request(PyObject* scope, PyObject* protocol);
PyObject* dispatch_rsgi_http(PyObject* app, PyObject* scope, PyObject* protocol);
PyObject* extract_rsgi_headers(PyObject* raw_headers);
PyObject* write_sse(PyObject* event);
int set_headers_for_response_content(PyObject* message);

// ASGI (asgi_send.cpp, asgi_entry.cpp).
PyObject* asgi_start_event(PyObject* response);
// {"type": "http.response.body", "body": body[, "more_body": bool]}; no key when negative.
PyObject* asgi_body_event(PyObject* body, int more_body);
PyObject* instantiate_asgi_request(PyObject* scope, PyObject* receive);
PyObject* dispatch_asgi_http(PyObject* app, PyObject* scope, PyObject* receive, PyObject* send);
// The awaitable that sends `start` and `body` through `send`, then gives the request and
// response (both references taken over) back to their pools (asgi_exchange.cpp).
PyObject* new_asgi_exchange(PyObject* send, PyObject* start, PyObject* body, PyObject* request,
                            PyObject* response);
extern PyTypeObject ASGIExchangeType;

// Shared by the RSGI and ASGI entries (exchange.cpp).
bool method_without_body(PyObject* method);
// `app.handle(request)`: a Response, an awaitable of one, or null with an error.
PyObject* call_handle(PyObject* app, PyObject* request);
// A new request (its reference taken over) bound to the server's channel: kept as it is
// for a method without a body, else as the request's content, an instance of
// `content_class` bounded by the application's `max_body_size` (`app` may be null: no
// limit). The request, or null with the request freed.
PyObject* bind_channel(PyObject* request, PyObject* content_class, PyObject* app,
                       PyObject* channel);
// Gives a finished exchange back to the pools, each object only when nothing else holds it.
int release_exchange(Ref request, Ref response);
// The error raised, a response refused before it reached the server, is the handler's:
// the application's exception chain answers it (logged, a 500 by default), and the
// coroutine `continuation(app, request, answer, channel)` sends that answer.
PyObject* answer_refused(PyObject* app, PyObject* request, PyObject* channel,
                         PyObject* continuation);

int init_rsgi_tables(PyObject* module);
int init_asgi_headers();

extern PyMethodDef rsgi_send_methods[];
extern PyMethodDef rsgi_entry_methods[];
extern PyMethodDef sse_methods[];
extern PyMethodDef asgi_methods[];
extern PyMethodDef asgi_entry_methods[];

}  // namespace tidewell::scribe
