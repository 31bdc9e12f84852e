// A test-only extension for tidewell.headers: the module's native table reached through
// its capsule, and the name functions (private to the module) compiled in from the
// module's own sources, so the tests can hold them to their rules directly.
#include <string_view>

#include "capi/capi.h"
#include "headers_internal.h"
#include "tidewell/core.h"

namespace tidewell::headers {
// The name functions compiled into this extension refer to these globals; defining them here gives
// the probe its own copies, apart from those inside tidewell.headers, and S is filled by S.init()
// during import.
Strings S;
Globals G;
}  // namespace tidewell::headers

using namespace tidewell::headers;

static const TidewellHeadersCAPI* api = nullptr;

// Turns a status int into a result: negative means an exception is already set and yields null,
// anything else None.
static PyObject* none_or_error(int r) {
    return r < 0 ? nullptr : Py_NewRef(Py_None);
}

// This and intern call the compiled-in module functions directly, not through the capsule table.
static PyObject* lower(PyObject*, PyObject* name) {
    return simd_lower_bytes(name);
}
static PyObject* intern(PyObject*, PyObject* name) {
    return intern_header_name_bytes(name);
}

static PyObject* name_matches(PyObject*, PyObject* args) {
    PyObject *h, *low_b, *low_s;
    if (!PyArg_ParseTuple(args, "OOO", &h, &low_b, &low_s)) return nullptr;
    // The result is three-way: negative for an error, otherwise a truth value returned as bool.
    int r = _header_name_matches(h, low_b, low_s);
    return r < 0 ? nullptr : PyBool_FromLong(r);
}

// The in-place comparison the collection uses, for one key and one stored name.
static PyObject* key_matches(PyObject*, PyObject* args) {
    PyObject *key, *name;
    if (!PyArg_ParseTuple(args, "OO", &key, &name)) return nullptr;
    // A HeaderKey is prepared from the key first; matches is only asked once prepare has not
    // failed.
    HeaderKey k;
    if (k.prepare(key) < 0) return nullptr;
    int r = k.matches(name);
    return r < 0 ? nullptr : PyBool_FromLong(r);
}

// call(slot_name, headers, *args): one entry of the native table.
static PyObject* call(PyObject*, PyObject* args) {
    const char* slot;
    PyObject *self, *a = nullptr, *b = nullptr;
    // The slot name and the headers object are required; up to two more arguments follow, and any
    // left out stay null and reach the entry as null.
    if (!PyArg_ParseTuple(args, "sO|OO", &slot, &self, &a, &b)) return nullptr;
    const HeadersMethods* m = api->headers;
    // Held as a string_view so the comparisons below compare contents rather than pointers.
    std::string_view s = slot;
    if (s == "keys") return m->keys(self);
    if (s == "clone") return m->clone(self);
    if (s == "get") return m->get(self, a);
    if (s == "get_tuples") return m->get_tuples(self, a);
    // add, set, remove and merge report a status int, mapped to None or null.
    if (s == "add") return none_or_error(m->add(self, a, b));
    if (s == "set") return none_or_error(m->set(self, a, b));
    if (s == "get_single") return m->get_single(self, a);
    if (s == "get_first") return m->get_first(self, a);
    if (s == "remove") return none_or_error(m->remove(self, a));
    if (s == "merge") return none_or_error(m->merge(self, a));
    // contains is three-way like the name checks: negative for error, otherwise 0 or 1.
    if (s == "contains") {
        int r = m->contains(self, a);
        return r < 0 ? nullptr : PyBool_FromLong(r);
    }
    // A name matching no slot raises ValueError rather than falling through.
    PyErr_Format(PyExc_ValueError, "no slot %s", slot);
    return nullptr;
}

static PyObject* types(PyObject*, PyObject*) {
    return Py_BuildValue("(OO)", api->HeaderType, api->HeadersType);
}

static PyMethodDef probe_methods[] = {
    {"simd_lower_bytes", lower, METH_O, nullptr},
    {"intern_header_name_bytes", intern, METH_O, nullptr},
    {"header_name_matches", name_matches, METH_VARARGS, nullptr},
    {"key_matches", key_matches, METH_VARARGS, nullptr},
    {"call", call, METH_VARARGS, nullptr},
    {"types", types, METH_NOARGS, nullptr},
    {nullptr},
};

static PyModuleDef probe_module = {
    .m_base = PyModuleDef_HEAD_INIT,
    .m_name = "_headers_probe",
    .m_size = -1,
    .m_methods = probe_methods,
};

PyMODINIT_FUNC PyInit__headers_probe(void) {
    api = tidewell::capi::import_table<TidewellHeadersCAPI>(TIDEWELL_HEADERS_CAPSULE,
                                                            TIDEWELL_HEADERS_ABI);
    // Each step must succeed before the module exists, in this order; the || stops at the first
    // failure and null is returned with its exception.
    if (!api || tidewell_core_init() < 0 || S.init() < 0) return nullptr;
    return PyModule_Create(&probe_module);
}
