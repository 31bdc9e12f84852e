// The URL type: construction (the per-request hot path), comparison, and the Python
// faces of the methods whose bodies live in compose.cpp.
#include <cstring>

#include "url_internal.h"

namespace tidewell::url {

PyObject* InvalidURL = nullptr;

namespace {

// Schemes seen on almost every absolute URL share one bytes object each.
PyObject* http_bytes = nullptr;
PyObject* https_bytes = nullptr;

// A new reference to s[start, end) of `value`; the whole text is `value` itself.
inline PyObject* slice(PyObject* value, Py_ssize_t start, Py_ssize_t end) {
    if (start == 0 && end == PyBytes_GET_SIZE(value)) return Py_NewRef(value);
    return PyBytes_FromStringAndSize(PyBytes_AS_STRING(value) + start, end - start);
}

inline PyObject* slice_or_none(PyObject* value, Py_ssize_t start, Py_ssize_t end) {
    return start < 0 ? Py_None : slice(value, start, end);
}

PyObject* scheme_of(PyObject* value, Py_ssize_t end) {
    const char* s = PyBytes_AS_STRING(value);
    if (end == 5 && std::memcmp(s, "https", 5) == 0) return Py_NewRef(https_bytes);
    if (end == 4 && std::memcmp(s, "http", 4) == 0) return Py_NewRef(http_bytes);
    return slice(value, 0, end);
}

[[gnu::cold, gnu::noinline]] PyObject* raise_split_error(const char* s, const SplitError& err) {
    std::string_view part(s + err.pos, static_cast<size_t>(err.len));
    switch (err.kind) {
        case SplitError::Control:
            return PyErr_Format(InvalidURL,
                                "URL contains the control character 0x%02x at index %zd",
                                static_cast<unsigned char>(s[err.pos]), err.pos);
        case SplitError::Port:
            return raise_invalid("invalid port (expected a number from 0 to 65535)", part);
        case SplitError::IPLiteral:
            return raise_invalid("invalid IP literal host", part);
        case SplitError::HostChar:
            return raise_invalid("invalid character in host", part);
        case SplitError::None:
            break;
    }
    return PyErr_Format(PyExc_SystemError, "URL split failed without a reason");
}

// Fills a freshly allocated URL (all fields null) from `value`, an exact bytes object.
// On failure the fields set so far are released by the caller's dealloc.
int fill(URL* self, PyObject* value) {
    const char* s = PyBytes_AS_STRING(value);
    Py_ssize_t n = PyBytes_GET_SIZE(value);
    Split sp;
    SplitError err;
    if (!split_url(s, n, sp, err)) [[unlikely]] {
        raise_split_error(s, err);
        return -1;
    }
    self->value = Py_NewRef(value);
    self->port = sp.port;
    self->is_absolute = sp.scheme_end >= 0;
    self->schema = sp.scheme_end >= 0 ? scheme_of(value, sp.scheme_end) : Py_None;
    self->host = slice_or_none(value, sp.host_start, sp.host_end);
    self->path = slice(value, sp.path_start, sp.path_end);
    self->query = slice_or_none(value, sp.query_start, sp.query_end);
    self->fragment = slice_or_none(value, sp.fragment_start, n);
    if (!self->schema || !self->host || !self->path || !self->query || !self->fragment) {
        return -1;
    }
    return 0;
}

void url_dealloc(PyObject* op) {
    URL* self = as_url(op);
    Py_XDECREF(self->value);
    Py_XDECREF(self->schema);
    Py_XDECREF(self->host);
    Py_XDECREF(self->path);
    Py_XDECREF(self->query);
    Py_XDECREF(self->fragment);
    Py_TYPE(op)->tp_free(op);
}

// Nulls every field, so a failure part-way leaves an object that dealloc can release.
inline void clear_fields(URL* self) {
    self->value = self->schema = self->host = nullptr;
    self->path = self->query = self->fragment = nullptr;
    self->port = 0;
    self->is_absolute = 0;
}

PyObject* new_url(PyTypeObject* type, PyObject* value) {
    URL* self;
    if (type == &URLType) [[likely]] {
        // The exact type is not collected by the GC and needs no zero-filled block.
        self = PyObject_New(URL, &URLType);
    } else {
        self = reinterpret_cast<URL*>(type->tp_alloc(type, 0));
    }
    if (!self) return nullptr;
    clear_fields(self);
    if (fill(self, value) < 0) {
        Py_DECREF(self);
        return nullptr;
    }
    return reinterpret_cast<PyObject*>(self);
}

// Exact bytes for `value`: bytes subclasses are copied so `value` is always plain bytes.
PyObject* new_url_checked(PyTypeObject* type, PyObject* value) {
    if (PyBytes_CheckExact(value)) [[likely]]
        return new_url(type, value);
    if (!PyBytes_Check(value)) return capi::argument_type("value", "bytes", value);
    Ref copy =
        Ref::steal(PyBytes_FromStringAndSize(PyBytes_AS_STRING(value), PyBytes_GET_SIZE(value)));
    return copy ? new_url(type, copy.get()) : nullptr;
}

// Recently parsed URLs by text. A server sees the same few paths again and again, and a
// URL is immutable, so a repeated text returns the URL already made: no parse and no
// allocation. Direct-mapped on the bytes hash (which the bytes object caches), checked
// byte for byte, short texts only so the cache stays small (at most 256 entries of up
// to 256 bytes of text each).
constexpr size_t kCacheSlots = 256;
constexpr Py_ssize_t kCacheMaxLength = 256;
URL* cache[kCacheSlots];

inline bool same_text(PyObject* a, PyObject* b) {
    Py_ssize_t n = PyBytes_GET_SIZE(a);
    return a == b ||
           (n == PyBytes_GET_SIZE(b) &&
            std::memcmp(PyBytes_AS_STRING(a), PyBytes_AS_STRING(b), static_cast<size_t>(n)) == 0);
}

// URL(value) for an exact bytes `value` and the exact type.
PyObject* cached_url(PyObject* value) {
    if (PyBytes_GET_SIZE(value) > kCacheMaxLength) return new_url(&URLType, value);
    Py_hash_t hash = PyObject_Hash(value);  // cannot fail for bytes
    URL*& slot = cache[static_cast<size_t>(hash) & (kCacheSlots - 1)];
    if (slot && same_text(slot->value, value)) return Py_NewRef(slot);
    PyObject* made = new_url(&URLType, value);
    if (!made) return nullptr;
    URL* old = slot;
    slot = as_url(Py_NewRef(made));
    Py_XDECREF(old);
    return made;
}

const capi::Signature<1> url_sig{"URL", {"value"}, 1};

PyObject* url_vectorcall(PyObject* type, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    PyObject* a[1];
    if (PyVectorcall_NARGS(nargsf) == 1 && !kwnames && PyBytes_CheckExact(args[0]) &&
        type == reinterpret_cast<PyObject*>(&URLType)) [[likely]] {
        return cached_url(args[0]);
    }
    if (!url_sig.parse(args, PyVectorcall_NARGS(nargsf), kwnames, a)) return nullptr;
    return new_url_checked(reinterpret_cast<PyTypeObject*>(type), a[0]);
}

// Subclasses are constructed through tp_new.
PyObject* url_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    PyObject* a[1];
    if (!capi::parse_tuple_dict(url_sig, args, kwargs, a)) return nullptr;
    return new_url_checked(type, a[0]);
}

PyObject* url_repr(PyObject* self) {
    Ref name = Ref::steal(PyType_GetName(Py_TYPE(self)));
    return name ? PyUnicode_FromFormat("%U(%R)", name.get(), as_url(self)->value) : nullptr;
}

Py_hash_t url_hash(PyObject* self) {
    return PyObject_Hash(as_url(self)->value);
}

PyObject* url_richcompare(PyObject* a, PyObject* b, int op) {
    if ((op != Py_EQ && op != Py_NE) || !PyObject_TypeCheck(b, &URLType)) {
        Py_RETURN_NOTIMPLEMENTED;
    }
    PyObject* x = as_url(a)->value;
    PyObject* y = as_url(b)->value;
    bool equal = PyBytes_GET_SIZE(x) == PyBytes_GET_SIZE(y) &&
                 std::memcmp(PyBytes_AS_STRING(x), PyBytes_AS_STRING(y),
                             static_cast<size_t>(PyBytes_GET_SIZE(x))) == 0;
    return Py_NewRef((equal == (op == Py_EQ)) ? Py_True : Py_False);
}

// ---------------------------------------------------------------------------------------
// Methods. The native table entries honour a redefinition in a Python subclass; the
// Python methods below reach the built-in bodies directly (attribute lookup has already
// found the redefinition when there is one).

capi::OverrideSlot join_slot, base_url_slot, with_host_slot, with_scheme_slot, with_query_slot;

// Runs the redefinition of a method for a subclass instance, or the built-in body.
template <class... A>
PyObject* dispatch(capi::OverrideSlot& slot, PyObject* (*body)(PyObject*, A...), PyObject* self,
                   A... args) {
    return slot.dispatch_instance(&URLType, self, {args...}, "a URL",
                                  [&] { return body(self, args...); });
}

bool check_url_arg(PyObject* value, const char* name) {
    return capi::check_arg(value, &URLType, name, false);
}

PyObject* native_join(PyObject* self, PyObject* other) {
    if (!check_url_arg(other, "other")) return nullptr;
    return dispatch(join_slot, join_body, self, other);
}
PyObject* native_base_url(PyObject* self) {
    return dispatch(base_url_slot, base_url_body, self);
}
PyObject* native_with_host(PyObject* self, PyObject* host) {
    if (!check_bytes_arg(host, "host", false)) return nullptr;
    return dispatch(with_host_slot, with_host_body, self, host);
}
PyObject* native_with_scheme(PyObject* self, PyObject* scheme) {
    if (!check_bytes_arg(scheme, "scheme", false)) return nullptr;
    return dispatch(with_scheme_slot, with_scheme_body, self, scheme);
}
PyObject* native_with_query(PyObject* self, PyObject* query) {
    if (!check_bytes_arg(query, "query", true)) return nullptr;
    return dispatch(with_query_slot, with_query_body, self, query);
}

const capi::Signature<1> join_sig{"URL.join", {"other"}, 1};
const capi::Signature<1> with_host_sig{"URL.with_host", {"host"}, 1};
const capi::Signature<1> with_scheme_sig{"URL.with_scheme", {"scheme"}, 1};
const capi::Signature<1> with_query_sig{"URL.with_query", {"query"}, 1};

// One Python method over a one-argument body, checked like the native entry.
template <const capi::Signature<1>& sig, bool (*check)(PyObject*, const char*, bool), bool nullable,
          PyObject* (*body)(PyObject*, PyObject*)>
PyObject* py_method1(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* a[1];
    if (!sig.parse(args, nargs, kwnames, a)) return nullptr;
    if (!check(a[0], sig.names[0], nullable)) return nullptr;
    return body(self, a[0]);
}

bool check_url_arg3(PyObject* value, const char* name, bool) {
    return check_url_arg(value, name);
}

PyObject* py_base_url(PyObject* self, PyObject* const*, Py_ssize_t nargs, PyObject* kwnames) {
    if (!capi::no_arguments("URL.base_url", nargs, kwnames)) return nullptr;
    return base_url_body(self);
}

PyObject* py_reduce(PyObject* self, PyObject*) {
    return Py_BuildValue("O(O)", Py_TYPE(self), as_url(self)->value);
}

PyObject* py_bytes(PyObject* self, PyObject*) {
    return Py_NewRef(as_url(self)->value);
}

PyObject* get_is_absolute(PyObject* self, void*) {
    return Py_NewRef(as_url(self)->is_absolute ? Py_True : Py_False);
}

#define FASTCALL_KW(fn) reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fn))

PyMethodDef url_methods[] = {
    {"join", FASTCALL_KW((py_method1<join_sig, check_url_arg3, false, join_body>)),
     METH_FASTCALL | METH_KEYWORDS,
     PyDoc_STR("join($self, /, other)\n--\n\n"
               "Resolve the reference `other` against this URL (RFC 3986, 5.2).")},
    {"base_url", FASTCALL_KW(py_base_url), METH_FASTCALL | METH_KEYWORDS,
     PyDoc_STR("base_url($self, /)\n--\n\nscheme://host[:port] of this URL.")},
    {"with_host", FASTCALL_KW((py_method1<with_host_sig, check_bytes_arg, false, with_host_body>)),
     METH_FASTCALL | METH_KEYWORDS,
     PyDoc_STR("with_host($self, /, host)\n--\n\nThis URL with another host (the port is kept).")},
    {"with_scheme",
     FASTCALL_KW((py_method1<with_scheme_sig, check_bytes_arg, false, with_scheme_body>)),
     METH_FASTCALL | METH_KEYWORDS,
     PyDoc_STR("with_scheme($self, /, scheme)\n--\n\nThis URL with another scheme.")},
    {"with_query",
     FASTCALL_KW((py_method1<with_query_sig, check_bytes_arg, true, with_query_body>)),
     METH_FASTCALL | METH_KEYWORDS,
     PyDoc_STR("with_query($self, /, query)\n--\n\n"
               "This URL with another query; None or b'' removes it.")},
    {"__reduce__", py_reduce, METH_NOARGS, nullptr},
    {"__bytes__", py_bytes, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyMemberDef url_members[] = {
    {"value", Py_T_OBJECT_EX, offsetof(URL, value), Py_READONLY, nullptr},
    {"schema", Py_T_OBJECT_EX, offsetof(URL, schema), Py_READONLY, nullptr},
    {"host", Py_T_OBJECT_EX, offsetof(URL, host), Py_READONLY, nullptr},
    {"port", Py_T_INT, offsetof(URL, port), Py_READONLY, nullptr},
    {"path", Py_T_OBJECT_EX, offsetof(URL, path), Py_READONLY, nullptr},
    {"query", Py_T_OBJECT_EX, offsetof(URL, query), Py_READONLY, nullptr},
    {"fragment", Py_T_OBJECT_EX, offsetof(URL, fragment), Py_READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyGetSetDef url_getset[] = {
    {"is_absolute", get_is_absolute, nullptr, PyDoc_STR("True when the URL has a scheme."),
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

}  // namespace

PyObject* raise_invalid(const char* what, std::string_view part) {
    Ref shown =
        Ref::steal(PyBytes_FromStringAndSize(part.data(), static_cast<Py_ssize_t>(part.size())));
    if (!shown) return nullptr;
    return PyErr_Format(InvalidURL, "%s: %R", what, shown.get());
}

PyObject* url_from_bytes(PyObject* value) {
    return cached_url(value);
}

PyObject* url_from_text(std::string_view text) {
    Ref value =
        Ref::steal(PyBytes_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
    return value ? new_url(&URLType, value.get()) : nullptr;
}

int init_url_type() {
    http_bytes = PyBytes_FromString("http");
    https_bytes = PyBytes_FromString("https");
    if (!http_bytes || !https_bytes) return -1;
    if (PyType_Ready(&URLType) < 0) return -1;
    auto* t = &URLType;
    if (join_slot.init(t, "join") < 0 || base_url_slot.init(t, "base_url") < 0 ||
        with_host_slot.init(t, "with_host") < 0 || with_scheme_slot.init(t, "with_scheme") < 0 ||
        with_query_slot.init(t, "with_query") < 0) {
        return -1;
    }
    return 0;
}

const URLMethods url_native_methods = {
    native_join, native_base_url, native_with_host, native_with_scheme, native_with_query,
};

// clang-format off
PyTypeObject URLType = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "tidewell.url.URL",
    .tp_basicsize = sizeof(URL),
    .tp_dealloc = url_dealloc,
    .tp_repr = url_repr,
    .tp_hash = url_hash,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE,
    .tp_doc = PyDoc_STR("URL(value)\n--\n\n"
                        "An origin-form or absolute URL split into its parts (RFC 3986, no "
                        "normalisation). Raises InvalidURL for control characters, a bad port "
                        "or a malformed host."),
    .tp_richcompare = url_richcompare,
    .tp_methods = url_methods,
    .tp_members = url_members,
    .tp_getset = url_getset,
    .tp_new = url_new,
    .tp_vectorcall = url_vectorcall,
};
// clang-format on

}  // namespace tidewell::url
