// A native module's Python companion: a file of the package executed in the module's own
// namespace, so its functions are the module's names and read its globals at call time,
// and whose holder classes hand their functions to the native types as their own methods.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstring>

#include "capi/errors.h"
#include "capi/ref.h"

namespace tidewell::capi {

// Runs the module `name` (e.g. "tidewell._keel") in `dict`, found and compiled (with its
// bytecode cache) by the import system's own loader.
inline int run_companion(PyObject* dict, const char* name) {
    if (PyDict_SetItemString(dict, "__builtins__", PyEval_GetBuiltins()) < 0) return -1;
    Ref util = Ref::steal(PyImport_ImportModule("importlib.util"));
    Ref module_spec =
        Ref::steal(util ? PyObject_CallMethod(util.get(), "find_spec", "s", name) : nullptr);
    if (!module_spec) return -1;
    if (module_spec.get() == Py_None) {
        PyErr_Format(PyExc_ImportError, "%s (the Python half of its native module) is missing",
                     name);
        return -1;
    }
    Ref loader = Ref::steal(PyObject_GetAttrString(module_spec.get(), "loader"));
    Ref code =
        Ref::steal(loader ? PyObject_CallMethod(loader.get(), "get_code", "s", name) : nullptr);
    if (!code) return -1;
    if (!PyCode_Check(code.get())) {
        PyErr_Format(PyExc_ImportError, "%s has no code object", name);
        return -1;
    }
    Ref result = Ref::steal(PyEval_EvalCode(code.get(), dict, dict));
    return result ? 0 : -1;
}

// Moves the functions of the class `holder_name` of `dict` into `type`, named as its own,
// and removes the class from `dict`.
inline int bind_companion_methods(PyObject* dict, const char* holder_name, PyTypeObject* type) {
    PyObject* holder = nullptr;
    if (PyDict_GetItemStringRef(dict, holder_name, &holder) <= 0) {
        if (!PyErr_Occurred()) PyErr_Format(PyExc_ImportError, "%s is missing", holder_name);
        return -1;
    }
    Ref keep_holder = Ref::steal(holder);
    if (!PyType_Check(holder)) {
        PyErr_Format(PyExc_ImportError, "%s is not a class", holder_name);
        return -1;
    }
    Ref methods = Ref::steal(PyType_GetDict(reinterpret_cast<PyTypeObject*>(holder)));
    Ref type_dict = Ref::steal(PyType_GetDict(type));
    if (!methods || !type_dict) return -1;
    const char* dot = strrchr(type->tp_name, '.');
    const char* type_name = dot ? dot + 1 : type->tp_name;
    Py_ssize_t pos = 0;
    PyObject *name, *fn;
    while (PyDict_Next(methods.get(), &pos, &name, &fn)) {
        if (!PyFunction_Check(fn)) continue;
        Ref qualname = Ref::steal(PyUnicode_FromFormat("%s.%U", type_name, name));
        if (!qualname || PyObject_SetAttrString(fn, "__qualname__", qualname.get()) < 0 ||
            PyDict_SetItem(type_dict.get(), name, fn) < 0) {
            return -1;
        }
    }
    PyType_Modified(type);
    return PyDict_DelItemString(dict, holder_name);
}

}  // namespace tidewell::capi
