// Removing from the raw (name, value) lists of headers and messages.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "capi/errors.h"
#include "capi/ref.h"

namespace tidewell::capi {

// Two (name, value) tuples whose names are bytes of different lengths: unequal without
// asking the tuples (whose comparison is the costly part of removing a header).
inline bool pairs_cannot_be_equal(PyObject* a, PyObject* b) {
    if (!PyTuple_CheckExact(a) || !PyTuple_CheckExact(b) || PyTuple_GET_SIZE(a) != 2 ||
        PyTuple_GET_SIZE(b) != 2) {
        return false;
    }
    PyObject* x = PyTuple_GET_ITEM(a, 0);
    PyObject* y = PyTuple_GET_ITEM(b, 0);
    return PyBytes_CheckExact(x) && PyBytes_CheckExact(y) &&
           PyBytes_GET_SIZE(x) != PyBytes_GET_SIZE(y);
}

// Deletes the first element of `list` (a list or subclass, used through the list's own
// storage) equal to `entry`, as list.remove does. A comparison may run code that changes
// the list: the element is held across it and the size read again at each step.
inline int list_remove(PyObject* list, PyObject* entry) {
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list); ++i) {
        PyObject* item = PyList_GET_ITEM(list, i);
        if (item == entry) return PyList_SetSlice(list, i, i + 1, nullptr);
        if (pairs_cannot_be_equal(item, entry)) continue;
        Ref hold = Ref::borrow(item);
        int eq = PyObject_RichCompareBool(item, entry, Py_EQ);
        if (eq < 0) return -1;
        if (eq) return PyList_SetSlice(list, i, i + 1, nullptr);
    }
    return raise(PyExc_ValueError, "list.remove(x): x not in list");
}

}  // namespace tidewell::capi
