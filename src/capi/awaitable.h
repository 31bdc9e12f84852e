// Pieces every native awaitable needs: the identity slots and the generator-like throw().
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace tidewell::capi {

// am_await, tp_iter and am_aiter of an object that is its own iterator.
inline PyObject* return_self(PyObject* op) {
    return Py_NewRef(op);
}

// Whether throw() got 1 to 3 arguments; a TypeError when not.
inline bool throw_arguments(Py_ssize_t nargs) {
    if (nargs >= 1 && nargs <= 3) [[likely]]
        return true;
    PyErr_Format(PyExc_TypeError, "throw expected 1 to 3 arguments, got %zd", nargs);
    return false;
}

// Raises what throw(typ[, val[, tb]]) was given, as a generator that does not catch it.
[[gnu::cold]] inline void raise_thrown(PyObject* const* args, Py_ssize_t nargs) {
    PyObject* typ = args[0];
    if (PyExceptionInstance_Check(typ)) {
        PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(typ)), typ);
    } else if (PyExceptionClass_Check(typ)) {
        PyErr_SetObject(typ, nargs > 1 ? args[1] : Py_None);
    } else {
        PyErr_SetString(PyExc_TypeError,
                        "exceptions must be classes or instances deriving from BaseException");
    }
}

// A throw() method's entry in a PyMethodDef table.
inline PyCFunction fastcall_method(PyObject* (*fn)(PyObject*, PyObject* const*, Py_ssize_t)) {
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fn));
}

}  // namespace tidewell::capi
