// A test-only extension that reaches tidewell.cookies through its capsule, the way other
// compiled modules do, and exposes each table entry and the object layout to the tests.
#include "capi/capi.h"
#include "tidewell/cookies.h"

// Set once in PyInit__cookies_probe before the module exists; every wrapper below reads it.
static const TidewellCookiesCAPI* api = nullptr;

// These wrappers hand their argument straight to one table entry and return its result unchanged,
// null and exception included.
static PyObject* clone(PyObject*, PyObject* cookie) {
    return api->cookie->clone(cookie);
}
static PyObject* parse_cookie(PyObject*, PyObject* value) {
    return api->functions->parse_cookie(value);
}
static PyObject* write_cookie(PyObject*, PyObject* cookie) {
    return api->functions->write_cookie_for_response(cookie);
}
static PyObject* split_value(PyObject*, PyObject* args) {
    PyObject *raw, *separator;
    // Two positional objects, passed on without any type check so the tests can feed the entry
    // anything.
    if (!PyArg_ParseTuple(args, "OO", &raw, &separator)) return nullptr;
    return api->functions->split_value(raw, separator);
}

// The fields as other modules read them: straight from the struct.
static PyObject* fields(PyObject*, PyObject* cookie) {
    const Cookie* c = reinterpret_cast<const Cookie*>(cookie);
    // The three flags and same_site go out as C ints ("i"), max_age widened to long long for "L",
    // and the five object fields by identity.
    return Py_BuildValue("(OOOOOiiLi)", c->_name, c->_value, c->expires, c->domain, c->path,
                         c->http_only, c->secure, static_cast<long long>(c->max_age), c->same_site);
}

static PyObject* table(PyObject*, PyObject*) {
    // "I" reads unsigned ints: the ABI version and the size the exporting module wrote into its
    // table, next to the two types it publishes.
    return Py_BuildValue("(IIOO)", api->abi_version, api->size, api->CookieType,
                         api->CookieSameSiteMode);
}

static PyMethodDef methods[] = {
    {"clone", clone, METH_O, nullptr},
    {"parse_cookie", parse_cookie, METH_O, nullptr},
    {"write_cookie_for_response", write_cookie, METH_O, nullptr},
    {"split_value", split_value, METH_VARARGS, nullptr},
    {"fields", fields, METH_O, nullptr},
    {"table", table, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

static PyModuleDef module_def = {
    .m_base = PyModuleDef_HEAD_INIT,
    .m_name = "_cookies_probe",
    .m_size = -1,
    .m_methods = methods,
};

PyMODINIT_FUNC PyInit__cookies_probe() {
    api = tidewell::capi::import_table<TidewellCookiesCAPI>(TIDEWELL_COOKIES_CAPSULE,
                                                            TIDEWELL_COOKIES_ABI);
    // A failed import leaves no module behind, so no wrapper runs with a null table.
    if (!api) return nullptr;
    return PyModule_Create(&module_def);
}
