// Owning references, the vocabulary every module uses for interpreter objects.
//
// Three rules:
//  1. A raw `PyObject*` is borrowed: it is valid while its owner holds it, no longer.
//  2. A new reference is held by a `Ref` from the moment it exists, so every early
//     return releases it.
//  3. `Ref::release()` is the only way a reference leaves a `Ref`: returned to the
//     interpreter, or handed to an API that steals it (`PyTuple_SET_ITEM`).
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace tidewell::capi {

class Ref {
  public:
    Ref() noexcept = default;
    // Takes over a new reference (which may be null, after a failed call).
    static Ref steal(PyObject* o) noexcept {
        Ref r;
        r.p_ = o;
        return r;
    }
    // Adds a reference to a borrowed object.
    static Ref borrow(PyObject* o) noexcept {
        Py_XINCREF(o);
        return steal(o);
    }

    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;
    Ref(Ref&& other) noexcept : p_(other.p_) { other.p_ = nullptr; }
    Ref& operator=(Ref&& other) noexcept {
        PyObject* old = p_;
        p_ = other.p_;
        other.p_ = nullptr;
        Py_XDECREF(old);
        return *this;
    }
    ~Ref() { Py_XDECREF(p_); }

    PyObject* get() const noexcept { return p_; }
    template <class T>
    T* as() const noexcept {
        return reinterpret_cast<T*>(p_);
    }
    explicit operator bool() const noexcept { return p_ != nullptr; }

    PyObject* release() noexcept {
        PyObject* p = p_;
        p_ = nullptr;
        return p;
    }
    // Replaces the held reference with `stolen`; the old one is dropped last, so its
    // destructor cannot observe a half-updated Ref.
    void reset(PyObject* stolen = nullptr) noexcept {
        PyObject* old = p_;
        p_ = stolen;
        Py_XDECREF(old);
    }

  private:
    PyObject* p_ = nullptr;
};

// The object, or None when a slot was emptied (`del obj.attr` on a member).
inline PyObject* or_none(PyObject* o) noexcept {
    return o ? o : Py_None;
}

// Stores a new reference to `value` into an object field, dropping the old one after
// the store (a destructor run by the drop sees the field already updated).
inline void assign(PyObject*& field, PyObject* value) noexcept {
    PyObject* old = field;
    field = Py_NewRef(value);
    Py_XDECREF(old);
}

}  // namespace tidewell::capi

// Interned strings, one struct per module, generated from one list so a name cannot be
// declared and forgotten:
//     #define ROUTING_STRINGS(X) X(lower, "lower") X(param_names, "param_names")
//     TIDEWELL_STRINGS(RoutingStrings, ROUTING_STRINGS)
// They are created by init() in the module's init and live as long as the process
// (static module state: a per-call state lookup would cost more than the work).
#define TIDEWELL_STR_FIELD_(name, text) PyObject* name = nullptr;
#define TIDEWELL_STR_INIT_(name, text) \
    if (!(name = PyUnicode_InternFromString(text))) return -1;
#define TIDEWELL_STRINGS(Struct, LIST) \
    struct Struct {                    \
        LIST(TIDEWELL_STR_FIELD_)      \
        int init() {                   \
            LIST(TIDEWELL_STR_INIT_)   \
            return 0;                  \
        }                              \
    }
