// Whole-body reads: the content object to read from (made over the RSGI protocol on first
// use) and the declared-length check made before anything is read. The reading itself is
// a coroutine of the Python companion (python/tidewell/_bodies.py), which calls this once
// per read.
#include <string>

#include "messages_internal.h"

namespace tidewell::messages {

namespace {

[[gnu::cold]] PyObject* invalid_length() {
    PyErr_SetString(G.bad_request, "Invalid Content-Length header");
    return nullptr;
}

// A content-length value as an int: 1*DIGIT, with spaces or tabs around it. int() would
// also take signs, underscores and inner spaces, which the header does not allow.
PyObject* parse_content_length(PyObject* value) {
    const char* p;
    Py_ssize_t n;
    if (PyBytes_Check(value)) {
        p = PyBytes_AS_STRING(value);
        n = PyBytes_GET_SIZE(value);
    } else if (PyUnicode_Check(value) && PyUnicode_IS_ASCII(value)) {
        p = reinterpret_cast<const char*>(PyUnicode_1BYTE_DATA(value));
        n = PyUnicode_GET_LENGTH(value);
    } else {
        return invalid_length();
    }
    while (n > 0 && (*p == ' ' || *p == '\t')) ++p, --n;
    while (n > 0 && (p[n - 1] == ' ' || p[n - 1] == '\t')) --n;
    if (n == 0) return invalid_length();
    long long small = 0;
    for (Py_ssize_t i = 0; i < n; ++i) {
        if (p[i] < '0' || p[i] > '9') return invalid_length();
        small = small * 10 + (p[i] - '0');  // read only while n <= 18, where it cannot overflow
    }
    if (n <= 18) return PyLong_FromLongLong(small);
    return PyLong_FromString(std::string(p, n).c_str(), nullptr, 10);
}

// Refuses a declared length larger than the content's max_size (None or absent: no
// limit); a length within it is told to the content.
int check_declared_length(PyObject* self, PyObject* content) {
    Ref max_size;
    if (optional_attr(content, S.max_size, max_size) < 0) return -1;
    if (!max_size || max_size.get() == Py_None) return 0;
    Ref declared = Ref::steal(get_first_header_prepared(self, K.content_length));
    if (!declared) return -1;
    if (declared.get() == Py_None) return 0;
    Ref length = Ref::steal(parse_content_length(declared.get()));
    if (!length) return -1;
    int over = PyObject_RichCompareBool(length.get(), max_size.get(), Py_GT);
    if (over < 0) return -1;
    // Within the limit: the content may take the body whole, the server holding it to
    // the declared length (and reporting a body cut short, which chunk reads would not).
    if (!over) return PyObject_SetAttr(content, S.length, length.get());
    Ref error = Ref::steal(PyObject_CallOneArg(G.content_too_large, max_size.get()));
    if (error) PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.get())), error.get());
    return -1;
}

PyObject* py_content_for_read(PyObject*, PyObject* message) {
    if (!PyObject_TypeCheck(message, &MessageType)) {
        return PyErr_Format(PyExc_TypeError, "Expected Message, got %.200s",
                            Py_TYPE(message)->tp_name);
    }
    Message* m = as_message(message);
    Ref content = Ref::borrow(m->content);  // __bool__ may replace the field
    int truth = content_truth(content.get());
    if (truth < 0) return nullptr;
    if (!truth) {
        if (m->scope_protocol == Py_None) Py_RETURN_NONE;
        Ref protocol = Ref::borrow(m->scope_protocol);
        // A request kept its server's channel: an ASGI receive (its scope is a dict) or an
        // RSGI protocol.
        bool asgi = Py_IS_TYPE(message, &RequestType) && PyDict_Check(as_request(message)->scope);
        content =
            Ref::steal(PyObject_CallOneArg(asgi ? G.asgi_content : G.rsgi_content, protocol.get()));
        if (!content) return nullptr;
        set_field(m->content, content.get());
    }
    if (check_declared_length(message, content.get()) < 0) return nullptr;
    return content.release();
}

}  // namespace

PyMethodDef body_functions[] = {
    {"_content_for_read", py_content_for_read, METH_O,
     PyDoc_STR("_content_for_read(message, /)\n--\n\n"
               "The content a whole-body read uses (an RSGIContent or ASGIContent over the\n"
               "server's channel is made and kept on first use), or None; a declared length\n"
               "over its max_size raises ContentTooLarge before anything is read.")},
    {nullptr},
};

}  // namespace tidewell::messages
