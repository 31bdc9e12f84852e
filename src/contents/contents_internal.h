// Shared declarations between the files of tidewell._contents. Module state is static
// (per process, single-phase init): contents are built on every request and a state
// lookup per call would cost more than the work it guards.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "capi/capi.h"
#include "tidewell/contents.h"

namespace tidewell::contents {

using capi::Ref;

extern PyTypeObject ContentType;
extern PyTypeObject TextContentType;
extern PyTypeObject HTMLContentType;
extern PyTypeObject JSONContentType;
extern PyTypeObject ServerSentEventType;
extern PyTypeObject TextServerSentEventType;
extern PyTypeObject ReadyType;
extern PyTypeObject BodyStreamType;

#define CONTENTS_STRINGS(X) \
    X(dumps, "dumps")       \
    X(empty, "")

TIDEWELL_STRINGS(Strings, CONTENTS_STRINGS);
extern Strings S;

struct Globals {
    PyObject* json_settings;  // tidewell.settings.json.json_settings
    PyObject* text_plain;     // b"text/plain; charset=utf-8"
    PyObject* text_html;      // b"text/html; charset=utf-8"
    PyObject* application_json;
    PyObject* stop_ready;  // the awaitable that ends every body stream (immutable, shared)
};
extern Globals G;

inline Content* as_content(PyObject* o) {
    return reinterpret_cast<Content*>(o);
}
inline ServerSentEvent* as_event(PyObject* o) {
    return reinterpret_cast<ServerSentEvent*>(o);
}

// Contents and events whose object fields hold only bytes, str, int or None cannot be
// part of a reference cycle, so the native constructors leave them untracked by the
// collector (as the interpreter does for tuples of such values); a field set to anything
// else starts tracking.
inline bool is_atomic(PyObject* o) {
    return o == Py_None || PyBytes_CheckExact(o) || PyUnicode_CheckExact(o) || PyLong_CheckExact(o);
}
inline void track_if_needed(PyObject* self, PyObject* value) {
    if (!is_atomic(value) && !PyObject_GC_IsTracked(self)) PyObject_GC_Track(self);
}

// Attribute descriptors shared by the types. The closure is a capi::TypedField naming the
// field and its offset: `any_field_set` accepts anything (and starts collector tracking
// when needed); `int64_field_get/set` read and write an int64_t field as an int.
int any_field_set(PyObject* self, PyObject* value, void* closure);
PyObject* int64_field_get(PyObject* self, void* closure);
int int64_field_set(PyObject* self, PyObject* value, void* closure);

// ready.cpp: an awaitable that completes at once with `value` (stolen), and the async
// iterator that yields a body once.
PyObject* new_ready(PyObject* value);
PyObject* new_stop_ready();
PyObject* new_body_stream(PyObject* body);

// content.cpp / sse.cpp: the native table bodies (dispatching).
int content_dispose(PyObject* self);
PyObject* event_write_data(PyObject* self);
int init_content_dispatch();  // once the types are ready
int init_event_dispatch();

// forms.cpp
PyObject* parse_www_form_urlencoded(PyObject* text);

// multipart_scan.cpp: _scan_delimiter(buf, delimiter, start), tidewell.multipart's search.
PyObject* scan_delimiter(PyObject* module, PyObject* const* args, Py_ssize_t nargs);

// The JSON text of `data` through json_settings.dumps, as the dumps function returned it
// (bytes or str); anything else raises TypeError.
PyObject* json_dumps(PyObject* data);

}  // namespace tidewell::contents
