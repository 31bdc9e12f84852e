// Argument parsing for METH_FASTCALL | METH_KEYWORDS methods and vectorcall constructors,
// with the interpreter's own wording for a wrong call, so a native method fails exactly
// like a Python function would:
//     insert() missing 1 required positional argument: 'route'
//     RadixTree.insert() takes from 2 to 3 positional arguments but 4 were given
//     RadixTree.insert() got an unexpected keyword argument 'x'
//     RadixTree.insert() got multiple values for argument 'route'
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <array>
#include <cstddef>

namespace tidewell::capi {

namespace detail {

[[gnu::cold, gnu::noinline]] inline void too_many_positional(const char* fname, size_t required,
                                                             size_t max, Py_ssize_t given) {
    if (max == 0) {
        PyErr_Format(PyExc_TypeError, "%s() takes no arguments (%zd given)", fname, given);
    } else if (required == max) {
        PyErr_Format(PyExc_TypeError, "%s() takes %zu positional argument%s but %zd %s given",
                     fname, max, max == 1 ? "" : "s", given, given == 1 ? "was" : "were");
    } else {
        PyErr_Format(PyExc_TypeError,
                     "%s() takes from %zu to %zu positional arguments but %zd %s given", fname,
                     required, max, given, given == 1 ? "was" : "were");
    }
}

[[gnu::cold, gnu::noinline]] inline void missing_required(const char* fname,
                                                          const char* const* names,
                                                          PyObject* const* out, size_t required) {
    // "'a'", "'a' and 'b'", "'a', 'b', and 'c'": the interpreter's own list style.
    const char* missing[64];
    size_t count = 0;
    for (size_t i = 0; i < required && count < 64; ++i) {
        if (!out[i]) missing[count++] = names[i];
    }
    PyObject* list = PyUnicode_FromString("");
    for (size_t i = 0; list && i < count; ++i) {
        const char* sep = i == 0 ? "" : (count == 2 ? " and " : (i + 1 == count ? ", and " : ", "));
        PyObject* next = PyUnicode_FromFormat("%U%s'%s'", list, sep, missing[i]);
        Py_SETREF(list, next);
    }
    if (!list) return;
    PyErr_Format(PyExc_TypeError, "%s() missing %zu required positional argument%s: %U", fname,
                 count, count == 1 ? "" : "s", list);
    Py_DECREF(list);
}

[[gnu::cold, gnu::noinline]] inline void unexpected_keyword(const char* fname, PyObject* key) {
    PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%S'", fname, key);
}

[[gnu::cold, gnu::noinline]] inline void duplicate_keyword(const char* fname, const char* name) {
    PyErr_Format(PyExc_TypeError, "%s() got multiple values for argument '%s'", fname, name);
}

}  // namespace detail

// A function's parameters: `N` names, the first `required` of them mandatory. Declared
// once per function at namespace scope; the interned names are made on first use.
template <size_t N>
struct Signature {
    static_assert(N > 0, "use no_arguments() for a callable without parameters");
    const char* fname;  // as it appears in messages, e.g. "RadixTree.insert"
    std::array<const char*, N> names;
    size_t required;
    mutable std::array<PyObject*, N> interned{};

    // Fills `out` with borrowed references to the arguments, in parameter order, and
    // nullptr for an optional parameter not given. False with TypeError set on a wrong
    // call. Positional-only calls with a valid count take the inlined fast path.
    bool parse(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
               PyObject* (&out)[N]) const {
        if (kwnames == nullptr && static_cast<size_t>(nargs) >= required &&
            static_cast<size_t>(nargs) <= N) [[likely]] {
            for (size_t i = 0; i < N; ++i)
                out[i] = i < static_cast<size_t>(nargs) ? args[i] : nullptr;
            return true;
        }
        return parse_slow(args, nargs, kwnames, out);
    }

  private:
    [[gnu::noinline]] bool parse_slow(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                                      PyObject* (&out)[N]) const {
        if (static_cast<size_t>(nargs) > N) {
            detail::too_many_positional(fname, required, N, nargs);
            return false;
        }
        for (size_t i = 0; i < N; ++i) out[i] = i < static_cast<size_t>(nargs) ? args[i] : nullptr;
        Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
        for (Py_ssize_t k = 0; k < nkw; ++k) {
            PyObject* key = PyTuple_GET_ITEM(kwnames, k);
            size_t slot = lookup(key);
            if (slot == SIZE_MAX) {
                if (PyErr_Occurred()) return false;
                detail::unexpected_keyword(fname, key);
                return false;
            }
            if (out[slot]) {
                detail::duplicate_keyword(fname, names[slot]);
                return false;
            }
            out[slot] = args[nargs + k];
        }
        for (size_t i = 0; i < required; ++i) {
            if (!out[i]) {
                detail::missing_required(fname, names.data(), out, required);
                return false;
            }
        }
        return true;
    }

    size_t lookup(PyObject* key) const {
        for (size_t i = 0; i < N; ++i) {
            if (!interned[i] && !(interned[i] = PyUnicode_InternFromString(names[i]))) {
                return SIZE_MAX;
            }
            if (interned[i] == key) return i;  // keyword names are interned by the compiler
        }
        for (size_t i = 0; i < N; ++i) {
            if (PyUnicode_Check(key) && PyUnicode_Compare(interned[i], key) == 0) return i;
        }
        return SIZE_MAX;
    }
};

// The signature of a callable that takes no arguments at all.
[[gnu::cold, gnu::noinline]] inline bool reject_arguments(const char* fname, Py_ssize_t nargs,
                                                          PyObject* kwnames) {
    if (kwnames && PyTuple_GET_SIZE(kwnames) > 0) {
        detail::unexpected_keyword(fname, PyTuple_GET_ITEM(kwnames, 0));
    } else {
        detail::too_many_positional(fname, 0, 0, nargs);
    }
    return false;
}

inline bool no_arguments(const char* fname, Py_ssize_t nargs, PyObject* kwnames) {
    if (nargs == 0 && (kwnames == nullptr || PyTuple_GET_SIZE(kwnames) == 0)) [[likely]] {
        return true;
    }
    return reject_arguments(fname, nargs, kwnames);
}

// Converts a tp_new/tp_init (args, kwargs) call into the vectorcall shape and parses it;
// keeps a slow path for subclasses constructed through tp_new.
template <size_t N>
bool parse_tuple_dict(const Signature<N>& sig, PyObject* args, PyObject* kwargs,
                      PyObject* (&out)[N]) {
    Py_ssize_t nargs = PyTuple_GET_SIZE(args);
    Py_ssize_t nkw = kwargs ? PyDict_GET_SIZE(kwargs) : 0;
    if (nkw == 0) return sig.parse(&PyTuple_GET_ITEM(args, 0), nargs, nullptr, out);
    // Keep every argument alive in one array: positionals then keyword values.
    PyObject* stack[N + 16];
    if (nargs + nkw > static_cast<Py_ssize_t>(N + 16)) {
        detail::too_many_positional(sig.fname, sig.required, N, nargs + nkw);
        return false;
    }
    for (Py_ssize_t i = 0; i < nargs; ++i) stack[i] = PyTuple_GET_ITEM(args, i);
    PyObject* kwnames = PyTuple_New(nkw);
    if (!kwnames) return false;
    Py_ssize_t pos = 0, k = 0;
    PyObject *key, *value;
    while (PyDict_Next(kwargs, &pos, &key, &value)) {
        PyTuple_SET_ITEM(kwnames, k, Py_NewRef(key));
        stack[nargs + k] = value;
        ++k;
    }
    bool ok = sig.parse(stack, nargs, kwnames, out);
    Py_DECREF(kwnames);  // the names are only needed while parsing; values stay in kwargs
    return ok;
}

// A METH_FASTCALL function as the PyCFunction a PyMethodDef holds.
template <class F>
constexpr PyCFunction fastcall(F f) {
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f));
}

}  // namespace tidewell::capi
