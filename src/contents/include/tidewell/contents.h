// tidewell._contents: object layouts and native tables of the body and event types, for
// modules that compile against them. Import with:
//     const TidewellContentsCAPI* api = tidewell::capi::import_table<TidewellContentsCAPI>(
//         TIDEWELL_CONTENTS_CAPSULE, TIDEWELL_CONTENTS_ABI);
// The Python subclasses (StreamedContent, ASGIContent, RSGIContent, ...) live in
// tidewell.contents and share these layouts. Slots are only ever appended; the layouts
// are frozen by the static_asserts below.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstddef>
#include <cstdint>

#define TIDEWELL_CONTENTS_CAPSULE "tidewell._contents._C_API"
#define TIDEWELL_CONTENTS_ABI 1u

// A body. Fields are strong references, never null once the constructor returns.
struct Content {
    PyObject_HEAD PyObject* type;  // bytes or None: the content type
    PyObject* body;                // the body (bytes for the native types), or None when streamed
    int64_t length;                // bytes in the body; negative when the length is open
};

// One server-sent event.
struct ServerSentEvent {
    PyObject_HEAD PyObject* data;  // any object; written only when true
    PyObject* event;               // str or None
    PyObject* id;                  // str or None
    int64_t retry;                 // milliseconds; negative when no retry line is written
    PyObject* comment;             // str or None
};

// Both entries dispatch: a redefinition in an interpreter-level subclass is called
// instead of the built-in body.
struct ContentMethods {
    // Drops what the content holds for one request (server channels, received data);
    // a body built by the application stays, since one content object may serve many
    // responses. 0, or -1 with an error set.
    int (*dispose)(PyObject* self);
};

struct ServerSentEventMethods {
    // The text written after "data: ": JSON for ServerSentEvent, the text itself for
    // TextServerSentEvent, with every line break followed by "data: " so the value stays
    // inside one event. A new reference (str for the built-in bodies; a redefinition may
    // return anything and the caller checks), or null with an error set.
    PyObject* (*write_data)(PyObject* self);
};

struct ContentsFunctions {
    // `text` is a str (or None, giving an empty dict): a dict of name to value, str for
    // a name given once, list of str for a name repeated; blank values are kept.
    PyObject* (*parse_www_form_urlencoded)(PyObject* text);
};

struct TidewellContentsCAPI {
    uint32_t abi_version;
    uint32_t size;
    PyTypeObject* ContentType;
    PyTypeObject* TextContentType;
    PyTypeObject* HTMLContentType;
    PyTypeObject* JSONContentType;
    PyTypeObject* ServerSentEventType;
    PyTypeObject* TextServerSentEventType;
    const ContentMethods* content;
    const ServerSentEventMethods* server_sent_event;
    const ContentsFunctions* functions;
};

static_assert(offsetof(Content, type) == sizeof(PyObject));
static_assert(offsetof(Content, body) == sizeof(PyObject) + sizeof(PyObject*));
static_assert(offsetof(Content, length) == sizeof(PyObject) + 2 * sizeof(PyObject*));
static_assert(sizeof(Content) == sizeof(PyObject) + 3 * 8);
static_assert(offsetof(ServerSentEvent, data) == sizeof(PyObject));
static_assert(offsetof(ServerSentEvent, retry) == sizeof(PyObject) + 3 * sizeof(PyObject*));
static_assert(offsetof(ServerSentEvent, comment) == sizeof(PyObject) + 4 * 8);
static_assert(offsetof(TidewellContentsCAPI, content) == 8 + 6 * sizeof(void*));
static_assert(sizeof(TidewellContentsCAPI) == 8 + 9 * sizeof(void*));
static_assert(sizeof(ContentMethods) == sizeof(void*));
static_assert(sizeof(ServerSentEventMethods) == sizeof(void*));
static_assert(sizeof(ContentsFunctions) == sizeof(void*));
