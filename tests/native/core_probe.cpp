// _core_probe: a test extension linked to lib_tidewell_core.so exactly as the headers,
// messages and scribe modules are (tidewell_link_core), so the tests can check the
// linking and reach the interned objects from Python.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "capi/ref.h"
#include "names.h"
#include "tidewell/core.h"

namespace {

using tidewell::capi::Ref;

// init(): calls the idempotent init again, as every further module does.
PyObject* probe_init(PyObject*, PyObject*) {
    if (tidewell_core_init() < 0) return nullptr;
    Py_RETURN_NONE;
}

using Lookup = PyObject* (*)(const char*, size_t);

// The shared object for the bytes argument, or None.
template <Lookup lookup>
PyObject* probe_lookup(PyObject*, PyObject* arg) {
    if (!PyBytes_CheckExact(arg)) {
        PyErr_Format(PyExc_TypeError, "expected bytes, got %.200s", Py_TYPE(arg)->tp_name);
        return nullptr;
    }
    PyObject* found = lookup(PyBytes_AS_STRING(arg), size_t(PyBytes_GET_SIZE(arg)));
    if (PyErr_Occurred()) return nullptr;  // a lookup must never set one
    return Py_NewRef(found ? found : Py_None);
}

template <size_t N>
PyObject* as_tuple(const std::array<std::string_view, N>& names) {
    Ref t = Ref::steal(PyTuple_New(N));
    if (!t) return nullptr;
    for (size_t i = 0; i < N; ++i) {
        PyObject* b = PyBytes_FromStringAndSize(names[i].data(), Py_ssize_t(names[i].size()));
        if (!b) return nullptr;
        PyTuple_SET_ITEM(t.get(), Py_ssize_t(i), b);
    }
    return t.release();
}

// known_names(): the (headers, methods, content types) lists as tuples of bytes.
PyObject* probe_known_names(PyObject*, PyObject*) {
    using namespace tidewell::core;
    Ref h = Ref::steal(as_tuple(kHeaderNames));
    Ref m = Ref::steal(h ? as_tuple(kMethodNames) : nullptr);
    Ref c = Ref::steal(m ? as_tuple(kContentTypeNames) : nullptr);
    if (!c) return nullptr;
    return PyTuple_Pack(3, h.get(), m.get(), c.get());
}

PyMethodDef probe_methods[] = {
    {"init", probe_init, METH_NOARGS, nullptr},
    {"header_name", probe_lookup<get_interned_header_name_bytes>, METH_O, nullptr},
    {"method", probe_lookup<get_interned_method_str>, METH_O, nullptr},
    {"content_type", probe_lookup<get_interned_content_type_bytes>, METH_O, nullptr},
    {"known_names", probe_known_names, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef probe_module = {
    PyModuleDef_HEAD_INIT, "_core_probe", nullptr, -1, probe_methods,
};

}  // namespace

PyMODINIT_FUNC PyInit__core_probe(void) {
    if (tidewell_core_init() < 0) return nullptr;
    return PyModule_Create(&probe_module);
}
