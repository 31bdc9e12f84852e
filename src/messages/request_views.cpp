// The derived views of a Request: URL and path, host, scheme and client address from the
// scope, query parameters scanned in the raw query, cookies, the user, session and htmx
// shortcuts; and the attribute table of the type.
#include <cstring>

#include "messages_internal.h"

namespace tidewell::messages {

namespace {

// Rejects deletion and any value that is not exactly str, so a str subclass is refused too; an
// accepted value replaces the field through set_field.
int set_exact_str(PyObject*& field, PyObject* value) {
    if (!value) return no_delete();
    if (!PyUnicode_CheckExact(value)) return capi::argument_type("value", "str", value);
    set_field(field, value);
    return 0;
}

// An object of exactly the URL type counts as true without running its __bool__; anything else
// goes through PyObject_IsTrue, whose -1 makes this return false with the error left set.
bool url_truth(PyObject* url, int* truth) {
    *truth = Py_IS_TYPE(url, G.url_type) ? 1 : PyObject_IsTrue(url);
    return *truth >= 0;
}

// `_path` as bytes: bytes as they are, text as UTF-8, anything else empty.
PyObject* raw_path_bytes(PyObject* path) {
    if (PyBytes_Check(path)) return Py_NewRef(path);
    // Text is encoded to UTF-8 here, while the raw query is read as Latin-1, so a path and a query
    // built from the same text can give different bytes.
    if (PyUnicode_Check(path)) return PyUnicode_AsUTF8String(path);
    return Py_NewRef(G.empty_bytes);
}

// The raw query as bytes for the scan: bytes in place, text as its Latin-1 encoding (in
// place for one-byte text). False with an error set when text is outside Latin-1; a
// null `*data` when the query gives no result.
bool query_bytes(PyObject* query, const char** data, Py_ssize_t* len, Ref& hold) {
    *data = nullptr;
    *len = 0;
    // The returned pointer points into `query` or into `hold`, so the caller must keep both alive
    // for as long as it reads `*data`.
    if (PyBytes_Check(query)) {
        *data = PyBytes_AS_STRING(query);
        *len = PyBytes_GET_SIZE(query);
    } else if (PyUnicode_Check(query)) {
        // One-byte text stores each character as the byte of its Latin-1 code, so its buffer
        // already holds the Latin-1 encoding and is read without a copy.
        if (PyUnicode_KIND(query) == PyUnicode_1BYTE_KIND) {
            *data = static_cast<const char*>(PyUnicode_DATA(query));
            *len = PyUnicode_GET_LENGTH(query);
        } else {
            // Wider text is encoded; a character above U+00FF raises UnicodeEncodeError, and that
            // is the false return.
            hold = Ref::steal(PyUnicode_AsLatin1String(query));
            if (!hold) return false;
            *data = PyBytes_AS_STRING(hold.get());
            *len = PyBytes_GET_SIZE(hold.get());
        }
    }
    // An empty query, and one that is neither bytes nor str (None, say), both come out as a null
    // pointer, so callers test a single condition.
    if (*len == 0) *data = nullptr;
    return true;
}

// UTF-8 with errors replaced; with `+` as a space and percent-escapes decoded when the
// value holds either.
PyObject* decode_query_value(const char* p, Py_ssize_t n, bool escaped) {
    // Without '+' or '%' no rewriting is needed, and invalid UTF-8 still becomes replacement
    // characters rather than an error.
    if (!escaped) return PyUnicode_DecodeUTF8(p, n, "replace");
    // The bytes are copied because the source buffer belongs to the query object and must not be
    // changed.
    Ref copy = Ref::steal(PyBytes_FromStringAndSize(p, n));
    if (!copy) return nullptr;
    char* q = PyBytes_AS_STRING(copy.get());
    bool percent = false;
    for (Py_ssize_t i = 0; i < n; ++i) {
        // '+' becomes a space before any unquoting, so an encoded plus survives as a plus:
        // "a+b%2Bc" turns into "a b%2Bc" here and into "a b+c" after unquote.
        if (q[i] == '+') q[i] = ' ';
        percent |= q[i] == '%';
    }
    Ref text = Ref::steal(PyUnicode_DecodeUTF8(q, n, "replace"));
    if (!text || !percent) return text.release();  // unquote returns text without '%' as is
    // Unquoting runs on the decoded text, so percent-escapes are left to G.unquote to turn into
    // characters.
    return PyObject_CallOneArg(G.unquote, text.get());
}

// Calls `emit(value)` for each value of `name` in the raw query until it returns
// non-zero; returns that, 0 at the end, -1 on error.
template <class Emit>
int scan_query(PyObject* self, PyObject* name, Emit&& emit) {
    // The query is held: str() of an odd name may run code that replaces it.
    Ref query = Ref::borrow(as_request(self)->_raw_query);
    // These keep alive an encoded copy of the query and the str() of a non-text name, whose
    // buffers `q` and `key` point into.
    Ref query_hold, key_hold;
    const char* q;
    Py_ssize_t n;
    if (!query_bytes(query.get(), &q, &n, query_hold)) return -1;
    // An empty, absent or non-text query has no values, so `emit` is never called and the result
    // is 0.
    if (!q) return 0;
    const char* key;
    Py_ssize_t klen;
    // A bytes name is compared byte for byte, and a text name by its UTF-8 bytes, against the raw
    // query, so a name written percent-encoded in the query never matches.
    if (PyBytes_Check(name)) {
        key = PyBytes_AS_STRING(name);
        klen = PyBytes_GET_SIZE(name);
    } else {
        if (!PyUnicode_Check(name)) {
            key_hold = Ref::steal(PyObject_Str(name));
            if (!key_hold) return -1;
            name = key_hold.get();
        }
        key = PyUnicode_AsUTF8AndSize(name, &klen);  // no copy for ASCII text
        if (!key) return -1;
    }
    // An empty name matches nothing, even where the query holds "=x" or "&&".
    if (klen == 0) return 0;
    // Candidates are the start and every position after '&', the one separator (a ';' is
    // part of a value, as for the `query` property).
    for (Py_ssize_t i = 0; i <= n;) {
        // The name must be a prefix of the segment followed by the end, '&' or '='. With name "a"
        // in "ab=1&a=2", the segment at 0 gives 'b' after the name and is passed over, while the
        // one at 5 yields "2".
        if (n - i >= klen && memcmp(q + i, key, static_cast<size_t>(klen)) == 0) {
            Py_ssize_t j = i + klen;
            Ref value;
            // A bare name ("a" or "a&b=1") is present with an empty value.
            if (j == n || q[j] == '&') {
                value = Ref::borrow(S.empty);
            } else if (q[j] == '=') {
                // The value runs from just after '=' to the next '&' or the end of the query, and
                // any ';' stays inside it.
                Py_ssize_t start = j + 1, end = start;
                bool escaped = false;
                while (end < n && q[end] != '&') {
                    escaped |= q[end] == '%' || q[end] == '+';
                    ++end;
                }
                // The flag only says whether '%' or '+' occurs, which picks the copying path in
                // decode_query_value.
                value = Ref::steal(decode_query_value(q + start, end - start, escaped));
                if (!value) return -1;
            }
            // A null value means the name was only a prefix of a longer one, so nothing is emitted
            // for this segment.
            if (value) {
                // A non-zero result from `emit` ends the scan at once and is passed up: 1 as the
                // stop from query_param, -1 as a failure.
                int r = emit(value.get());
                if (r) return r;
            }
        }
        while (i < n && q[i] != '&') ++i;
        // This steps past the '&'; after the last segment it takes `i` beyond `n`, which ends the
        // loop.
        ++i;
    }
    return 0;
}

}  // namespace

// Returns the first value of `name`. The callback takes its own reference and returns 1 to stop
// the scan, so later duplicates are never decoded. When nothing is found, a new reference to the
// default is returned.
PyObject* query_param(PyObject* self, PyObject* name, PyObject* default_value) {
    PyObject* found = nullptr;
    int r = scan_query(self, name, [&](PyObject* value) {
        found = Py_NewRef(value);
        return 1;
    });
    if (r < 0) return nullptr;
    return found ? found : Py_NewRef(default_value);
}

// Collects every value of `name` in query order into a new list. A failed append returns -1, which
// stops the scan and makes the whole call fail.
PyObject* query_params(PyObject* self, PyObject* name) {
    Ref out = Ref::steal(PyList_New(0));
    if (!out) return nullptr;
    int r = scan_query(
        self, name, [&](PyObject* value) { return PyList_Append(out.get(), value) < 0 ? -1 : 0; });
    return r < 0 ? nullptr : out.release();
}

// --- url and path ------------------------------------------------------------------------

PyObject* request_url(PyObject* self) {
    Request* r = as_request(self);
    int truth;
    // A cached URL is only reused while it is truthy; a falsy one, such as an empty URL, is
    // rebuilt from `_path` and `_raw_query`.
    if (r->_url != Py_None) {
        Ref url = Ref::borrow(r->_url);  // held across its __bool__
        if (!url_truth(url.get(), &truth)) return nullptr;
        if (truth) return url.release();
    }
    // `path` always holds bytes here, since raw_path_bytes gives an empty bytes for anything that
    // is neither bytes nor text.
    Ref path = Ref::steal(raw_path_bytes(r->_path));
    if (!path) return nullptr;
    Ref query_hold;
    const char* q = nullptr;
    Py_ssize_t qn = 0;
    // Text is encoded to Latin-1 here, which yields the same bytes the parameter scan reads, so
    // the URL and the query views agree.
    if (PyBytes_Check(r->_raw_query)) {
        q = PyBytes_AS_STRING(r->_raw_query);
        qn = PyBytes_GET_SIZE(r->_raw_query);
    } else if (PyUnicode_Check(r->_raw_query)) {
        query_hold = Ref::steal(PyUnicode_AsLatin1String(r->_raw_query));
        if (!query_hold) return nullptr;
        q = PyBytes_AS_STRING(query_hold.get());
        qn = PyBytes_GET_SIZE(query_hold.get());
    }
    Ref value;
    // Builds "path?query" in a single allocation: path b"/a" and query b"x=1" give 2 + 1 + 3 = 6
    // bytes, "/a?x=1". With no query, no '?' is added.
    if (qn > 0) {
        Py_ssize_t pn = PyBytes_GET_SIZE(path.get());
        // A null source makes CPython allocate an uninitialised buffer of that size, which the
        // copies below fill completely.
        value = Ref::steal(PyBytes_FromStringAndSize(nullptr, pn + 1 + qn));
        if (!value) return nullptr;
        char* out = PyBytes_AS_STRING(value.get());
        memcpy(out, PyBytes_AS_STRING(path.get()), static_cast<size_t>(pn));
        out[pn] = '?';
        memcpy(out + pn + 1, q, static_cast<size_t>(qn));
    } else {
        // Without a query the path is handed over as exact bytes, converting a bytes subclass
        // first, as request_set_url also passes only exact bytes to from_bytes.
        value = Ref::steal(PyBytes_CheckExact(path.get()) ? path.release()
                                                          : PyBytes_FromObject(path.get()));
        if (!value) return nullptr;
    }
    Ref url = Ref::steal(G.url_functions->from_bytes(value.get()));
    if (!url) return nullptr;
    // The built URL is cached in `_url`, so later reads return it until a falsy URL, or
    // request_set_url, replaces it.
    set_field(r->_url, url.get());
    return url.release();
}

int request_set_url(PyObject* self, PyObject* value) {
    if (!value) return no_delete();
    // Any falsy value (None, b"", "") clears the URL, path and raw query together instead of
    // parsing an empty URL.
    int truth = PyObject_IsTrue(value);
    if (truth < 0) return -1;
    Ref url = Ref::borrow(Py_None);
    if (truth) {
        // Exact bytes go through the fast constructor, while a bytes subclass goes through the URL
        // type's own call. Text is encoded to UTF-8 first, and a failed encoding leaves `url`
        // null, which makes the return -1.
        if (PyBytes_CheckExact(value)) {
            url = Ref::steal(G.url_functions->from_bytes(value));
        } else if (PyBytes_Check(value)) {
            url = Ref::steal(PyObject_CallOneArg(reinterpret_cast<PyObject*>(G.url_type), value));
        } else if (PyUnicode_Check(value)) {
            Ref encoded = Ref::steal(PyUnicode_AsUTF8String(value));
            url = Ref::steal(encoded ? G.url_functions->from_bytes(encoded.get()) : nullptr);
        } else if (PyObject_TypeCheck(value, G.url_type)) {
            // An existing URL, including an instance of a subclass, is stored as it is, without a
            // copy.
            url = Ref::borrow(value);
        } else {
            return capi::raise(PyExc_TypeError, "Invalid value type, expected bytes, str, or URL");
        }
        if (!url) return -1;
    }
    Request* r = as_request(self);
    set_field(r->_url, url.get());
    // `_path` and `_raw_query` are taken from the URL so that path, raw_path, raw_query and query
    // describe the same URL as `url`.
    if (url.get() == Py_None) {
        set_field(r->_path, Py_None);
        set_field(r->_raw_query, Py_None);
    } else {
        ::URL* u = reinterpret_cast<::URL*>(url.get());
        set_field(r->_path, u->path);
        set_field(r->_raw_query, u->query);
    }
    // The cached host is dropped because it may have come from the old URL or from the old Host
    // header.
    set_field(r->_host, Py_None);
    // The host comes next from the new URL or from a header added after this.
    return remove_header_prepared(self, K.host);
}

static PyObject* get_url(PyObject* self, void*) {
    return request_url(self);
}
static int set_url(PyObject* self, PyObject* value, void*) {
    return request_set_url(self, value);
}

static PyObject* get_path(PyObject* self, void*) {
    PyObject* path = as_request(self)->_path;
    // Text is returned as it is, and bytes are decoded as strict UTF-8, so invalid bytes raise
    // UnicodeDecodeError. Any other value (None, say) gives an empty str.
    if (PyUnicode_Check(path)) return Py_NewRef(path);
    if (PyBytes_Check(path)) {
        return PyUnicode_DecodeUTF8(PyBytes_AS_STRING(path), PyBytes_GET_SIZE(path), nullptr);
    }
    return Py_NewRef(S.empty);
}

static PyObject* get_raw_path(PyObject* self, void*) {
    return raw_path_bytes(as_request(self)->_path);
}

static PyObject* get_raw_query(PyObject* self, void*) {
    return Py_NewRef(as_request(self)->_raw_query);
}

// parse_qs over the same text the parameter scan reads: the raw query's bytes (text as
// Latin-1) decoded as UTF-8 with errors replaced.
static PyObject* get_query(PyObject* self, void*) {
    // The raw query is held while its __bool__ runs, since that may run code that replaces the
    // field.
    Ref raw = Ref::borrow(as_request(self)->_raw_query);
    int truth = PyObject_IsTrue(raw.get());
    if (truth < 0) return nullptr;
    // A falsy query gives a new empty dict on each read, without calling parse_qs.
    if (!truth) return PyDict_New();
    Ref text;
    // Bytes and text go through the same bytes as the parameter scan. Any other object is passed
    // to parse_qs as it is.
    if (PyBytes_Check(raw.get()) || PyUnicode_Check(raw.get())) {
        Ref hold;
        const char* q;
        Py_ssize_t n;
        if (!query_bytes(raw.get(), &q, &n, hold)) return nullptr;
        text = Ref::steal(PyUnicode_DecodeUTF8(q, n, "replace"));
    } else {
        text = Ref::borrow(raw.get());
    }
    if (!text) return nullptr;
    return PyObject_CallOneArg(G.parse_qs, text.get());
}

static int set_query(PyObject* self, PyObject* value, void*) {
    if (!value) return no_delete();
    // G.urlencode is called with the value and True as the second argument. Its text is stored
    // UTF-8 encoded as the new raw query.
    Ref encoded = Ref::steal(PyObject_CallFunctionObjArgs(G.urlencode, value, Py_True, nullptr));
    Ref raw = Ref::steal(encoded ? PyUnicode_AsUTF8String(encoded.get()) : nullptr);
    if (!raw) return -1;
    // The raw query is stored before the URL is read, so a URL that is rebuilt at this point
    // already carries the new query.
    set_field(as_request(self)->_raw_query, raw.get());
    Ref url = Ref::steal(read_view(self, S.url, request_url));
    if (!url) return -1;
    if (!PyObject_TypeCheck(url.get(), G.url_type)) return capi::expected_type("URL", url.get());
    // The field is read again and held, because reading `url` may run code that replaces it.
    Ref query = Ref::borrow(as_request(self)->_raw_query);
    Ref next = Ref::steal(G.url_methods->with_query(url.get(), query.get()));
    if (!next) return -1;
    // An exact Request calls the setter directly. A subclass goes through setattr, so a `url`
    // property it overrides is honoured. Either way path, raw query and host are reset from
    // `next`.
    return Py_IS_TYPE(self, &RequestType) ? request_set_url(self, next.get())
                                          : PyObject_SetAttr(self, S.url, next.get());
}

// --- host, scheme, base path, client ---------------------------------------------------

PyObject* request_host(PyObject* self) {
    Request* r = as_request(self);
    // A host that is set or cached wins. request_set_url clears this cache, so a changed URL or
    // Host header is read afresh.
    if (r->_host != Py_None) return Py_NewRef(r->_host);
    Ref host;
    // Only an absolute URL supplies the host. A host field that is not bytes gives ''. Bytes are
    // decoded as strict UTF-8.
    if (r->_url != Py_None && PyObject_TypeCheck(r->_url, G.url_type) &&
        reinterpret_cast<::URL*>(r->_url)->is_absolute) {
        PyObject* h = reinterpret_cast<::URL*>(r->_url)->host;
        host = Ref::steal(PyBytes_Check(h) ? PyUnicode_DecodeUTF8(PyBytes_AS_STRING(h),
                                                                  PyBytes_GET_SIZE(h), nullptr)
                                           : Py_NewRef(S.empty));
    } else {
        // Otherwise the first Host header is used. A missing header raises G.bad_request, bytes
        // are decoded as strict UTF-8 and any other value goes through str().
        Ref value = Ref::steal(get_first_header_prepared(self, K.host));
        if (!value) return nullptr;
        if (value.get() == Py_None) {
            PyErr_SetString(G.bad_request, "Missing Host header");
            return nullptr;
        }
        if (PyBytes_Check(value.get())) {
            host = Ref::steal(PyUnicode_DecodeUTF8(PyBytes_AS_STRING(value.get()),
                                                   PyBytes_GET_SIZE(value.get()), nullptr));
        } else {
            host = Ref::steal(PyObject_Str(value.get()));
        }
    }
    if (!host) return nullptr;
    // Only a host that was found is cached, so a missing Host header raises again on every read.
    set_field(r->_host, host.get());
    return host.release();
}

// scope.get(key, default) for a dict or any mapping-like scope. A scope object without
// `get` (an RSGI scope) is read by attribute instead; `*by_attribute` tells which.
static PyObject* scope_get(PyObject* scope, PyObject* key, PyObject* default_value,
                           bool* by_attribute) {
    *by_attribute = false;
    // An exact dict is read with PyDict_GetItemRef, which hands back a new reference and does not
    // swallow errors raised by key hashing or comparison.
    if (PyDict_CheckExact(scope)) {
        PyObject* found = nullptr;
        if (PyDict_GetItemRef(scope, key, &found) < 0) return nullptr;
        return found ? found : Py_NewRef(default_value);
    }
    Ref get;
    // An object with `get` is called as get(key, default), so a mapping's own default handling
    // applies.
    if (optional_attr(scope, S.get, get) < 0) return nullptr;
    if (get) {
        PyObject* args[2] = {key, default_value};
        return PyObject_Vectorcall(get.get(), args, 2, nullptr);
    }
    *by_attribute = true;
    Ref found;
    if (optional_attr(scope, key, found) < 0) return nullptr;
    return found ? found.release() : Py_NewRef(default_value);
}

PyObject* request_scheme(PyObject* self) {
    Request* r = as_request(self);
    // A scheme that was set is returned. Otherwise the scope is read on every call, because the
    // result is not cached.
    if (r->_scheme != Py_None) return Py_NewRef(r->_scheme);
    Ref scope = Ref::borrow(r->scope);  // held across its __bool__
    int truth = PyObject_IsTrue(scope.get());
    // A falsy scope (None or an empty dict) gives '' instead of an error.
    if (truth <= 0) return truth < 0 ? nullptr : Py_NewRef(S.empty);
    bool by_attribute;
    return scope_get(scope.get(), S.scheme, S.empty, &by_attribute);
}

PyObject* request_base_path(PyObject* self) {
    Request* r = as_request(self);
    if (r->_base_path != Py_None) return Py_NewRef(r->_base_path);
    // Unlike scheme, only a None scope short-circuits here. An empty dict scope simply yields the
    // default ''.
    if (r->scope == Py_None) return Py_NewRef(S.empty);
    Ref scope = Ref::borrow(r->scope);
    bool by_attribute;
    PyObject* found = scope_get(scope.get(), S.root_path, S.empty, &by_attribute);
    // An AttributeError raised while reading the scope gives '', while any other error propagates.
    if (!found && PyErr_ExceptionMatches(PyExc_AttributeError)) {
        PyErr_Clear();
        return Py_NewRef(S.empty);
    }
    return found;
}

// "address:port" of an RSGI scope: the address, without the brackets of an IPv6 literal.
static PyObject* address_of(PyObject* client) {
    Py_ssize_t n = PyUnicode_GET_LENGTH(client);
    Py_ssize_t colon = PyUnicode_FindChar(client, ':', 0, n, -1);
    // With no colon the whole string is the address. -2 is FindChar's error result.
    if (colon < 0) return colon == -1 ? Py_NewRef(client) : nullptr;
    Py_ssize_t start = 0, end = colon;
    if (end >= 2 && PyUnicode_READ_CHAR(client, 0) == '[' &&
        PyUnicode_READ_CHAR(client, end - 1) == ']') {
        start = 1;
        end -= 1;
    }
    return PyUnicode_Substring(client, start, end);
}

static PyObject* client_ip_or_error(Request* r) {
    Ref scope = Ref::borrow(r->scope);
    bool by_attribute;
    // The default G.no_client is what an absent client entry yields, and it then goes through the
    // pair unpacking below.
    Ref client = Ref::steal(scope_get(scope.get(), S.client, G.no_client, &by_attribute));
    if (!client) return nullptr;
    // Only a str read by attribute is split as "address:port". Dict and mapping scopes are
    // expected to hold an (address, port) pair.
    if (by_attribute && PyUnicode_Check(client.get())) return address_of(client.get());
    PyObject *address, *port;
    Ref pair;
    if (capi::unpack_pair(client.get(), &address, &port, pair) < 0) return nullptr;
    // Only the address half is returned, as a new reference, whatever its type.
    return Py_NewRef(address);
}

PyObject* request_client_ip(PyObject* self) {
    Request* r = as_request(self);
    // With no scope there is no client to read, so the result is '' without consulting the scope.
    if (r->scope == Py_None) return Py_NewRef(S.empty);
    PyObject* ip = client_ip_or_error(r);
    if (!ip) {
        PyErr_Clear();  // whatever the scope does wrong, the address is just unknown
        return Py_NewRef(S.empty);
    }
    return ip;
}

static PyObject* get_host(PyObject* self, void*) {
    return request_host(self);
}
static int set_host(PyObject* self, PyObject* v, void*) {
    return set_exact_str(as_request(self)->_host, v);
}
static PyObject* get_scheme(PyObject* self, void*) {
    return request_scheme(self);
}
static int set_scheme(PyObject* self, PyObject* v, void*) {
    return set_exact_str(as_request(self)->_scheme, v);
}
static PyObject* get_base_path(PyObject* self, void*) {
    return request_base_path(self);
}
static int set_base_path(PyObject* self, PyObject* v, void*) {
    return set_exact_str(as_request(self)->_base_path, v);
}
static PyObject* get_client_ip(PyObject* self, void*) {
    return request_client_ip(self);
}
static PyObject* get_original_client_ip(PyObject* self, void*) {
    // A value set by middleware wins. Otherwise the address is read from the scope on each access.
    PyObject* ip = as_request(self)->_original_client_ip;
    return ip != Py_None ? Py_NewRef(ip) : request_client_ip(self);
}
static int set_original_client_ip(PyObject* self, PyObject* v, void*) {
    return set_exact_str(as_request(self)->_original_client_ip, v);
}

// --- cookies -----------------------------------------------------------------------------

// text of UTF-8 bytes, percent-decoded (unquote returns text without '%' as it is).
static PyObject* unquoted(const char* p, Py_ssize_t n) {
    // Strict UTF-8: invalid bytes raise UnicodeDecodeError, which is a ValueError, so
    // add_cookie_fragment skips such a fragment.
    Ref text = Ref::steal(PyUnicode_DecodeUTF8(p, n, nullptr));
    if (!text || !memchr(p, '%', static_cast<size_t>(n))) return text.release();
    return PyObject_CallOneArg(G.unquote, text.get());
}

// One "name=value" fragment into `out`; 0 also when the fragment is skipped for a
// ValueError.
static int add_cookie_fragment(PyObject* out, const char* p, Py_ssize_t n) {
    Ref fragment = Ref::steal(PyBytes_FromStringAndSize(p, n));
    if (!fragment) return -1;
    // A failure of split_value leaves `pair` null with its error set, and the check below then
    // decides whether to skip or fail.
    Ref pair = Ref::steal(G.cookie_functions->split_value(fragment.get(), G.eq_bytes));
    Ref name, value;
    if (pair) {
        PyObject *raw_name, *raw_value;
        Ref hold;
        if (capi::unpack_pair(pair.get(), &raw_name, &raw_value, hold) == 0) {
            // A non-bytes half raises TypeError, which is not skipped: the whole cookies read
            // fails.
            if (!PyBytes_Check(raw_name) || !PyBytes_Check(raw_value)) {
                return capi::expected_type("bytes", PyBytes_Check(raw_name) ? raw_value : raw_name);
            }
            const char* v = PyBytes_AS_STRING(raw_value);
            Py_ssize_t vn = PyBytes_GET_SIZE(raw_value);
            while (vn > 0 && (v[vn - 1] == ';' || v[vn - 1] == ' ')) --vn;
            value = Ref::steal(unquoted(v, vn));
            if (value) {
                name =
                    Ref::steal(unquoted(PyBytes_AS_STRING(raw_name), PyBytes_GET_SIZE(raw_name)));
            }
        }
    }
    // `name` is null whenever any step failed, including the decoding of the value. Only a
    // ValueError is turned into a skip.
    if (!name) {
        if (!PyErr_ExceptionMatches(PyExc_ValueError)) return -1;
        PyErr_Clear();  // a fragment that does not parse is skipped
        return 0;
    }
    // A later cookie with the same name overwrites an earlier one, so the last occurrence across
    // all headers wins.
    return PyDict_SetItem(out, name.get(), value.get());
}

PyObject* request_cookies(PyObject* self) {
    Ref out = Ref::steal(PyDict_New());
    // The headers are read only when the dict was created, so a failure in either step ends up in
    // the single null check.
    Ref values = Ref::steal(out ? get_headers_prepared(self, K.cookie) : nullptr);
    if (!values) return nullptr;
    if (values.get() == Py_None)
        return capi::raise(PyExc_TypeError, "'NoneType' object is not iterable");
    // Every cookie header is parsed in order into one dict, and a non-bytes header value raises
    // TypeError.
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(values.get()); ++i) {
        Ref header = Ref::borrow(PyList_GET_ITEM(values.get(), i));
        if (!PyBytes_Check(header.get())) return capi::expected_type("bytes", header.get());
        const char* p = PyBytes_AS_STRING(header.get());
        const char* end = p + PyBytes_GET_SIZE(header.get());
        while (true) {
            // Fragments are split only on "; " (semicolon and space), so "a=1;b=2" stays a single
            // fragment.
            const char* sep = static_cast<const char*>(memmem(p, end - p, "; ", 2));
            const char* stop = sep ? sep : end;
            if (add_cookie_fragment(out.get(), p, stop - p) < 0) return nullptr;
            if (!sep) break;
            // After the separator `p` may equal `end`, and the empty fragment is then passed to
            // add_cookie_fragment.
            p = sep + 2;
        }
    }
    return out.release();
}

static PyObject* get_cookies(PyObject* self, void*) {
    return request_cookies(self);
}

static const capi::Signature<1> get_cookie_sig{"Request.get_cookie", {"name"}, 1};
PyObject* py_request_get_cookie(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                PyObject* kwnames) {
    PyObject* a[1];
    if (!get_cookie_sig.parse(args, nargs, kwnames, a)) return nullptr;
    // The name may be exactly str or None. The cookies are read through read_view on every call,
    // and no cookie cache is kept in this code.
    if (a[0] != Py_None && !PyUnicode_CheckExact(a[0])) {
        return capi::argument_type("name", "str", a[0]);
    }
    Ref cookies = Ref::steal(read_view(self, S.cookies, request_cookies));
    if (!cookies) return nullptr;
    // A dict is looked up directly. Any other mapping returned through the view is asked through
    // its `get` method.
    if (PyDict_Check(cookies.get())) {
        PyObject* found = nullptr;
        if (PyDict_GetItemRef(cookies.get(), a[0], &found) < 0) return nullptr;
        return found ? found : Py_NewRef(Py_None);
    }
    return PyObject_CallMethodObjArgs(cookies.get(), S.get, a[0], nullptr);
}

static const capi::Signature<2> set_cookie_sig{"Request.set_cookie", {"name", "value"}, 2};
PyObject* py_request_set_cookie(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                PyObject* kwnames) {
    PyObject* a[2];
    if (!set_cookie_sig.parse(args, nargs, kwnames, a)) return nullptr;
    const char* names[2] = {"name", "value"};
    for (int i = 0; i < 2; ++i) {
        if (a[i] != Py_None && !PyUnicode_CheckExact(a[i])) {
            return capi::argument_type(names[i], "str", a[i]);
        }
    }
    // Name and value are each passed through G.quote and joined as "name=value", then stored as
    // UTF-8 bytes.
    Ref qn = Ref::steal(PyObject_CallOneArg(G.quote, a[0]));
    Ref qv = Ref::steal(qn ? PyObject_CallOneArg(G.quote, a[1]) : nullptr);
    Ref text = Ref::steal(qv ? PyUnicode_FromFormat("%S=%S", qn.get(), qv.get()) : nullptr);
    Ref new_value = Ref::steal(text ? PyUnicode_AsUTF8String(text.get()) : nullptr);
    if (!new_value) return nullptr;
    // Only the first Cookie header is looked at and extended; any further cookie headers are left
    // as they are.
    Ref existing = Ref::steal(get_first_header_prepared(self, K.cookie));
    if (!existing) return nullptr;
    int truth = PyObject_IsTrue(existing.get());
    if (truth < 0) return nullptr;
    if (truth) {
        // The new pair is appended after G.cookie_separator by sequence concatenation, and the
        // result replaces that header.
        Ref joined = Ref::steal(PySequence_Concat(existing.get(), G.cookie_separator));
        Ref value = Ref::steal(joined ? PySequence_Concat(joined.get(), new_value.get()) : nullptr);
        if (!value || set_header_prepared(self, K.cookie, value.get()) < 0) return nullptr;
    } else {
        // With no truthy cookie header, a new (cookie name, value) pair is appended directly to
        // the raw header list, which must exist first.
        if (ensure_raw_headers(self) < 0) return nullptr;
        Ref pair = Ref::steal(PyTuple_Pack(2, G.cookie_name, new_value.get()));
        if (!pair || PyList_Append(as_message(self)->_raw_headers, pair.get()) < 0) return nullptr;
    }
    Py_RETURN_NONE;
}

// --- user, session, shortcuts ------------------------------------------------------------

static PyObject* get_user(PyObject* self, void*) {
    Request* r = as_request(self);
    // The identity is created lazily with no arguments. The new object is stored before the old
    // reference is released, so code run by the release never finds a dangling field.
    if (r->_user == Py_None) {
        PyObject* user = PyObject_CallNoArgs(G.identity_type);
        if (!user) return nullptr;
        PyObject* old = r->_user;
        r->_user = user;
        Py_DECREF(old);
    }
    return Py_NewRef(r->_user);
}

static int set_user(PyObject* self, PyObject* value, void*) {
    if (!value) return no_delete();
    set_field(as_request(self)->_user, value);
    return 0;
}

static PyObject* get_session(PyObject* self, void*) {
    PyObject* session = as_request(self)->_session;
    // A missing session raises TypeError on read, rather than returning None.
    if (session == Py_None) {
        return capi::raise(PyExc_TypeError,
                           "A session is not configured for this request, activate sessions "
                           "using `app.use_sessions` method.");
    }
    return Py_NewRef(session);
}

static int set_session(PyObject* self, PyObject* value, void*) {
    if (!value) return no_delete();
    set_field(as_request(self)->_session, value);
    return 0;
}

static PyObject* get_etag(PyObject* self, void*) {
    return get_first_header_prepared(self, K.etag);
}

static PyObject* get_if_none_match(PyObject* self, void*) {
    return get_first_header_prepared(self, K.if_none_match);
}

static PyObject* get_is_htmx(PyObject* self, void*) {
    // has_header_body returns -1 on error and otherwise 0 or 1, which becomes a bool.
    int r = has_header_body(self, K.hx_request);
    return r < 0 ? nullptr : PyBool_FromLong(r);
}

// An htmx header as text: bytes as UTF-8, str as it is, else str(); None when absent.
static PyObject* htmx_header(PyObject* self, HeaderKey& key) {
    Ref value = Ref::steal(get_first_header_prepared(self, key));
    // A failure, an absent header (None) and text are all passed through unchanged.
    if (!value || value.get() == Py_None || PyUnicode_Check(value.get())) return value.release();
    // Bytes are decoded as strict UTF-8, so invalid bytes raise UnicodeDecodeError.
    if (PyBytes_Check(value.get())) {
        return PyUnicode_DecodeUTF8(PyBytes_AS_STRING(value.get()), PyBytes_GET_SIZE(value.get()),
                                    nullptr);
    }
    return PyObject_Str(value.get());
}

static PyObject* get_htmx_target(PyObject* self, void*) {
    return htmx_header(self, K.hx_target);
}
static PyObject* get_htmx_trigger(PyObject* self, void*) {
    return htmx_header(self, K.hx_trigger);
}
static PyObject* get_htmx_current_url(PyObject* self, void*) {
    return htmx_header(self, K.hx_current_url);
}
static PyObject* get_htmx_prompt(PyObject* self, void*) {
    return htmx_header(self, K.hx_prompt);
}

static PyObject* get_htmx_target_id(PyObject* self, void*) {
    Ref target = Ref::steal(htmx_header(self, K.hx_target));
    // Only text that starts with '#' is trimmed: "#main" gives "main". None, "" and ".main" come
    // back unchanged.
    if (!target || !PyUnicode_Check(target.get()) || PyUnicode_GET_LENGTH(target.get()) == 0 ||
        PyUnicode_READ_CHAR(target.get(), 0) != '#') {
        return target.release();
    }
    return PyUnicode_Substring(target.get(), 1, PyUnicode_GET_LENGTH(target.get()));
}

// --- the attribute table -----------------------------------------------------------------

#define ANY_FIELD(name)                            \
    static const capi::TypedField f_##name{        \
        #name,   offsetof(Request, name), nullptr, \
        nullptr, capi::TypedField::Any,   capi::TypedField::StoreNone};
// One static field descriptor per Request member, located by its offset, with no type check. _url
// has its own descriptor below, which accepts only the URL type or None.
ANY_FIELD(method)
ANY_FIELD(_path)
ANY_FIELD(_raw_query)
ANY_FIELD(route_values)
ANY_FIELD(scope)
ANY_FIELD(_user)
ANY_FIELD(_di_scope)
ANY_FIELD(state)
ANY_FIELD(_session)
ANY_FIELD(_base_path)
ANY_FIELD(_original_client_ip)
ANY_FIELD(_host)
ANY_FIELD(_scheme)
ANY_FIELD(_context)
ANY_FIELD(services)
ANY_FIELD(_is_disconnected)
#undef ANY_FIELD
static const capi::TypedField f__url{"_url", offsetof(Request, _url),  &G.url_type,
                                     "URL",  capi::TypedField::OrNone, capi::TypedField::StoreNone};

// PyGetSetDef's closure is a non-const void pointer, hence the const_cast. field_get and field_set
// read the descriptor through it.
#define FIELD_DEF(name) \
    {#name, capi::field_get, capi::field_set, nullptr, const_cast<capi::TypedField*>(&f_##name)}

// The stored fields come first and the derived views after them. "user" and "identity" share one
// getter and setter. The null entry ends the table as CPython requires.
PyGetSetDef request_getset[] = {
    FIELD_DEF(method),
    {"_url", capi::field_get, capi::field_set, nullptr, const_cast<capi::TypedField*>(&f__url)},
    FIELD_DEF(_path),
    FIELD_DEF(_raw_query),
    FIELD_DEF(route_values),
    FIELD_DEF(scope),
    FIELD_DEF(_user),
    FIELD_DEF(_di_scope),
    FIELD_DEF(state),
    FIELD_DEF(_session),
    FIELD_DEF(_base_path),
    FIELD_DEF(_original_client_ip),
    FIELD_DEF(_host),
    FIELD_DEF(_scheme),
    FIELD_DEF(_context),
    FIELD_DEF(services),
    FIELD_DEF(_is_disconnected),
    {"url", get_url, set_url, PyDoc_STR("The request URL, parsed on first use."), nullptr},
    {"path", get_path, nullptr, PyDoc_STR("The path as str."), nullptr},
    {"raw_path", get_raw_path, nullptr, PyDoc_STR("The path as bytes."), nullptr},
    {"raw_query", get_raw_query, nullptr, PyDoc_STR("The query string as the server gave it."),
     nullptr},
    {"query", get_query, set_query,
     PyDoc_STR("The query parsed into a dict of lists (parse_qs), anew on every read."), nullptr},
    {"host", get_host, set_host, PyDoc_STR("The host of an absolute URL, else of the host header."),
     nullptr},
    {"scheme", get_scheme, set_scheme, PyDoc_STR("The scheme, from the scope unless set."),
     nullptr},
    {"base_path", get_base_path, set_base_path,
     PyDoc_STR("The base path, from the scope's root_path unless set."), nullptr},
    {"client_ip", get_client_ip, nullptr, PyDoc_STR("The client's address from the scope, or ''."),
     nullptr},
    {"original_client_ip", get_original_client_ip, set_original_client_ip,
     PyDoc_STR("The client's address as set by a proxy-aware middleware, else client_ip."),
     nullptr},
    {"cookies", get_cookies, nullptr, PyDoc_STR("The cookies of the cookie headers, as a dict."),
     nullptr},
    {"user", get_user, set_user, PyDoc_STR("The identity of the request (anonymous at first)."),
     nullptr},
    {"identity", get_user, set_user, PyDoc_STR("The same as user."), nullptr},
    {"session", get_session, set_session, PyDoc_STR("The session; TypeError when not enabled."),
     nullptr},
    {"etag", get_etag, nullptr, PyDoc_STR("The etag header (bytes), or None."), nullptr},
    {"if_none_match", get_if_none_match, nullptr,
     PyDoc_STR("The if-none-match header (bytes), or None."), nullptr},
    {"is_htmx", get_is_htmx, nullptr, PyDoc_STR("Whether an hx-request header is present."),
     nullptr},
    {"htmx_target", get_htmx_target, nullptr, nullptr, nullptr},
    {"htmx_trigger", get_htmx_trigger, nullptr, nullptr, nullptr},
    {"htmx_current_url", get_htmx_current_url, nullptr, nullptr, nullptr},
    {"htmx_prompt", get_htmx_prompt, nullptr, nullptr, nullptr},
    {"htmx_target_id", get_htmx_target_id, nullptr,
     PyDoc_STR("htmx_target without its leading '#'."), nullptr},
    {nullptr},
};

}  // namespace tidewell::messages
