// Entry-list elements.
#include <cstring>

#include "headers_internal.h"
#include "tidewell/core.h"

namespace tidewell::headers {

// Borrowed element i of the list, read without a bounds check, so i must be in range; an entry
// other than a tuple raises TypeError instead.
PyObject* entry_at(PyObject* list, Py_ssize_t i) {
    PyObject* entry = PyList_GET_ITEM(list, i);
    if (PyTuple_Check(entry)) [[likely]]
        return entry;
    if (entry == Py_None)
        return capi::raise(PyExc_TypeError, "'NoneType' object is not subscriptable");
    return capi::expected_type("tuple", entry);
}

}  // namespace tidewell::headers
