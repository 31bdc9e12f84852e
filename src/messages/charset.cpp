// parse_charset: the charset parameter of a content type.
//
// The module global `_charset_rx` (re.compile(rb"charset=([\w\-]+)", re.I)) defines the
// rule. While it is the expression compiled at init, the same search runs here without
// the regular-expression engine; an application that replaces the global gets its own
// expression's answer.
#include "messages_internal.h"

namespace tidewell::messages {

namespace {

inline bool is_name_char(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-';
}

// The first "charset=" (ASCII letters in any case) followed by at least one name
// character: the run of name characters, or null.
PyObject* scan_charset(const char* p, Py_ssize_t n) {
    static constexpr char kParam[] = "charset=";
    constexpr Py_ssize_t kLen = sizeof kParam - 1;
    for (Py_ssize_t i = 0; i + kLen < n; ++i) {
        Py_ssize_t j = 0;
        while (j < kLen) {
            unsigned char c = static_cast<unsigned char>(p[i + j]);
            if (c >= 'A' && c <= 'Z') c += 32;
            if (c != static_cast<unsigned char>(kParam[j])) break;
            ++j;
        }
        if (j < kLen) continue;
        Py_ssize_t start = i + kLen, end = start;
        while (end < n && is_name_char(static_cast<unsigned char>(p[end]))) ++end;
        if (end > start) return PyUnicode_DecodeASCII(p + start, end - start, nullptr);
    }
    return Py_NewRef(Py_None);
}

PyObject* search_with(PyObject* rx, PyObject* value) {
    Ref m = Ref::steal(PyObject_CallMethodOneArg(rx, S.search, value));
    if (!m) return nullptr;
    if (m.get() == Py_None) return m.release();
    Ref one = Ref::steal(PyLong_FromLong(1));
    Ref group = Ref::steal(one ? PyObject_GetItem(m.get(), one.get()) : nullptr);
    if (!group) return nullptr;
    if (!PyBytes_Check(group.get())) return capi::expected_type("bytes", group.get());
    return PyUnicode_DecodeASCII(PyBytes_AS_STRING(group.get()), PyBytes_GET_SIZE(group.get()),
                                 nullptr);
}

}  // namespace

PyObject* parse_charset(PyObject* value) {
    if (value != Py_None && !PyBytes_CheckExact(value)) {
        return capi::argument_type("value", "bytes", value);
    }
    PyObject* rx = PyDict_GetItemWithError(G.module_dict, S._charset_rx);  // borrowed
    if (!rx) {
        if (!PyErr_Occurred()) {
            PyErr_SetString(PyExc_NameError, "name '_charset_rx' is not defined");
        }
        return nullptr;
    }
    if (rx != G.charset_rx || value == Py_None) {
        Ref held = Ref::borrow(rx);  // the search may run code that replaces the global
        return search_with(held.get(), value);
    }
    return scan_charset(PyBytes_AS_STRING(value), PyBytes_GET_SIZE(value));
}

static PyObject* py_parse_charset(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                                  PyObject* kwnames) {
    static const capi::Signature<1> sig{"parse_charset", {"value"}, 1};
    PyObject* a[1];
    if (!sig.parse(args, nargs, kwnames, a)) return nullptr;
    return parse_charset(a[0]);
}

PyMethodDef charset_functions[] = {
    {"parse_charset", capi::fastcall(py_parse_charset), METH_FASTCALL | METH_KEYWORDS,
     PyDoc_STR("parse_charset(value)\n--\n\n"
               "The charset parameter of a content type (bytes) as written, or None.")},
    {nullptr},
};

}  // namespace tidewell::messages
