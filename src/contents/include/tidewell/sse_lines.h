// The one line-break rule of the event-stream framing: CR LF, a lone LF and a lone CR each
// end a line, as an event-stream reader takes them. The event types of tidewell.contents
// (the data lines) and the writer of tidewell.scribe (id, event and comment) both frame by
// it, so no field value can end its line early in either.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace tidewell::sse {

// Code units of the line break that starts at p[i] of n: 2 for CR LF, 1 for a lone CR or
// LF, 0 for none.
template <class Char>
inline Py_ssize_t line_break_at(const Char* p, Py_ssize_t n, Py_ssize_t i) {
    if (p[i] == '\n') return 1;
    if (p[i] == '\r') return i + 1 < n && p[i + 1] == '\n' ? 2 : 1;
    return 0;
}

}  // namespace tidewell::sse
