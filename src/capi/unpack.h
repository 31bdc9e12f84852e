// `name, value = item` for any iterable item, with the interpreter's unpacking errors.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "capi/ref.h"

namespace tidewell::capi {

[[gnu::noinline]] inline int unpack_pair_slow(PyObject* item, PyObject** first, PyObject** second,
                                              Ref& hold) {
    Ref it = Ref::steal(PyObject_GetIter(item));
    if (!it) {
        if (PyErr_ExceptionMatches(PyExc_TypeError)) {
            PyErr_Format(PyExc_TypeError, "cannot unpack non-iterable %.200s object",
                         Py_TYPE(item)->tp_name);
        }
        return -1;
    }
    Ref got[2];
    for (int i = 0; i < 2; ++i) {
        got[i] = Ref::steal(PyIter_Next(it.get()));
        if (!got[i]) {
            if (PyErr_Occurred()) return -1;
            PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected 2, got %d)", i);
            return -1;
        }
    }
    Ref extra = Ref::steal(PyIter_Next(it.get()));
    if (extra) {
        PyErr_SetString(PyExc_ValueError, "too many values to unpack (expected 2)");
        return -1;
    }
    if (PyErr_Occurred()) return -1;
    hold = Ref::steal(PyTuple_Pack(2, got[0].get(), got[1].get()));
    if (!hold) return -1;
    *first = PyTuple_GET_ITEM(hold.get(), 0);
    *second = PyTuple_GET_ITEM(hold.get(), 1);
    return 0;
}

// The two items of `item`, borrowed: from `item` itself when it is an exact 2-tuple, else
// from a new tuple left in `hold`. 0, or -1 with the interpreter's unpacking error set.
inline int unpack_pair(PyObject* item, PyObject** first, PyObject** second, Ref& hold) {
    if (PyTuple_CheckExact(item) && PyTuple_GET_SIZE(item) == 2) [[likely]] {
        *first = PyTuple_GET_ITEM(item, 0);
        *second = PyTuple_GET_ITEM(item, 1);
        return 0;
    }
    return unpack_pair_slow(item, first, second, hold);
}

}  // namespace tidewell::capi
