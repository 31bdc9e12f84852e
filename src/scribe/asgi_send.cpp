// Writing one Response to an ASGI server: the entity headers derived from the content,
// then the start event, whose header list has passed the same checks as the RSGI writer's.
// The body events are sent by the coroutines of tidewell._scribe_async.
#include <charconv>
#include <cstring>

#include "scribe_internal.h"

namespace tidewell::scribe {

namespace {

const MessageMethods& message_methods() {
    return *G.messages->message;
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

// The response's raw header list, made its own before it changes: a list that something
// else holds too (a module's prebuilt list, a handler's variable) is copied, since adding
// to it would add to every response built on it.
int own_raw_headers(PyObject* message) {
    if (message_methods()._ensure_raw_headers(message) < 0) return -1;
    PyObject*& field = reinterpret_cast<Message*>(message)->_raw_headers;
    if (Py_REFCNT(field) == 1) [[likely]]
        return 0;
    PyObject* copy = PyList_GetSlice(field, 0, PyList_GET_SIZE(field));
    if (!copy) return -1;
    PyObject* old = field;
    field = copy;
    Py_DECREF(old);
    return 0;
}

// Whether the response already carries `name`, in any letter case.
int carries(PyObject* message, PyObject* name) {
    PyObject* raw = reinterpret_cast<Message*>(message)->_raw_headers;
    if (PyList_Check(raw) && PyList_GET_SIZE(raw) == 0) [[likely]]
        return 0;
    return message_methods()._has_header(message, name);
}

// Appends a (name, value) pair to the response's own list. The pairs are shared tuples
// where they can be (immutable, so any number of lists may hold them).
int append_pair(PyObject* message, PyObject* pair) {
    if (own_raw_headers(message) < 0) return -1;
    return PyList_Append(reinterpret_cast<Message*>(message)->_raw_headers, pair);
}

int append_new(PyObject* message, PyObject* pair) {
    Ref held = Ref::steal(pair);
    return held ? append_pair(message, held.get()) : -1;
}

PyObject* pair_of(PyObject* name, PyObject* value) {
    return PyTuple_Pack(2, name, value);
}

// The content type's pair: a prebuilt one, or one made and checked here, so the pairs the
// entity headers add are all sound as they are made.
PyObject* content_type_pair(PyObject* type) {
    for (int i = 0; i < kPrebuiltCount; ++i) {
        if (type == G.prebuilt_ct[i]) return Py_NewRef(G.asgi_ct_pair[i]);
    }
    Ref value = Ref::steal(declared_type(type));
    if (!value || check_header_value_bytes(value.get(), G.h_content_type) < 0) return nullptr;
    return pair_of(G.h_content_type, value.get());
}

// (content-length, the decimal length); the pairs of short bodies are made once.
PyObject* length_pair(int64_t length) {
    bool cached = length < kCachedLengths;
    if (cached && G.asgi_length_pair[length]) return Py_NewRef(G.asgi_length_pair[length]);
    char digits[24];
    auto [end, ec] = std::to_chars(digits, digits + sizeof digits, length);
    (void)ec;  // 24 characters hold any int64_t
    Ref value = Ref::steal(PyBytes_FromStringAndSize(digits, end - digits));
    PyObject* pair = value ? pair_of(G.h_content_length, value.get()) : nullptr;
    if (pair && cached) G.asgi_length_pair[length] = Py_NewRef(pair);
    return pair;
}

// Statuses whose responses have no body and declare no length: a 1xx, 204 and 304 (where
// a length would describe the representation the client already has, not this response).
bool no_length(PyObject* message) {
    int status = reinterpret_cast<Response*>(message)->status;
    return status < 200 || status == 204 || status == 304;
}

}  // namespace

// A header the handler set itself is kept and not added again: two content-type or
// content-length headers make a response servers refuse. content-length and
// transfer-encoding go together: a response that declares either gets neither.
int set_headers_for_response_content(PyObject* message) {
    if (!capi::check_arg(message, G.Response, "message", false)) return -1;
    // Held: the message's content may be replaced while the headers are added.
    Ref content = Ref::borrow(reinterpret_cast<Message*>(message)->content);
    if (own_raw_headers(message) < 0) return -1;
    int has_length = carries(message, G.h_content_length);
    if (has_length == 0) has_length = carries(message, G.h_transfer_encoding);
    if (has_length < 0) return -1;
    if (content.get() == Py_None) {
        return has_length || no_length(message) ? 0 : append_pair(message, G.asgi_length_pair[0]);
    }
    auto* c = reinterpret_cast<Content*>(content.get());
    int has_type = carries(message, G.h_content_type);
    if (has_type < 0) return -1;
    if (!has_type && append_new(message, content_type_pair(capi::or_none(c->type))) < 0) {
        return -1;
    }
    if (has_length) return 0;
    if (c->length < 0) return append_pair(message, G.asgi_chunked_pair);
    return append_new(message, length_pair(c->length));
}

namespace {

// A name or value as the bytes ASGI takes, checked: exact bytes as they are, text as its
// Latin-1 (anything else through str()). `name` is what an error names.
PyObject* checked_bytes(PyObject* v, PyObject* name, int (*check_text)(PyObject*, PyObject*),
                        int (*check_bytes)(PyObject*, PyObject*)) {
    if (PyBytes_CheckExact(v)) return check_bytes(v, name) < 0 ? nullptr : Py_NewRef(v);
    if (PyBytes_Check(v)) {
        Ref exact =
            Ref::steal(PyBytes_FromStringAndSize(PyBytes_AS_STRING(v), PyBytes_GET_SIZE(v)));
        return exact ? checked_bytes(exact.get(), name, check_text, check_bytes) : nullptr;
    }
    Ref text = Ref::steal(capi::header_text(v));
    if (!text || check_text(text.get(), name) < 0) return nullptr;
    return PyUnicode_AsLatin1String(text.get());
}

// An exact (bytes, bytes) pair: checked without running any code.
bool plain_pair(PyObject* pair) {
    return PyTuple_CheckExact(pair) && PyTuple_GET_SIZE(pair) == 2 &&
           PyBytes_CheckExact(PyTuple_GET_ITEM(pair, 0)) &&
           PyBytes_CheckExact(PyTuple_GET_ITEM(pair, 1));
}

// The raw header list as ASGI sends it: the list itself when every pair is an exact
// (bytes, bytes) tuple, as the response's own methods make them; otherwise a new list of
// converted pairs. Every pair is checked. Converting an odd pair runs its code, which may
// change the list: a list whose length changed under the walk is refused.
PyObject* asgi_headers(PyObject* raw) {
    if (!PyList_Check(raw)) return capi::expected_type("list", raw);
    Ref list = Ref::borrow(raw);
    const Py_ssize_t n = PyList_GET_SIZE(raw);
    Ref out;  // made at the first pair that needs converting
    for (Py_ssize_t i = 0; i < n; ++i) {
        if (PyList_GET_SIZE(raw) != n) return headers_changed();
        Ref pair = Ref::borrow(PyList_GET_ITEM(raw, i));
        if (plain_pair(pair.get())) [[likely]] {
            PyObject* name = PyTuple_GET_ITEM(pair.get(), 0);
            if (check_header_name_bytes(name, name) < 0 ||
                check_header_value_bytes(PyTuple_GET_ITEM(pair.get(), 1), name) < 0) {
                return nullptr;
            }
            if (out && PyList_Append(out.get(), pair.get()) < 0) return nullptr;
            continue;
        }
        if (!out && !(out = Ref::steal(PyList_GetSlice(raw, 0, i)))) return nullptr;
        Ref name = Ref::steal(PySequence_GetItem(pair.get(), 0));
        if (!name) return nullptr;
        Ref value = Ref::steal(PySequence_GetItem(pair.get(), 1));
        if (!value) return nullptr;
        Ref name_bytes = Ref::steal(
            checked_bytes(name.get(), name.get(), check_header_name, check_header_name_bytes));
        if (!name_bytes) return nullptr;
        Ref value_bytes = Ref::steal(
            checked_bytes(value.get(), name.get(), check_header_value, check_header_value_bytes));
        if (!value_bytes) return nullptr;
        Ref converted = Ref::steal(PyTuple_Pack(2, name_bytes.get(), value_bytes.get()));
        if (!converted || PyList_Append(out.get(), converted.get()) < 0) return nullptr;
    }
    if (PyList_GET_SIZE(raw) != n) return headers_changed();
    return out ? out.release() : list.release();
}

}  // namespace

PyObject* asgi_start_event(PyObject* response) {
    if (!capi::check_arg(response, G.Response, "response", false)) return nullptr;
    if (check_status(reinterpret_cast<Response*>(response)->status) < 0) return nullptr;
    Message* m = reinterpret_cast<Message*>(response);
    // A response with no header of its own and an in-memory content (or none) ends up with
    // only the entity headers' pairs, sound as they are made, and no code runs while they
    // are added: its list needs no walk.
    bool entity_only = PyList_CheckExact(m->_raw_headers) &&
                       PyList_GET_SIZE(m->_raw_headers) == 0 && Py_REFCNT(m->_raw_headers) == 1 &&
                       (m->content == Py_None || is_native_content(m->content));
    if (set_headers_for_response_content(response) < 0) return nullptr;
    Ref headers =
        entity_only ? Ref::borrow(m->_raw_headers) : Ref::steal(asgi_headers(m->_raw_headers));
    if (!headers) return nullptr;
    Ref status = Ref::steal(PyLong_FromLong(reinterpret_cast<Response*>(response)->status));
    Ref event = Ref::steal(status ? _PyDict_NewPresized(3) : nullptr);
    if (!event || PyDict_SetItem(event.get(), S.type, S.http_response_start) < 0 ||
        PyDict_SetItem(event.get(), S.status, status.get()) < 0 ||
        PyDict_SetItem(event.get(), S.headers, headers.get()) < 0) {
        return nullptr;
    }
    return event.release();
}

PyObject* asgi_body_event(PyObject* body, int more_body) {
    Ref event = Ref::steal(_PyDict_NewPresized(3));
    if (!event || PyDict_SetItem(event.get(), S.type, S.http_response_body) < 0 ||
        PyDict_SetItem(event.get(), S.body, body) < 0) {
        return nullptr;
    }
    if (more_body >= 0 &&
        PyDict_SetItem(event.get(), S.more_body, more_body ? Py_True : Py_False) < 0) {
        return nullptr;
    }
    return event.release();
}

namespace {

const capi::Signature<1> set_headers_sig{"set_headers_for_response_content", {"message"}, 1};
const capi::Signature<1> start_sig{"_asgi_start_event", {"response"}, 1};

PyObject* py_set_headers(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* a[1];
    if (!set_headers_sig.parse(args, nargs, kwnames, a)) return nullptr;
    if (set_headers_for_response_content(a[0]) < 0) return nullptr;
    Py_RETURN_NONE;
}

PyObject* py_start_event(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* a[1];
    if (!start_sig.parse(args, nargs, kwnames, a)) return nullptr;
    return asgi_start_event(a[0]);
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
    G.v_empty = PyBytes_FromStringAndSize(nullptr, 0);
    PyObject* octet = get_interned_content_type_bytes("application/octet-stream", 24);
    G.v_octet_stream = octet ? Py_NewRef(octet) : PyBytes_FromString("application/octet-stream");
    if (!G.h_content_type || !G.h_content_length || !G.h_transfer_encoding || !G.v_zero ||
        !G.v_chunked || !G.v_empty || !G.v_octet_stream) {
        return -1;
    }
    G.asgi_chunked_pair = pair_of(G.h_transfer_encoding, G.v_chunked);
    G.asgi_length_pair[0] = pair_of(G.h_content_length, G.v_zero);
    if (!G.asgi_chunked_pair || !G.asgi_length_pair[0]) return -1;
    for (int i = 0; i < kPrebuiltCount; ++i) {
        if (!(G.asgi_ct_pair[i] = pair_of(G.h_content_type, G.prebuilt_ct[i]))) return -1;
    }
    return 0;
}

PyMethodDef asgi_methods[] = {
    {"set_headers_for_response_content", capi::fastcall(py_set_headers),
     METH_FASTCALL | METH_KEYWORDS,
     PyDoc_STR("set_headers_for_response_content($module, /, message)\n--\n\n"
               "Adds the entity headers of the response's content: content-type, and "
               "content-length or transfer-encoding chunked; a header the response already "
               "carries is kept, and a shared header list is copied first.")},
    {"_asgi_start_event", capi::fastcall(py_start_event), METH_FASTCALL | METH_KEYWORDS,
     PyDoc_STR("_asgi_start_event($module, /, response)\n--\n\n"
               "The http.response.start event of the response, its entity headers added and "
               "its status and headers checked.")},
    {nullptr},
};

}  // namespace tidewell::scribe
