// tidewell.url: module init, the module functions and the _C_API capsule.
#include "url_internal.h"

namespace tidewell::url {

namespace {

// Entry for both the native table and the Python function: scheme and host must be bytes,
// base_path and path may also be None, and any failed check returns null before the body runs.
PyObject* native_build_absolute_url(PyObject* scheme, PyObject* host, PyObject* base_path,
                                    PyObject* path) {
    if (!check_bytes_arg(scheme, "scheme", false) || !check_bytes_arg(host, "host", false) ||
        !check_bytes_arg(base_path, "base_path", true) || !check_bytes_arg(path, "path", true)) {
        return nullptr;
    }
    return build_absolute_url_body(scheme, host, base_path, path);
}

const capi::Signature<4> build_sig{
    "build_absolute_url", {"scheme", "host", "base_path", "path"}, 4};

PyObject* py_build_absolute_url(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                                PyObject* kwnames) {
    PyObject* a[4];
    // parse fills a with the four arguments in the signature's name order, whether they came by
    // position or by keyword.
    if (!build_sig.parse(args, nargs, kwnames, a)) return nullptr;
    return native_build_absolute_url(a[0], a[1], a[2], a[3]);
}

// Only exact bytes pass; a bytes subclass is refused here. The result goes through the URL cache,
// so a repeated text can return the same URL object.
PyObject* native_from_bytes(PyObject* value) {
    if (!PyBytes_CheckExact(value)) return capi::argument_type("value", "bytes", value);
    return url_from_bytes(value);
}

PyMethodDef module_methods[] = {
    {"build_absolute_url",
     reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(py_build_absolute_url)),
     METH_FASTCALL | METH_KEYWORDS,
     PyDoc_STR("build_absolute_url(scheme, host, base_path, path)\n--\n\n"
               "The URL scheme://host + base_path + path, with exactly one slash at each "
               "join. base_path and path may be None.")},
    {nullptr, nullptr, 0, nullptr},
};

// Entry order must match the field order of URLFunctions, whose size is fixed by a static_assert.
const URLFunctions url_functions = {native_build_absolute_url, native_from_bytes};

// Not const: the exception type is only known at init.
TidewellUrlCAPI capi_table = {
    TIDEWELL_URL_ABI, sizeof(TidewellUrlCAPI), &URLType,
    nullptr,          &url_native_methods,     &url_functions,
};

PyModuleDef module_def = {
    .m_base = PyModuleDef_HEAD_INIT,
    .m_name = "tidewell.url",
    .m_doc = PyDoc_STR("URLs: RFC 3986 splitting, joining and absolute URL building."),
    .m_size = -1,
    .m_methods = module_methods,
};

}  // namespace

}  // namespace tidewell::url

PyMODINIT_FUNC PyInit_url() {
    using namespace tidewell::url;
    Ref module = Ref::steal(PyModule_Create(&module_def));
    if (!module) return nullptr;
    // Readies URLType and its override slots, which the URL entry added below relies on.
    if (init_url_type() < 0) return nullptr;
    // InvalidURL is a process-wide global, so it is created once and reused if the module is
    // initialised again.
    if (!InvalidURL) {
        InvalidURL = PyErr_NewExceptionWithDoc(
            "tidewell.url.InvalidURL", "The text is not a valid URL; the message names the part.",
            PyExc_ValueError, nullptr);
        if (!InvalidURL) return nullptr;
    }
    // Set before publish_capsule, so modules importing the table never see a null exception type.
    capi_table.InvalidURL = InvalidURL;
    if (PyModule_AddObjectRef(module.get(), "URL", reinterpret_cast<PyObject*>(&URLType)) < 0 ||
        PyModule_AddObjectRef(module.get(), "InvalidURL", InvalidURL) < 0 ||
        tidewell::capi::publish_capsule(module.get(), &capi_table, TIDEWELL_URL_CAPSULE) < 0) {
        return nullptr;
    }
    // release hands the module's reference to the interpreter.
    return module.release();
}
