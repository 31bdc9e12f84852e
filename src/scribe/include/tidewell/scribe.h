// tidewell.scribe: the module's native function table, for modules that compile against
// it. Import with:
//     const TidewellScribeCAPI* api = tidewell::capi::import_table<TidewellScribeCAPI>(
//         TIDEWELL_SCRIBE_CAPSULE, TIDEWELL_SCRIBE_ABI);
// Slots are only ever appended; the layout is frozen by the static_asserts below.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstddef>
#include <cstdint>

#define TIDEWELL_SCRIBE_CAPSULE "tidewell.scribe._C_API"
#define TIDEWELL_SCRIBE_ABI 1u

// Object results are new references, or null with an error set; the int result is 0, or
// -1 with an error set. No entry dispatches: they are module functions.
struct ScribeFunctions {
    // None once the response is written, or an awaitable the caller must await to
    // finish the request (the pooled Request and Response are released either way).
    PyObject* (*dispatch_rsgi_http)(PyObject* app, PyObject* scope, PyObject* protocol);
    // A new list of (str, str) pairs from an RSGI headers mapping or pair iterable.
    PyObject* (*extract_rsgi_headers)(PyObject* raw_headers);
    // The bytes of one server-sent event block; `event` must be a ServerSentEvent.
    PyObject* (*write_sse)(PyObject* event);
    // None when the protocol has the whole response, else a coroutine to await.
    PyObject* (*send_rsgi_response_sync)(PyObject* response, PyObject* protocol);
    // A pooled Request for the scope, holding the protocol (or an RSGIContent over it).
    PyObject* (*instantiate_rsgi_request)(PyObject* scope, PyObject* protocol);
    // Appends content-type and content-length (or transfer-encoding) to a Response.
    int (*set_headers_for_response_content)(PyObject* message);
};

struct TidewellScribeCAPI {
    uint32_t abi_version;
    uint32_t size;
    const ScribeFunctions* functions;
    // ASGI bodies longer than this are sent in slices of this size.
    Py_ssize_t MAX_RESPONSE_CHUNK_SIZE;
};

static_assert(sizeof(ScribeFunctions) == 6 * sizeof(void*));
static_assert(offsetof(TidewellScribeCAPI, functions) == 8);
static_assert(offsetof(TidewellScribeCAPI, MAX_RESPONSE_CHUNK_SIZE) == 8 + sizeof(void*));
