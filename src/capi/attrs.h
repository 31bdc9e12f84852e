// Typed attribute descriptors: an object field that accepts only instances of one type
// (or also None), exposed as a read/write attribute through PyGetSetDef. The field lives
// in the object's struct; the descriptor's closure says where and what it accepts.
//     static const capi::TypedField kChildrenStr{"children_str", offsetof(RadixNode,
//         children_str), &PyDict_Type, "dict", capi::TypedField::Strict};
//     {"children_str", capi::field_get, capi::field_set, nullptr, (void*)&kChildrenStr},
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "capi/errors.h"
#include "capi/ref.h"

namespace tidewell::capi {

struct TypedField {
    enum Accept { Strict, OrNone, Any, Truth };
    const char* name;
    Py_ssize_t offset;
    // The accepted type, reached through a pointer because some types (re.Pattern) are
    // only known once the module has imported them. Unused for Any and Truth.
    PyTypeObject* const* type;
    const char* type_name;
    Accept accept;
    // What deleting the attribute does: an AttributeError, or storing None (for fields
    // that are never left empty).
    enum OnDelete { Refuse, StoreNone };
    OnDelete on_delete = Refuse;

    PyObject*& slot(PyObject* self) const {
        return *reinterpret_cast<PyObject**>(reinterpret_cast<char*>(self) + offset);
    }
};

inline PyObject* field_get(PyObject* self, void* closure) {
    const auto* f = static_cast<const TypedField*>(closure);
    PyObject* v = f->slot(self);
    return Py_NewRef(v ? v : Py_None);
}

inline int field_set(PyObject* self, PyObject* value, void* closure) {
    const auto* f = static_cast<const TypedField*>(closure);
    if (value == nullptr) {
        if (f->on_delete == TypedField::StoreNone) {
            value = Py_None;
        } else {
            PyErr_Format(PyExc_AttributeError, "cannot delete attribute '%s' of '%.100s' objects",
                         f->name, Py_TYPE(self)->tp_name);
            return -1;
        }
    }
    switch (f->accept) {
        case TypedField::Any:
            break;
        case TypedField::Truth: {
            int truth = PyObject_IsTrue(value);
            if (truth < 0) return -1;
            value = truth ? Py_True : Py_False;
            break;
        }
        case TypedField::OrNone:
            if (value == Py_None) break;
            [[fallthrough]];
        case TypedField::Strict:
            if (!PyObject_TypeCheck(value, *f->type)) return expected_type(f->type_name, value);
            break;
    }
    PyObject*& slot = f->slot(self);
    PyObject* old = slot;
    slot = Py_NewRef(value);
    Py_XDECREF(old);
    return 0;
}

}  // namespace tidewell::capi
