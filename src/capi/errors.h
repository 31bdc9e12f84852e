// Raising errors with the exact wordings the framework quotes. Each helper sets the
// error indicator and returns `Raised`, which converts to a null pointer or to -1, so a
// caller writes `return capi::expected_type("dict", value);` whatever its return type.
// They are out of line and cold: the hot path never formats a message.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace tidewell::capi {

struct Raised {
    template <class T>
    operator T*() const noexcept {
        return nullptr;
    }
    operator int() const noexcept { return -1; }
    // -1 would read as true: a bool function says `false` itself.
    operator bool() const = delete;
};

// "Expected <expected>, got <type of got>"
[[gnu::cold, gnu::noinline]] inline Raised expected_type(const char* expected, PyObject* got) {
    PyErr_Format(PyExc_TypeError, "Expected %.42s, got %.200s", expected, Py_TYPE(got)->tp_name);
    return {};
}

// "Argument '<name>' has incorrect type (expected <expected>, got <type of got>)"
[[gnu::cold, gnu::noinline]] inline Raised argument_type(const char* name, const char* expected,
                                                         PyObject* got) {
    PyErr_Format(PyExc_TypeError,
                 "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)", name,
                 expected, Py_TYPE(got)->tp_name);
    return {};
}

// "Cannot convert <type of value> to <target>"
[[gnu::cold, gnu::noinline]] inline Raised cannot_convert(PyObject* value, const char* target) {
    PyErr_Format(PyExc_TypeError, "Cannot convert %.200s to %.200s", Py_TYPE(value)->tp_name,
                 target);
    return {};
}

[[gnu::cold, gnu::noinline]] inline Raised raise(PyObject* type, const char* message) {
    PyErr_SetString(type, message);
    return {};
}

// Checks an argument that must be an instance of `type` (subclasses allowed), or None
// when `nullable`.
inline bool check_arg(PyObject* value, PyTypeObject* type, const char* name, bool nullable) {
    if (Py_IS_TYPE(value, type) || (nullable && value == Py_None) ||
        PyObject_TypeCheck(value, type)) [[likely]] {
        return true;
    }
    argument_type(name, type->tp_name, value);
    return false;
}

}  // namespace tidewell::capi
