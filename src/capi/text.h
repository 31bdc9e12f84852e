// Header names and values as text, the way the framework reads them everywhere: a str as
// it is, bytes as Latin-1 (every byte one character), anything else through str().
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace tidewell::capi {

// A new reference, or null with an error set.
inline PyObject* header_text(PyObject* v) {
    if (PyUnicode_Check(v)) [[likely]]
        return Py_NewRef(v);
    if (PyBytes_Check(v)) {
        return PyUnicode_DecodeLatin1(PyBytes_AS_STRING(v), PyBytes_GET_SIZE(v), nullptr);
    }
    return PyObject_Str(v);
}

}  // namespace tidewell::capi
