// Honouring methods redefined by interpreter-level subclasses when a native table entry
// is called. An entry runs:
//     if (Py_IS_TYPE(self, &OwnType)) return body(...);       // the hot path, no lookup
//     Ref fn; if (slot.resolve(Py_TYPE(self), fn) < 0) return nullptr;
//     if (!fn) return body(...);                               // subclass, not redefined
//     Ref result = slot.call(fn.get(), self, {args...});       // the redefinition
// The answer for a subclass is cached per type and keyed by tp_version_tag, which the
// interpreter renews whenever the type or one of its bases is modified, so a subclass
// pays for the MRO walk once, not per call.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <initializer_list>
#include <utility>

#include "capi/errors.h"
#include "capi/ref.h"

namespace tidewell::capi {

class OverrideSlot {
  public:
    // Remembers the built-in descriptor of `name` on `owner`; call once `owner` is ready.
    int init(PyTypeObject* owner, const char* name) {
        name_ = PyUnicode_InternFromString(name);
        if (!name_) return -1;
        PyObject* dict = PyType_GetDict(owner);
        if (!dict) return -1;
        int found = PyDict_GetItemRef(dict, name_, &builtin_);
        Py_DECREF(dict);
        if (found == 0) {
            PyErr_Format(PyExc_SystemError, "%s has no method %s to dispatch", owner->tp_name,
                         name);
        }
        return found > 0 ? 0 : -1;
    }

    // `fn` receives the redefinition found on `type`, or stays empty when `type` inherits
    // the built-in method. Returns -1 with an error set if the lookup failed.
    int resolve(PyTypeObject* type, Ref& fn) {
        Entry& e = cache_[(reinterpret_cast<uintptr_t>(type) >> 4) % kCacheSize];
        if (e.type == type && e.version != 0 && e.version == type->tp_version_tag) {
            fn = Ref::borrow(e.override_fn);
            return 0;
        }
        Ref found;
        if (lookup(type, found) < 0) return -1;
        if (found.get() == builtin_) found.reset();
        // Without a version tag (the interpreter can run out of them) nothing is cached.
        if (PyUnstable_Type_AssignVersionTag(type)) {
            PyObject* old = e.override_fn;
            e.type = type;
            e.version = type->tp_version_tag;
            e.override_fn = Py_XNewRef(found.get());
            Py_XDECREF(old);
        }
        fn = std::move(found);
        return 0;
    }

    // Calls the redefinition `fn` as the method of `self` would be called; null entries of
    // `args` (optional arguments not given) are not passed.
    static Ref call(PyObject* fn, PyObject* self, std::initializer_list<PyObject*> args) {
        PyObject* stack[8];
        size_t n = 0;
        if (args.size() > 7) return capi_too_many_args();
        stack[n++] = self;
        for (PyObject* a : args) {
            if (a) stack[n++] = a;  // a null optional argument is left out, as if not given
        }
        PyTypeObject* ft = Py_TYPE(fn);
        if (PyType_HasFeature(ft, Py_TPFLAGS_METHOD_DESCRIPTOR)) {
            // A plain function: call it unbound with self first, as the interpreter does.
            return Ref::steal(PyObject_Vectorcall(fn, stack, n, nullptr));
        }
        if (ft->tp_descr_get) {
            Ref bound =
                Ref::steal(ft->tp_descr_get(fn, self, reinterpret_cast<PyObject*>(Py_TYPE(self))));
            if (!bound) return {};
            return Ref::steal(PyObject_Vectorcall(bound.get(), stack + 1, n - 1, nullptr));
        }
        return Ref::steal(PyObject_Vectorcall(fn, stack + 1, n - 1, nullptr));
    }

    PyObject* name() const { return name_; }

    // The whole entry for a method that returns an object: the built-in `body()` for
    // `own` and for subclasses that do not redefine the method, else the redefinition,
    // whose result must be None or pass `accepts` (TypeError "Expected <expected>, got
    // <type>" otherwise). `accepts` may be null: any result.
    template <class Body>
    PyObject* dispatch(PyTypeObject* own, PyObject* self, std::initializer_list<PyObject*> args,
                       const char* expected, bool (*accepts)(PyObject*), Body&& body) {
        return dispatch_with(own, self, args, body, [&](PyObject* r) {
            if (!accepts || r == Py_None || accepts(r)) return true;
            expected_type(expected, r);
            return false;
        });
    }

    // The same for a method that returns an instance of `own` (a copy, a derived value):
    // a redefinition's result must be one, TypeError "<name>() must return <what>, not
    // <type>" otherwise (`what` as "a URL").
    template <class Body>
    PyObject* dispatch_instance(PyTypeObject* own, PyObject* self,
                                std::initializer_list<PyObject*> args, const char* what,
                                Body&& body) {
        return dispatch_with(own, self, args, body, [&](PyObject* r) {
            if (PyObject_TypeCheck(r, own)) return true;
            not_an_instance(what, r);
            return false;
        });
    }

    // The same for a method whose result is ignored: 0, or -1 on error.
    template <class Body>
    int dispatch_status(PyTypeObject* own, PyObject* self, std::initializer_list<PyObject*> args,
                        Body&& body) {
        if (Py_IS_TYPE(self, own)) [[likely]]
            return body();
        Ref fn;
        if (resolve(Py_TYPE(self), fn) < 0) return -1;
        if (!fn) return body();
        return call(fn.get(), self, args) ? 0 : -1;
    }

  private:
    // What the object-returning entries share: the built-in `body()` for `own` and for
    // subclasses that do not redefine the method, else the redefinition's result if
    // `accept(result)` holds (when it does not, `accept` has set the error).
    template <class Body, class Accept>
    PyObject* dispatch_with(PyTypeObject* own, PyObject* self,
                            std::initializer_list<PyObject*> args, Body&& body, Accept&& accept) {
        if (Py_IS_TYPE(self, own)) [[likely]]
            return body();
        Ref fn;
        if (resolve(Py_TYPE(self), fn) < 0) return nullptr;
        if (!fn) return body();
        Ref r = call(fn.get(), self, args);
        return r && accept(r.get()) ? r.release() : nullptr;
    }

    [[gnu::cold]] void not_an_instance(const char* what, PyObject* got) const {
        PyErr_Format(PyExc_TypeError, "%U() must return %s, not %.200s", name_, what,
                     Py_TYPE(got)->tp_name);
    }

    [[gnu::cold]] static Ref capi_too_many_args() {
        PyErr_SetString(PyExc_SystemError, "OverrideSlot::call takes at most 7 arguments");
        return {};
    }

    // The first definition of the name along the MRO, as attribute lookup finds it.
    int lookup(PyTypeObject* type, Ref& out) {
        PyObject* mro = type->tp_mro;
        if (!mro) return PyErr_Format(PyExc_SystemError, "type %s is not ready", type->tp_name), -1;
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(mro); ++i) {
            auto* base = reinterpret_cast<PyTypeObject*>(PyTuple_GET_ITEM(mro, i));
            PyObject* dict = PyType_GetDict(base);
            if (!dict) continue;
            PyObject* value = nullptr;
            int found = PyDict_GetItemRef(dict, name_, &value);
            Py_DECREF(dict);
            if (found < 0) return -1;
            if (found) {
                out = Ref::steal(value);
                return 0;
            }
        }
        out = Ref::borrow(builtin_);
        return 0;
    }

    static constexpr size_t kCacheSize = 8;
    struct Entry {
        PyTypeObject* type = nullptr;
        unsigned int version = 0;
        PyObject* override_fn = nullptr;  // strong; nullptr when the built-in applies
    };
    Entry cache_[kCacheSize];
    PyObject* name_ = nullptr;
    PyObject* builtin_ = nullptr;
};

}  // namespace tidewell::capi
