// Writing one Response to an RSGI protocol object: the (str, str) header list, then one
// protocol call chosen by the kind of content, or a coroutine for streamed content.
#include <cstring>
#include <iterator>
#include <span>
#include <string_view>

#include "core/names.h"

#include "scribe_internal.h"
#include "tidewell/ascii.h"

namespace tidewell::scribe {

namespace {

// A header name or value as the str RSGI takes: exact bytes found in `known` (shared
// objects, sound by construction) as they are, anything else as its text, checked by
// `check`. `name` is what an error names.
PyObject* checked_text(PyObject* v, PyObject* known, PyObject* name,
                       int (*check)(PyObject*, PyObject*)) {
    if (PyBytes_CheckExact(v)) [[likely]] {
        if (PyObject* hit = PyDict_GetItemWithError(known, v)) return Py_NewRef(hit);
        if (PyErr_Occurred()) return nullptr;
    }
    Ref text = Ref::steal(capi::header_text(v));
    if (!text || check(text.get(), name) < 0) return nullptr;
    return text.release();
}

PyObject* name_text(PyObject* name) {
    return checked_text(name, G.known_name_str, name, check_header_name);
}

PyObject* value_text(PyObject* value, PyObject* name) {
    return checked_text(value, G.known_val_str, name, check_header_value);
}

// Whether `name` names `header` (an ASCII lower-case str). Header names are
// case-insensitive: a handler that wrote b"Content-Type" has set the content type as surely
// as one that wrote b"content-type".
bool names(PyObject* name, PyObject* header) {
    if (name == header) return true;
    Py_ssize_t n = PyUnicode_GET_LENGTH(header);
    return PyUnicode_Check(name) && PyUnicode_IS_ASCII(name) && PyUnicode_GET_LENGTH(name) == n &&
           ascii::equals_lowered(static_cast<const char*>(PyUnicode_DATA(name)),
                                 static_cast<const char*>(PyUnicode_DATA(header)), n);
}

// The content type as the str RSGI wants: the shared text of a known type, else checked
// like any header value.
PyObject* content_type_text(PyObject* type) {
    if (PyObject* hit = PyDict_GetItemWithError(G.ct_str_cache, type)) {
        if (!PyUnicode_Check(hit)) return capi::expected_type("str", hit);
        return Py_NewRef(hit);
    }
    if (PyErr_Occurred()) return nullptr;
    return value_text(type, S.content_type);
}

PyObject* content_type_pair_list(PyObject* type) {
    Ref text = Ref::steal(content_type_text(type));
    if (!text) return nullptr;
    Ref pair = Ref::steal(PyTuple_Pack(2, S.content_type, text.get()));
    if (!pair) return nullptr;
    PyObject* list = PyList_New(1);
    if (list) PyList_SET_ITEM(list, 0, pair.release());
    return list;
}

// A response without raw headers: a shared list whenever the content type allows it.
PyObject* headers_for_content_only(PyObject* type) {
    for (int i = 0; i < kPrebuiltCount; ++i) {
        if (type == G.prebuilt_ct[i]) return Py_NewRef(G.prebuilt_list[i]);
    }
    if (PyObject* hit = PyDict_GetItemWithError(G.static_headers_by_ct, type)) {
        if (!PyList_Check(hit)) return capi::expected_type("list", hit);
        return Py_NewRef(hit);
    }
    if (PyErr_Occurred()) return nullptr;
    return content_type_pair_list(type);
}

// The raw header list as checked (str, str) pairs. Converting an odd name or value runs
// its __str__, which may change the list: every pair is held while it is used, and a
// list whose length changed under the walk is refused rather than read past its end.
[[gnu::noinline]] PyObject* convert_raw_headers(PyObject* raw, PyObject* type) {
    Ref fast = Ref::steal(PySequence_Fast(raw, "the raw headers must be iterable"));
    if (!fast) return nullptr;
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(fast.get());
    Ref list = Ref::steal(PyList_New(n));
    if (!list) return nullptr;
    bool has_content_type = false;
    for (Py_ssize_t i = 0; i < n; ++i) {
        if (PySequence_Fast_GET_SIZE(fast.get()) != n) return headers_changed();
        Ref pair = Ref::borrow(PySequence_Fast_GET_ITEM(fast.get(), i));
        Ref name, value;
        if (PyTuple_CheckExact(pair.get()) && PyTuple_GET_SIZE(pair.get()) == 2) {
            name = Ref::borrow(PyTuple_GET_ITEM(pair.get(), 0));
            value = Ref::borrow(PyTuple_GET_ITEM(pair.get(), 1));
        } else {
            name = Ref::steal(PySequence_GetItem(pair.get(), 0));
            if (!name) return nullptr;
            value = Ref::steal(PySequence_GetItem(pair.get(), 1));
            if (!value) return nullptr;
        }
        Ref name_str = Ref::steal(name_text(name.get()));
        if (!name_str) return nullptr;
        Ref value_str = Ref::steal(value_text(value.get(), name.get()));
        if (!value_str) return nullptr;
        if (!has_content_type && names(name_str.get(), S.content_type)) has_content_type = true;
        PyObject* out = PyTuple_Pack(2, name_str.get(), value_str.get());
        if (!out) return nullptr;
        PyList_SET_ITEM(list.get(), i, out);
    }
    if (PySequence_Fast_GET_SIZE(fast.get()) != n) return headers_changed();
    if (!has_content_type && type != Py_None) {
        Ref text = Ref::steal(content_type_text(type));
        if (!text) return nullptr;
        Ref pair = Ref::steal(PyTuple_Pack(2, S.content_type, text.get()));
        if (!pair || PyList_Append(list.get(), pair.get()) < 0) return nullptr;
    }
    return list.release();
}

// One response on its way to the protocol. `reached` turns true as the protocol is
// called: a failure before that is the response's own (the handler's), after it the
// protocol's or the client's.
struct Writer {
    PyObject* protocol;
    PyObject* status = nullptr;
    PyObject* headers = nullptr;
    bool reached = false;

    // protocol.<method>(status, headers[, extra...]); the call's own result is ignored.
    int call(PyObject* method, PyObject* a = nullptr, PyObject* b = nullptr,
             PyObject* c = nullptr) {
        reached = true;
        PyObject* stack[7] = {nullptr, protocol, status, headers, a, b, c};
        size_t n = a ? (b ? (c ? 6 : 5) : 4) : 3;
        PyObject* r = PyObject_VectorcallMethod(method, stack + 1,
                                                n | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
        if (!r) return -1;
        Py_DECREF(r);
        return 0;
    }
};

// The headers of a file response, declaring the content's length unless the response
// does: without it granian sends the file chunked, and a HEAD with no length at all. A
// new list, since the one given may be shared.
PyObject* with_file_length(PyObject* headers, PyObject* content) {
    int64_t length = reinterpret_cast<Content*>(content)->length;
    Py_ssize_t n = PyList_GET_SIZE(headers);
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* pair = PyList_GET_ITEM(headers, i);
        if (length < 0 || names(PyTuple_GET_ITEM(pair, 0), S.content_length)) {
            return Py_NewRef(headers);
        }
    }
    if (length < 0) return Py_NewRef(headers);
    Ref value = Ref::steal(PyUnicode_FromFormat("%lld", static_cast<long long>(length)));
    Ref pair = Ref::steal(value ? PyTuple_Pack(2, S.content_length, value.get()) : nullptr);
    Ref list = Ref::steal(pair ? PyList_GetSlice(headers, 0, n) : nullptr);
    if (!list || PyList_Append(list.get(), pair.get()) < 0) return nullptr;
    return list.release();
}

// Content that names a file: 1 when the protocol took it, 0 to send the body instead, -1
// on error. Only classes other than the native in-memory ones can carry a file path.
[[gnu::noinline]] int send_file(Writer& w, PyObject* content) {
    PyObject* raw_path = nullptr;
    if (PyObject_GetOptionalAttr(content, S.file_path, &raw_path) < 0) return -1;
    Ref file_path = Ref::steal(raw_path);
    if (!file_path || file_path.get() == Py_None) return 0;
    int has_file = PyObject_HasAttrWithError(w.protocol, S.response_file);
    if (has_file <= 0) return has_file;
    PyObject* raw_range = nullptr;
    if (PyObject_GetOptionalAttr(content, S.file_range, &raw_range) < 0) return -1;
    Ref file_range = Ref::steal(raw_range);
    Ref start, end;
    bool has_range = file_range && file_range.get() != Py_None;
    if (has_range) {
        int can_range = PyObject_HasAttrWithError(w.protocol, S.response_file_range);
        if (can_range < 0) return -1;
        if (can_range) {
            start = Ref::steal(PySequence_GetItem(file_range.get(), 0));
            if (!start) return -1;
            end = Ref::steal(PySequence_GetItem(file_range.get(), 1));
            if (!end) return -1;
        }
    }
    // The content's length is what goes out, unless a range falls back to the whole file.
    Ref headers = Ref::steal(has_range && !start ? Py_NewRef(w.headers)
                                                 : with_file_length(w.headers, content));
    if (!headers) return -1;
    PyObject* given = w.headers;
    w.headers = headers.get();
    int r = start ? w.call(S.response_file_range, file_path.get(), start.get(), end.get())
                  : w.call(S.response_file, file_path.get());
    w.headers = given;
    return r < 0 ? -1 : 1;
}

// A body that is neither exactly bytes nor exactly str.
[[gnu::noinline]] PyObject* send_other_body(Writer& w, PyObject* response, PyObject* content,
                                            PyObject* body) {
    if (body == Py_None) {
        int streamed = is_instance_of(content, G.StreamedContent);
        if (streamed < 0) return nullptr;
        if (streamed) {
            PyObject* args[] = {response, w.protocol, w.headers, content};
            return call_global(S._send_rsgi_stream, args, 4);
        }
        if (w.call(S.response_empty) < 0) return nullptr;
        Py_RETURN_NONE;
    }
    if (PyByteArray_Check(body) || PyMemoryView_Check(body) || PyBytes_Check(body)) {
        if (w.call(S.response_bytes, body) < 0) return nullptr;
        Py_RETURN_NONE;
    }
    Ref text = Ref::steal(PyObject_Str(body));
    if (!text || w.call(S.response_str, text.get()) < 0) return nullptr;
    Py_RETURN_NONE;
}

PyObject* write_rsgi(Writer& w, PyObject* response) {
    auto* resp = reinterpret_cast<Response*>(response);
    if (check_status(resp->status) < 0) return nullptr;
    // Held: converting an odd header runs Python code, which may replace these fields.
    Ref raw = Ref::borrow(resp->base._raw_headers);
    Ref content = Ref::borrow(resp->base.content);
    Ref type = Ref::borrow(content.get() == Py_None
                               ? Py_None
                               : capi::or_none(reinterpret_cast<Content*>(content.get())->type));

    Ref headers;
    if (raw.get() == Py_None || (PyList_CheckExact(raw.get()) && PyList_GET_SIZE(raw.get()) == 0)) {
        headers = Ref::steal(type.get() == Py_None ? Py_NewRef(G.empty_headers)
                                                   : headers_for_content_only(type.get()));
    } else {
        headers = Ref::steal(convert_raw_headers(raw.get(), type.get()));
    }
    if (!headers) return nullptr;
    Ref status = Ref::steal(PyLong_FromLong(resp->status));
    if (!status) return nullptr;
    w.status = status.get();
    w.headers = headers.get();

    if (content.get() == Py_None) {
        if (w.call(S.response_empty) < 0) return nullptr;
        Py_RETURN_NONE;
    }
    if (!is_native_content(content.get())) [[unlikely]] {
        int sent = send_file(w, content.get());
        if (sent < 0) return nullptr;
        if (sent) Py_RETURN_NONE;
    }
    Ref body = Ref::borrow(capi::or_none(reinterpret_cast<Content*>(content.get())->body));
    PyObject* method;
    if (PyBytes_CheckExact(body.get())) {
        method = S.response_bytes;
    } else if (PyUnicode_CheckExact(body.get())) {
        method = S.response_str;
    } else {
        return send_other_body(w, response, content.get(), body.get());
    }
    if (w.call(method, body.get()) < 0) return nullptr;
    Py_RETURN_NONE;
}

}  // namespace

PyObject* send_rsgi(PyObject* response, PyObject* protocol, bool* refused) {
    Writer w{protocol};
    *refused = true;
    PyObject* result = nullptr;
    if (capi::check_arg(response, G.Response, "response", false)) {
        result = write_rsgi(w, response);
    }
    *refused = !result && !w.reached;
    return result;
}

PyObject* send_rsgi_response_sync(PyObject* response, PyObject* protocol) {
    bool refused;
    return send_rsgi(response, protocol, &refused);
}

namespace {

const capi::Signature<2> send_sync_sig{"send_rsgi_response_sync", {"response", "protocol"}, 2};

PyObject* py_send_rsgi_response_sync(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                                     PyObject* kwnames) {
    PyObject* a[2];
    if (!send_sync_sig.parse(args, nargs, kwnames, a)) return nullptr;
    return send_rsgi_response_sync(a[0], a[1]);
}

PyObject* make_str_pair_list(PyObject* value) {
    Ref pair = Ref::steal(PyTuple_Pack(2, S.content_type, value));
    if (!pair) return nullptr;
    PyObject* list = PyList_New(1);
    if (list) PyList_SET_ITEM(list, 0, pair.release());
    return list;
}

// dict[key] = value where both are new references (null after a failed call).
int set_new(PyObject* dict, PyObject* key, PyObject* value) {
    Ref k = Ref::steal(key), v = Ref::steal(value);
    if (!k || !v) return -1;
    return PyDict_SetItem(dict, k.get(), v.get());
}

// bytes -> the same text as str, for each name, into a new module-level dict.
int add_text_table(PyObject* module, const char* attr, std::span<const std::string_view> names,
                   PyObject*& out) {
    Ref dict = Ref::steal(PyDict_New());
    if (!dict) return -1;
    for (std::string_view name : names) {
        PyObject* key = get_interned_header_name_bytes(name.data(), name.size());
        if (!key) key = get_interned_content_type_bytes(name.data(), name.size());
        PyObject* k = key ? Py_NewRef(key) : PyBytes_FromStringAndSize(name.data(), name.size());
        PyObject* text = PyUnicode_FromStringAndSize(name.data(), name.size());
        if (text) PyUnicode_InternInPlace(&text);
        if (set_new(dict.get(), k, text) < 0) return -1;
    }
    out = Py_NewRef(dict.get());  // kept for the process, like the module
    return PyModule_Add(module, attr, dict.release());
}

// The names responses send most lead the core's table of shared names.
constexpr auto kKnownNames = std::span(core::kHeaderNames).first<25>();
static_assert(kKnownNames.back() == "x-frame-options");

constexpr std::string_view kKnownValues[] = {
    "application/json",
    "text/plain; charset=utf-8",
    "text/plain",
    "text/html; charset=utf-8",
    "text/html",
    "chunked",
    "keep-alive",
    "close",
    "0",
};

constexpr const char* kPrebuiltNames[] = {
    "_PREBUILT_JSON_HEADERS",       "_PREBUILT_TEXT_PLAIN_UTF8_HEADERS",
    "_PREBUILT_TEXT_PLAIN_HEADERS", "_PREBUILT_TEXT_HTML_UTF8_HEADERS",
    "_PREBUILT_TEXT_HTML_HEADERS",
};

}  // namespace

int init_rsgi_tables(PyObject* module) {
    static_assert(std::size(kKnownValues) == 9);
    if (add_text_table(module, "_KNOWN_OUTBOUND_HEADER_NAME_STR", kKnownNames, G.known_name_str) <
            0 ||
        add_text_table(module, "_KNOWN_OUTBOUND_HEADER_VAL_STR", kKnownValues, G.known_val_str) <
            0) {
        return -1;
    }
    G.empty_headers = PyList_New(0);
    G.static_headers_by_ct = PyDict_New();
    G.ct_str_cache = PyDict_New();
    if (!G.empty_headers || !G.static_headers_by_ct || !G.ct_str_cache) return -1;
    for (int i = 0; i < kPrebuiltCount; ++i) {
        const char* type = kPrebuiltTypes[i];
        size_t len = strlen(type);
        // The value text is the known-value table's own str, so equal values share it.
        Ref type_bytes = Ref::steal(PyBytes_FromStringAndSize(type, len));
        if (!type_bytes) return -1;
        PyObject* text = PyDict_GetItemWithError(G.known_val_str, type_bytes.get());
        if (!text) return PyErr_Occurred() ? -1 : capi::raise(PyExc_SystemError, type);
        PyObject* shared = get_interned_content_type_bytes(type, len);
        G.prebuilt_ct[i] = shared ? Py_NewRef(shared) : type_bytes.release();
        G.prebuilt_list[i] = make_str_pair_list(text);
        if (!G.prebuilt_list[i]) return -1;
        if (PyDict_SetItem(G.static_headers_by_ct, G.prebuilt_ct[i], G.prebuilt_list[i]) < 0 ||
            PyDict_SetItem(G.ct_str_cache, G.prebuilt_ct[i], text) < 0 ||
            PyModule_AddObjectRef(module, kPrebuiltNames[i], G.prebuilt_list[i]) < 0) {
            return -1;
        }
    }
    if (PyModule_AddObjectRef(module, "_EMPTY_HEADERS", G.empty_headers) < 0 ||
        PyModule_AddObjectRef(module, "_STATIC_HEADERS_BY_CT_BYTES", G.static_headers_by_ct) < 0 ||
        PyModule_AddObjectRef(module, "_CT_STR_CACHE", G.ct_str_cache) < 0) {
        return -1;
    }
    return 0;
}

PyMethodDef rsgi_send_methods[] = {
    {"send_rsgi_response_sync", capi::fastcall(py_send_rsgi_response_sync),
     METH_FASTCALL | METH_KEYWORDS,
     PyDoc_STR("send_rsgi_response_sync($module, /, response, protocol)\n--\n\n"
               "Hands the response to the RSGI protocol in one call and returns None, or "
               "returns a coroutine to await when the content is streamed.")},
    {nullptr},
};

}  // namespace tidewell::scribe
