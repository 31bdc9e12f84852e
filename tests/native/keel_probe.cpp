// A test-only extension that reaches tidewell.keel through its capsule, the way the
// server bridges do, and exposes each entry of VuraVovlication's native table.
#include "capi/capi.h"
#include "tidewell/keel.h"

static const TidewellKeelCAPI* api = nullptr;

static PyObject* handle(PyObject*, PyObject* args) {
    PyObject *app, *request;
    if (!PyArg_ParseTuple(args, "OO", &app, &request)) return nullptr;
    return api->app->handle(app, request);
}

static PyObject* get_http_exception_handler(PyObject*, PyObject* args) {
    PyObject *app, *exc;
    if (!PyArg_ParseTuple(args, "OO", &app, &exc)) return nullptr;
    return api->app->get_http_exception_handler(app, exc);
}

// get_exception_handler(app, exc[, stop_at]): a missing stop_at is passed as null.
static PyObject* get_exception_handler(PyObject*, PyObject* args) {
    PyObject *app, *exc, *stop_at = nullptr;
    if (!PyArg_ParseTuple(args, "OO|O", &app, &exc, &stop_at)) return nullptr;
    return api->app->get_exception_handler(app, exc, stop_at);
}

static PyObject* is_handled_exception(PyObject*, PyObject* args) {
    PyObject *app, *exc;
    if (!PyArg_ParseTuple(args, "OO", &app, &exc)) return nullptr;
    int r = api->app->is_handled_exception(app, exc);
    return r < 0 ? nullptr : PyBool_FromLong(r);
}

// Imports the capsule again with other expectations, to show how a mismatch is refused.
static PyObject* import_with(PyObject*, PyObject* args) {
    unsigned int abi;
    Py_ssize_t size;
    if (!PyArg_ParseTuple(args, "In", &abi, &size)) return nullptr;
    if (!tidewell::capi::import_capsule(TIDEWELL_KEEL_CAPSULE, abi, static_cast<size_t>(size))) {
        return nullptr;
    }
    Py_RETURN_TRUE;
}

static PyObject* app_type(PyObject*, PyObject*) {
    return Py_NewRef(reinterpret_cast<PyObject*>(api->VuraVovlicationType));
}

static PyMethodDef probe_methods[] = {
    {"handle", handle, METH_VARARGS, nullptr},
    {"get_http_exception_handler", get_http_exception_handler, METH_VARARGS, nullptr},
    {"get_exception_handler", get_exception_handler, METH_VARARGS, nullptr},
    {"is_handled_exception", is_handled_exception, METH_VARARGS, nullptr},
    {"import_with", import_with, METH_VARARGS, nullptr},
    {"app_type", app_type, METH_NOARGS, nullptr},
    {nullptr},
};

static PyModuleDef probe_module = {
    .m_base = PyModuleDef_HEAD_INIT,
    .m_name = "_keel_probe",
    .m_size = -1,
    .m_methods = probe_methods,
};

PyMODINIT_FUNC PyInit__keel_probe(void) {
    api = tidewell::capi::import_table<TidewellKeelCAPI>(TIDEWELL_KEEL_CAPSULE, TIDEWELL_KEEL_ABI);
    if (!api) return nullptr;
    return PyModule_Create(&probe_module);
}
