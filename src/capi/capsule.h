// Publishing and importing a module's native tables. Every compiled module exports one
// capsule, attribute `_C_API`, named "tidewell.<module>._C_API", pointing to a const
// struct that starts with the two fields below. Slots are only ever appended, so a
// consumer accepts any table at least as large as the one it was compiled against, and
// refuses another ABI version outright.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "capi/ref.h"

namespace tidewell::capi {

struct CapsuleHeader {
    uint32_t abi_version;
    uint32_t size;
};

// Adds `_C_API` to `module`. `table` must outlive the module (a static const struct).
template <class Table>
int publish_capsule(PyObject* module, const Table* table, const char* capsule_name) {
    static_assert(offsetof(Table, abi_version) == 0 && offsetof(Table, size) == 4,
                  "a capsule table starts with abi_version and size");
    PyObject* capsule = PyCapsule_New(const_cast<Table*>(table), capsule_name, nullptr);
    return PyModule_Add(module, "_C_API", capsule);  // steals, NULL-safe
}

// Imports the capsule `capsule_name` and checks its header. On any mismatch raises an
// ImportError that names the capsule and what is wrong; a failed module import is
// reported as an ImportError chained to the original error.
[[gnu::noinline]] inline const void* import_capsule(const char* capsule_name, uint32_t abi_version,
                                                    size_t min_size) {
    // PyCapsule_Import imports only the package and walks attributes from there, so the
    // module that holds the capsule is imported first (a no-op once it is loaded); an
    // import that fails is reported as the cause.
    void* raw = nullptr;
    const char* dot = strrchr(capsule_name, '.');
    Ref module = Ref::borrow(Py_None);
    if (dot) {
        Ref module_name = Ref::steal(
            PyUnicode_FromStringAndSize(capsule_name, static_cast<Py_ssize_t>(dot - capsule_name)));
        module = Ref::steal(module_name ? PyImport_Import(module_name.get()) : nullptr);
    }
    if (module) raw = PyCapsule_Import(capsule_name, 0);
    if (!raw) {
        PyObject* cause = PyErr_GetRaisedException();
        PyErr_Format(PyExc_ImportError, "cannot import the native table %s: %S", capsule_name,
                     cause ? cause : Py_None);
        PyObject* err = PyErr_GetRaisedException();
        PyException_SetCause(err, cause);  // steals cause
        PyErr_SetRaisedException(err);
        return nullptr;
    }
    const auto* header = static_cast<const CapsuleHeader*>(raw);
    if (header->abi_version != abi_version) {
        PyErr_Format(PyExc_ImportError,
                     "%s has ABI version %u but this module was built for version %u; "
                     "rebuild the tidewell modules together",
                     capsule_name, header->abi_version, abi_version);
        return nullptr;
    }
    if (header->size < min_size) {
        PyErr_Format(PyExc_ImportError,
                     "%s holds %u bytes but this module needs at least %zu; "
                     "rebuild the tidewell modules together",
                     capsule_name, header->size, min_size);
        return nullptr;
    }
    return raw;
}

template <class Table>
const Table* import_table(const char* capsule_name, uint32_t abi_version) {
    return static_cast<const Table*>(import_capsule(capsule_name, abi_version, sizeof(Table)));
}

}  // namespace tidewell::capi
