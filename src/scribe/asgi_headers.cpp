// The entity headers of an ASGI response, derived from its content: content-type, and
// content-length or, for a body of open length, transfer-encoding chunked.
#include <cstdio>
#include <cstring>

#include "scribe_internal.h"

namespace tidewell::scribe {

namespace {

int add_header(PyObject* message, PyObject* name, PyObject* value) {
    return G.messages->message->_add_header(message, name, value);
}

// The content type to declare: the core's shared object for a known type.
PyObject* declared_type(PyObject* type) {
    if (PyBytes_Check(type) && PyBytes_GET_SIZE(type) > 0) {
        PyObject* shared =
            get_interned_content_type_bytes(PyBytes_AS_STRING(type), PyBytes_GET_SIZE(type));
        return Py_NewRef(shared ? shared : type);
    }
    if (type == Py_None || (PyBytes_Check(type) && PyBytes_GET_SIZE(type) == 0)) {
        return Py_NewRef(G.v_octet_stream);
    }
    // ASGI header values are bytes: a content type given as text is sent as its Latin-1.
    if (PyUnicode_Check(type)) {
        if (PyUnicode_GET_LENGTH(type) == 0) return Py_NewRef(G.v_octet_stream);
        return PyUnicode_AsLatin1String(type);
    }
    return capi::expected_type("bytes", type);
}

}  // namespace

int set_headers_for_response_content(PyObject* message) {
    if (!capi::check_arg(message, G.Response, "message", false)) return -1;
    // Held: the message's content may be replaced while the headers are added.
    Ref content = Ref::borrow(reinterpret_cast<Message*>(message)->content);
    if (content.get() == Py_None) return add_header(message, G.h_content_length, G.v_zero);
    auto* c = reinterpret_cast<Content*>(content.get());
    Ref type = Ref::steal(declared_type(capi::or_none(c->type)));
    if (!type || add_header(message, G.h_content_type, type.get()) < 0) return -1;
    if (c->length < 0) return add_header(message, G.h_transfer_encoding, G.v_chunked);
    char digits[24];
    int n = snprintf(digits, sizeof digits, "%lld", static_cast<long long>(c->length));
    Ref length = Ref::steal(PyBytes_FromStringAndSize(digits, n));
    if (!length) return -1;
    return add_header(message, G.h_content_length, length.get());
}

namespace {

const capi::Signature<1> set_headers_sig{"set_headers_for_response_content", {"message"}, 1};

PyObject* py_set_headers(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* a[1];
    if (!set_headers_sig.parse(args, nargs, kwnames, a)) return nullptr;
    if (set_headers_for_response_content(a[0]) < 0) return nullptr;
    Py_RETURN_NONE;
}

PyObject* shared_name(const char* name) {
    PyObject* shared = get_interned_header_name_bytes(name, strlen(name));
    return shared ? Py_NewRef(shared) : PyBytes_FromString(name);
}

}  // namespace

int init_asgi_headers() {
    G.h_content_type = shared_name("content-type");
    G.h_content_length = shared_name("content-length");
    G.h_transfer_encoding = shared_name("transfer-encoding");
    G.v_zero = PyBytes_FromString("0");
    G.v_chunked = PyBytes_FromString("chunked");
    PyObject* octet = get_interned_content_type_bytes("application/octet-stream", 24);
    G.v_octet_stream = octet ? Py_NewRef(octet) : PyBytes_FromString("application/octet-stream");
    return G.h_content_type && G.h_content_length && G.h_transfer_encoding && G.v_zero &&
                   G.v_chunked && G.v_octet_stream
               ? 0
               : -1;
}

PyMethodDef asgi_methods[] = {
    {"set_headers_for_response_content", capi::fastcall(py_set_headers),
     METH_FASTCALL | METH_KEYWORDS,
     PyDoc_STR("set_headers_for_response_content($module, /, message)\n--\n\n"
               "Appends the entity headers of the response's content: content-type, and "
               "content-length or transfer-encoding chunked.")},
    {nullptr},
};

}  // namespace tidewell::scribe
