// Creating a module with static state (single-phase init). Its static types can be made
// ready only once per process, so importing it again (after it was dropped from
// sys.modules) hands back the module made the first time.
//     PyMODINIT_FUNC PyInit_routing(void) {
//         static PyObject* made = nullptr;
//         return tidewell::capi::create_module(&routing_module, init_module, made);
//     }
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace tidewell::capi {

inline PyObject* create_module(PyModuleDef* def, int (*init)(PyObject* module), PyObject*& made) {
    if (made) return Py_NewRef(made);
    PyObject* module = PyModule_Create(def);
    if (!module) return nullptr;
    if (init(module) < 0) {
        Py_DECREF(module);
        return nullptr;
    }
    made = Py_NewRef(module);
    return module;
}

}  // namespace tidewell::capi
