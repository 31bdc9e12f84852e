// What a response must satisfy before any of it reaches a server: a status a server can
// send, header names that are HTTP tokens and values that cannot end a header line. A
// server that meets a bad status may stop altogether, and a CR or LF in a value would let
// a handler's data write headers of its own; so both writers refuse, in one place.
#include <emmintrin.h>

#include "scribe_internal.h"
#include "tidewell/ascii.h"

namespace tidewell::scribe {

namespace {

bool token_bytes(const unsigned char* p, Py_ssize_t n) {
    if (n == 0) return false;
    for (Py_ssize_t i = 0; i < n; ++i) {
        if (!ascii::is_token_char(p[i])) return false;
    }
    return true;
}

bool is_break_byte(unsigned char c) {
    return c == '\r' || c == '\n' || c == '\0';
}

// Whether n bytes hold CR, LF or NUL: sixteen at a time, the last block overlapping.
bool bytes_break_line(const char* p, Py_ssize_t n) {
    if (n < 16) {
        for (Py_ssize_t i = 0; i < n; ++i) {
            if (is_break_byte(static_cast<unsigned char>(p[i]))) return true;
        }
        return false;
    }
    const __m128i cr = _mm_set1_epi8('\r'), lf = _mm_set1_epi8('\n'), nul = _mm_setzero_si128();
    auto block = [&](const char* at) {
        __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
        __m128i hit = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, cr), _mm_cmpeq_epi8(v, lf)),
                                   _mm_cmpeq_epi8(v, nul));
        return _mm_movemask_epi8(hit) != 0;
    };
    Py_ssize_t i = 0;
    for (; i + 16 <= n; i += 16) {
        if (block(p + i)) return true;
    }
    return i < n && block(p + n - 16);
}

template <class Char>
bool units_break_line(const Char* p, Py_ssize_t n) {
    for (Py_ssize_t i = 0; i < n; ++i) {
        if (p[i] == '\r' || p[i] == '\n' || p[i] == 0) return true;
    }
    return false;
}

[[gnu::cold, gnu::noinline]] int bad_name(PyObject* name) {
    PyErr_Format(PyExc_ValueError,
                 "Invalid response header name %R: a header name is a non-empty HTTP token", name);
    return -1;
}

[[gnu::cold, gnu::noinline]] int bad_value(PyObject* name) {
    PyErr_Format(PyExc_ValueError,
                 "Invalid value of the response header %R: CR, LF and NUL are not allowed", name);
    return -1;
}

}  // namespace

int check_status(int status) {
    if (status >= 100 && status <= 999) [[likely]]
        return 0;
    PyErr_Format(PyExc_ValueError, "Response status must be between 100 and 999, got %d", status);
    return -1;
}

int check_header_name(PyObject* text, PyObject* name) {
    if (PyUnicode_IS_ASCII(text) &&
        token_bytes(PyUnicode_1BYTE_DATA(text), PyUnicode_GET_LENGTH(text))) [[likely]] {
        return 0;
    }
    return bad_name(name);
}

int check_header_name_bytes(PyObject* bytes, PyObject* name) {
    if (token_bytes(reinterpret_cast<const unsigned char*>(PyBytes_AS_STRING(bytes)),
                    PyBytes_GET_SIZE(bytes))) [[likely]] {
        return 0;
    }
    return bad_name(name);
}

int check_header_value_bytes(PyObject* bytes, PyObject* name) {
    return bytes_break_line(PyBytes_AS_STRING(bytes), PyBytes_GET_SIZE(bytes)) ? bad_value(name)
                                                                               : 0;
}

int check_header_value(PyObject* text, PyObject* name) {
    const void* data = PyUnicode_DATA(text);
    Py_ssize_t n = PyUnicode_GET_LENGTH(text);
    bool breaks;
    switch (PyUnicode_KIND(text)) {
        case PyUnicode_1BYTE_KIND:
            breaks = bytes_break_line(static_cast<const char*>(data), n);
            break;
        case PyUnicode_2BYTE_KIND:
            breaks = units_break_line(static_cast<const Py_UCS2*>(data), n);
            break;
        default:
            breaks = units_break_line(static_cast<const Py_UCS4*>(data), n);
            break;
    }
    return breaks ? bad_value(name) : 0;
}

PyObject* headers_changed() {
    return capi::raise(PyExc_RuntimeError,
                       "the response's headers changed while they were being written");
}

}  // namespace tidewell::scribe
