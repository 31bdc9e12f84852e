// A test-only extension that reaches tidewell.url through its capsule, the way other
// compiled modules do, and exposes each table entry and the object layout to the tests.
#include "capi/capi.h"
#include "tidewell/url.h"

// Set in PyInit__url_probe; module creation is skipped when the URL capsule cannot be imported.
static const TidewellUrlCAPI* api = nullptr;

// Defines a wrapper named after the slot. fmt decides how many of a..d are filled, and the
// trailing arguments choose which are passed. For example, join("OO", a, b) parses two objects and
// calls api->url->join(a, b), leaving c and d null and unused.
#define ENTRY(group, name, fmt, ...)                                      \
    static PyObject* name(PyObject*, PyObject* args) {                    \
        PyObject *a = nullptr, *b = nullptr, *c = nullptr, *d = nullptr;  \
        if (!PyArg_ParseTuple(args, fmt, &a, &b, &c, &d)) return nullptr; \
        return api->group->name(__VA_ARGS__);                             \
    }
ENTRY(url, join, "OO", a, b)
ENTRY(url, base_url, "O", a)
ENTRY(url, with_host, "OO", a, b)
ENTRY(url, with_scheme, "OO", a, b)
ENTRY(url, with_query, "OO", a, b)
ENTRY(functions, build_absolute_url, "OOOO", a, b, c, d)
ENTRY(functions, from_bytes, "O", a)

// The fields as other modules read them: straight from the struct.
static PyObject* fields(PyObject*, PyObject* url) {
    // The argument is cast without a type check, so callers must pass an object laid out as a URL.
    const URL* u = reinterpret_cast<const URL*>(url);
    // "i" reads port and is_absolute as ints. "O" takes a new reference to each object field, so
    // the tuple owns its items.
    return Py_BuildValue("(OOOiOOOi)", u->value, u->schema, u->host, u->port, u->path, u->query,
                         u->fragment, u->is_absolute);
}

static PyObject* table(PyObject*, PyObject*) {
    // "I" packs the ABI version and the table size as unsigned ints. Tests can compare these with
    // what they expect next to the exported type and the exception class.
    return Py_BuildValue("(IIOO)", api->abi_version, api->size, api->URLType, api->InvalidURL);
}

// Python names match the C wrappers one to one; the all-null entry ends the array.
static PyMethodDef methods[] = {
    {"join", join, METH_VARARGS, nullptr},
    {"base_url", base_url, METH_VARARGS, nullptr},
    {"with_host", with_host, METH_VARARGS, nullptr},
    {"with_scheme", with_scheme, METH_VARARGS, nullptr},
    {"with_query", with_query, METH_VARARGS, nullptr},
    {"build_absolute_url", build_absolute_url, METH_VARARGS, nullptr},
    {"from_bytes", from_bytes, METH_VARARGS, nullptr},
    {"fields", fields, METH_O, nullptr},
    {"table", table, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

static PyModuleDef module_def = {
    .m_base = PyModuleDef_HEAD_INIT,
    .m_name = "_url_probe",
    .m_size = -1,
    .m_methods = methods,
};

PyMODINIT_FUNC PyInit__url_probe() {
    // Fails the import when the URL capsule is absent or rejects this probe's compiled ABI number.
    api = tidewell::capi::import_table<TidewellUrlCAPI>(TIDEWELL_URL_CAPSULE, TIDEWELL_URL_ABI);
    if (!api) return nullptr;
    return PyModule_Create(&module_def);
}
