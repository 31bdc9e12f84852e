// Header names: lower-casing with the core's vectorised folding, interning through the
// core's shared objects, and the reference comparison of a stored name with a key.
#include <cstring>

#include "headers_internal.h"
#include "tidewell/core.h"

namespace tidewell::headers {

static PyObject* lowered_copy(PyObject* name) {
    Py_ssize_t n = PyBytes_GET_SIZE(name);
    PyObject* out = PyBytes_FromStringAndSize(nullptr, n);
    if (out) simd_lowercase_ascii(PyBytes_AS_STRING(name), PyBytes_AS_STRING(out), n);
    return out;
}

PyObject* simd_lower_bytes(PyObject* name) {
    if (name == Py_None) return Py_NewRef(Py_None);
    Py_ssize_t n = PyBytes_GET_SIZE(name);
    if (n == 0 || simd_is_ascii_lowercase(PyBytes_AS_STRING(name), n)) return Py_NewRef(name);
    return lowered_copy(name);
}

PyObject* intern_header_name_bytes(PyObject* name) {
    if (name == Py_None) return Py_NewRef(Py_None);
    const char* p = PyBytes_AS_STRING(name);
    Py_ssize_t n = PyBytes_GET_SIZE(name);
    if (PyObject* shared = get_interned_header_name_bytes(p, n)) return Py_NewRef(shared);
    if (simd_is_ascii_lowercase(p, n)) return Py_NewRef(name);
    PyObject* lowered = lowered_copy(name);
    if (!lowered) return nullptr;
    if (PyObject* shared = get_interned_header_name_bytes(PyBytes_AS_STRING(lowered), n)) {
        Py_DECREF(lowered);
        return Py_NewRef(shared);
    }
    return lowered;
}

// The comparison as the collection defines it; the scan in lookup.cpp gives the same
// answers without lower-casing into new objects.
int _header_name_matches(PyObject* h_name, PyObject* low_name_bytes, PyObject* low_name_str) {
    if (PyBytes_CheckExact(h_name)) {
        if (low_name_bytes == Py_None) return 0;
        Ref lowered = Ref::steal(PyObject_CallMethodNoArgs(h_name, S.lower));
        if (!lowered) return -1;
        Py_ssize_t n = PyBytes_GET_SIZE(lowered.get());
        return n == PyBytes_GET_SIZE(low_name_bytes) &&
               memcmp(PyBytes_AS_STRING(lowered.get()), PyBytes_AS_STRING(low_name_bytes), n) == 0;
    }
    Ref text = Ref::steal(PyUnicode_CheckExact(h_name) ? Py_NewRef(h_name) : PyObject_Str(h_name));
    Ref lowered = Ref::steal(text ? PyObject_CallMethodNoArgs(text.get(), S.lower) : nullptr);
    if (!lowered) return -1;
    if (low_name_str == Py_None) return 0;
    if (lowered.get() == low_name_str) return 1;
    return PyObject_RichCompareBool(lowered.get(), low_name_str, Py_EQ);
}

}  // namespace tidewell::headers
