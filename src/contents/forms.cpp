// parse_www_form_urlencoded: an application/x-www-form-urlencoded text to a dict.
// Fields are split on "&" and at the first "="; "+" is a space and %XX a byte; the bytes
// of a name or value decode as UTF-8 with invalid sequences replaced. Empty fields are
// skipped, a field without "=" has an empty value, and blank values are kept. A name
// given once maps to its str, a name repeated to the list of its values in order.
#include <cstring>
#include <string>

#include "contents_internal.h"

namespace tidewell::contents {

namespace {

inline int hex_value(unsigned char c) {
    if (c >= '0' && c <= '9') return c - '0';
    c |= 0x20;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// `p`..`end` is valid UTF-8 (it comes from a str), so a piece without escapes becomes a
// str directly; one with escapes is decoded into `scratch` first.
PyObject* decode_piece(const char* p, const char* end, std::string& scratch) {
    Py_ssize_t n = end - p;
    const void* pct = memchr(p, '%', n);
    const void* plus = memchr(p, '+', n);
    if (!pct && !plus) [[likely]] {
        return n == 0 ? Py_NewRef(S.empty) : PyUnicode_DecodeUTF8(p, n, "strict");
    }
    scratch.clear();
    for (const char* q = p; q < end; ++q) {
        char c = *q;
        if (c == '+') {
            scratch.push_back(' ');
        } else if (c == '%' && end - q >= 3) {
            int hi = hex_value(static_cast<unsigned char>(q[1]));
            int lo = hi < 0 ? -1 : hex_value(static_cast<unsigned char>(q[2]));
            if (lo < 0) {
                scratch.push_back(c);  // not an escape: kept as written
            } else {
                scratch.push_back(static_cast<char>(hi * 16 + lo));
                q += 2;
            }
        } else {
            scratch.push_back(c);
        }
    }
    return PyUnicode_DecodeUTF8(scratch.data(), static_cast<Py_ssize_t>(scratch.size()), "replace");
}

// `name` and `value` stolen.
int add_field(PyObject* result, PyObject* name, PyObject* value) {
    Ref n = Ref::steal(name), v = Ref::steal(value);
    if (!n || !v) return -1;
    PyObject* current;
    int found = PyDict_GetItemRef(result, n.get(), &current);
    if (found < 0) return -1;
    if (found == 0) return PyDict_SetItem(result, n.get(), v.get());
    Ref cur = Ref::steal(current);
    // Values are always str, so a list can only be one this function made.
    if (PyList_CheckExact(cur.get())) return PyList_Append(cur.get(), v.get());
    Ref list = Ref::steal(PyList_New(2));
    if (!list) return -1;
    PyList_SET_ITEM(list.get(), 0, cur.release());
    PyList_SET_ITEM(list.get(), 1, v.release());
    return PyDict_SetItem(result, n.get(), list.get());
}

// A str holding lone surrogates has no UTF-8 form; the standard library's parser
// handles it, and the pairs are folded the same way.
[[gnu::cold, gnu::noinline]] PyObject* parse_with_stdlib(PyObject* text) {
    Ref module = Ref::steal(PyImport_ImportModule("urllib.parse"));
    if (!module) return nullptr;
    Ref parse = Ref::steal(PyObject_GetAttrString(module.get(), "parse_qsl"));
    if (!parse) return nullptr;
    Ref kwnames = Ref::steal(Py_BuildValue("(s)", "keep_blank_values"));
    if (!kwnames) return nullptr;
    PyObject* args[2] = {text, Py_True};
    Ref pairs = Ref::steal(PyObject_Vectorcall(parse.get(), args, 1, kwnames.get()));
    if (!pairs) return nullptr;
    Ref result = Ref::steal(PyDict_New());
    if (!result) return nullptr;
    Ref it = Ref::steal(PyObject_GetIter(pairs.get()));
    if (!it) return nullptr;
    while (Ref pair = Ref::steal(PyIter_Next(it.get()))) {
        PyObject* name = PyTuple_GET_ITEM(pair.get(), 0);
        PyObject* value = PyTuple_GET_ITEM(pair.get(), 1);
        if (add_field(result.get(), Py_NewRef(name), Py_NewRef(value)) < 0) return nullptr;
    }
    if (PyErr_Occurred()) return nullptr;
    return result.release();
}

}  // namespace

PyObject* parse_www_form_urlencoded(PyObject* text) {
    if (text == Py_None) return PyDict_New();
    if (!PyUnicode_Check(text)) return capi::argument_type("text", "str", text);
    Py_ssize_t n;
    const char* s = PyUnicode_AsUTF8AndSize(text, &n);
    if (!s) {
        if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) return nullptr;
        PyErr_Clear();
        return parse_with_stdlib(text);
    }
    Ref result = Ref::steal(PyDict_New());
    if (!result) return nullptr;
    std::string scratch;
    const char* end = s + n;
    for (const char* p = s; p < end;) {
        const char* amp = static_cast<const char*>(memchr(p, '&', end - p));
        if (!amp) amp = end;
        if (amp > p) {
            const char* eq = static_cast<const char*>(memchr(p, '=', amp - p));
            PyObject* name = decode_piece(p, eq ? eq : amp, scratch);
            PyObject* value = eq ? decode_piece(eq + 1, amp, scratch) : Py_NewRef(S.empty);
            if (add_field(result.get(), name, value) < 0) return nullptr;
        }
        p = amp + 1;
    }
    return result.release();
}

}  // namespace tidewell::contents
