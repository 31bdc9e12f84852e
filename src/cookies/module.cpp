// tidewell.cookies: module init, the module functions and the _C_API capsule.
#include "cookies_internal.h"

namespace tidewell::cookies {

// Holds the interned strings, astimezone among them for the date writer. S.init() in
// PyInit_cookies must succeed before any code that reads them.
Strings S;

namespace {

bool check_cookie(PyObject* cookie) {
    return capi::check_arg(cookie, &CookieType, "cookie", false);
}

// write_cookie casts its argument with as_cookie and reads the fields directly, so the type is
// checked here first. Both the Python entry and the C table go through this check.
PyObject* native_write(PyObject* cookie) {
    return check_cookie(cookie) ? write_cookie(cookie) : nullptr;
}

const capi::Signature<1> parse_sig{"parse_cookie", {"value"}, 1};
const capi::Signature<1> write_sig{"write_cookie_for_response", {"cookie"}, 1};
const capi::Signature<2> split_sig{"split_value", {"raw", "separator"}, 2};

// parse_sig fills `a` from the positional and keyword arguments. When it fails, nullptr is
// returned without calling parse_cookie.
PyObject* py_parse_cookie(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* a[1];
    return parse_sig.parse(args, nargs, kwnames, a) ? parse_cookie(a[0]) : nullptr;
}

PyObject* py_write_cookie(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* a[1];
    return write_sig.parse(args, nargs, kwnames, a) ? native_write(a[0]) : nullptr;
}

PyObject* py_split_value(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* a[2];
    return split_sig.parse(args, nargs, kwnames, a) ? split_value(a[0], a[1]) : nullptr;
}

// The double cast goes through a plain function pointer type instead of casting one signature
// straight to another. The METH_FASTCALL | METH_KEYWORDS flags tell CPython the real signature.
#define FASTCALL_KW(fn) reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fn))

PyMethodDef module_methods[] = {
    {"parse_cookie", FASTCALL_KW(py_parse_cookie), METH_FASTCALL | METH_KEYWORDS,
     PyDoc_STR("parse_cookie(value)\n--\n\n"
               "The Cookie of a set-cookie header value; unknown attributes are ignored.")},
    {"write_cookie_for_response", FASTCALL_KW(py_write_cookie), METH_FASTCALL | METH_KEYWORDS,
     PyDoc_STR("write_cookie_for_response(cookie)\n--\n\n"
               "The set-cookie header value (bytes) of a Cookie.")},
    {"split_value", FASTCALL_KW(py_split_value), METH_FASTCALL | METH_KEYWORDS,
     PyDoc_STR("split_value(raw, separator)\n--\n\n"
               "Split bytes at the first separator; both sides stripped of spaces and tabs. "
               "ValueError when the separator is missing.")},
    {nullptr, nullptr, 0, nullptr},
};

// The order must match the fields of CookiesFunctions: parse, write, split.
const CookiesFunctions functions = {parse_cookie, native_write, split_value};

// Not const: the enum class is only known at init.
TidewellCookiesCAPI capi_table = {
    TIDEWELL_COOKIES_ABI, sizeof(TidewellCookiesCAPI), &CookieType, nullptr, &cookie_native_methods,
    &functions,
};

// m_size -1 means the module keeps its state in these globals (S, the type, the table) rather than
// in per-module state.
PyModuleDef module_def = {
    .m_base = PyModuleDef_HEAD_INIT,
    .m_name = "tidewell.cookies",
    .m_doc = PyDoc_STR("Cookies: the Cookie type and the set-cookie writer and reader."),
    .m_size = -1,
    .m_methods = module_methods,
};

}  // namespace

}  // namespace tidewell::cookies

PyMODINIT_FUNC PyInit_cookies() {
    using namespace tidewell::cookies;
    Ref module = Ref::steal(PyModule_Create(&module_def));
    if (!module) return nullptr;
    // Strings come first, then the datetime import, then the Cookie type. SameSiteMode is read on
    // the next line, only after the type's init has run.
    if (S.init() < 0 || init_dates() < 0 || init_cookie_type(module.get()) < 0) return nullptr;
    capi_table.CookieSameSiteMode = SameSiteMode;
    // The capsule is published last, so an importer never sees the table while CookieSameSiteMode
    // is still null. On any failure, the Ref drops the half-built module.
    if (tidewell::capi::publish_capsule(module.get(), &capi_table, TIDEWELL_COOKIES_CAPSULE) < 0) {
        return nullptr;
    }
    return module.release();
}
