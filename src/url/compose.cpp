// Building new URLs from old ones: reference resolution (join), the base URL, the with_*
// replacements and build_absolute_url. These run off the per-request hot path, so each
// composes the new text and parses it again: the result is checked by the same splitter
// as any URL, and a part that would change the URL's structure (a "#" in a query, a "/"
// in a host) is refused before composing.
#include <cstring>
#include <optional>

#include "url_internal.h"

namespace tidewell::url {

namespace {

using std::string_view;
using Part = std::optional<string_view>;

// The five components of RFC 3986, viewed inside a URL's value.
struct Parts {
    Part scheme;
    Part authority;
    string_view path;
    Part query;
    Part fragment;
    // Inside the authority, for base_url and with_host.
    Py_ssize_t host_start = -1, host_end = -1;
};

Parts parts_of(PyObject* url) {
    PyObject* value = as_url(url)->value;
    const char* s = PyBytes_AS_STRING(value);
    Py_ssize_t n = PyBytes_GET_SIZE(value);
    Split sp;
    SplitError err;
    split_url(s, n, sp, err);  // cannot fail: the value was split when the URL was made
    auto view = [s](Py_ssize_t a, Py_ssize_t b) -> Part {
        if (a < 0) return std::nullopt;
        return string_view(s + a, static_cast<size_t>(b - a));
    };
    Parts p;
    p.scheme = view(sp.scheme_end < 0 ? -1 : 0, sp.scheme_end);
    p.authority = view(sp.auth_start, sp.auth_end);
    p.path = *view(sp.path_start, sp.path_end);
    p.query = view(sp.query_start, sp.query_end);
    p.fragment = view(sp.fragment_start, n);
    p.host_start = sp.host_start;
    p.host_end = sp.host_end;
    return p;
}

// Memory for the texts composed below, released on every return.
class Buffer {
  public:
    explicit Buffer(size_t size) : data_(static_cast<char*>(PyMem_Malloc(size ? size : 1))) {
        if (!data_) PyErr_NoMemory();
    }
    ~Buffer() { PyMem_Free(data_); }
    Buffer(const Buffer&) = delete;
    Buffer& operator=(const Buffer&) = delete;
    char* get() const { return data_; }
    explicit operator bool() const { return data_ != nullptr; }

  private:
    char* data_;
};

// A new URL whose text is the concatenation of `pieces`.
PyObject* url_of(std::initializer_list<string_view> pieces) {
    size_t total = 0;
    for (string_view p : pieces) total += p.size();
    Ref value = Ref::steal(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(total)));
    if (!value) return nullptr;
    char* out = PyBytes_AS_STRING(value.get());
    for (string_view p : pieces) out = put(out, p);
    return url_from_bytes(value.get());
}

inline string_view opt(const Part& p, string_view prefix, string_view& storage) {
    return p ? (storage = prefix, *p) : (storage = {}, string_view{});
}

// RFC 3986 5.3, with two guards so the text parses back into the same parts: a path
// that starts with "//" but has no authority, and a relative path whose first segment
// holds a ":" (it would read as a scheme).
PyObject* recompose(const Parts& t) {
    string_view guard;
    if (!t.authority && t.path.starts_with("//")) {
        guard = "/.";
    } else if (!t.scheme && !t.authority) {
        size_t colon = t.path.find(':');
        if (colon != string_view::npos && t.path.substr(0, colon).find('/') == string_view::npos) {
            guard = "./";
        }
    }
    string_view colon, slashes, qmark, hash;
    string_view scheme = opt(t.scheme, ":", colon);
    string_view authority = opt(t.authority, "//", slashes);
    string_view query = opt(t.query, "?", qmark);
    string_view fragment = opt(t.fragment, "#", hash);
    return url_of({scheme, colon, slashes, authority, guard, t.path, qmark, query, hash, fragment});
}

// merge() of RFC 3986 5.2.3 followed by remove_dot_segments.
PyObject* resolve_path_and_recompose(Parts t, const Parts& base, string_view ref_path, bool merge) {
    size_t size = ref_path.size();
    string_view base_dir;
    bool root = false;
    if (merge) {
        if (base.authority && base.path.empty()) {
            root = true;
        } else {
            size_t slash = base.path.rfind('/');
            base_dir = slash == string_view::npos ? string_view{} : base.path.substr(0, slash + 1);
        }
        size += base_dir.size() + (root ? 1 : 0);
    }
    Buffer merged(size), out(size);
    if (!merged || !out) return nullptr;
    char* m = merged.get();
    if (root) *m++ = '/';
    put(put(m, base_dir), ref_path);
    size_t len = remove_dot_segments(string_view(merged.get(), size), out.get());
    t.path = string_view(out.get(), len);
    return recompose(t);
}

[[gnu::cold]] PyObject* needs_host(const char* method, PyObject* self) {
    return raise_invalid(method, view_of(as_url(self)->value));
}

}  // namespace

// RFC 3986 5.2.2 (strict: a reference with a scheme is taken as absolute).
PyObject* join_body(PyObject* self, PyObject* other) {
    Parts base = parts_of(self);
    Parts ref = parts_of(other);
    Parts t;
    t.fragment = ref.fragment;
    if (ref.scheme) {
        t.scheme = ref.scheme;
        t.authority = ref.authority;
        t.query = ref.query;
        return resolve_path_and_recompose(t, base, ref.path, false);
    }
    t.scheme = base.scheme;
    if (ref.authority) {
        t.authority = ref.authority;
        t.query = ref.query;
        return resolve_path_and_recompose(t, base, ref.path, false);
    }
    t.authority = base.authority;
    if (ref.path.empty()) {
        t.path = base.path;
        t.query = ref.query ? ref.query : base.query;
        return recompose(t);
    }
    t.query = ref.query;
    return resolve_path_and_recompose(t, base, ref.path, !ref.path.starts_with("/"));
}

PyObject* base_url_body(PyObject* self) {
    Parts p = parts_of(self);
    if (!p.authority) return needs_host("base_url() needs a URL with a host", self);
    string_view value = view_of(as_url(self)->value);
    Parts t;
    t.scheme = p.scheme;
    // host[:port] as written, without any userinfo
    t.authority = value.substr(static_cast<size_t>(p.host_start),
                               static_cast<size_t>(p.authority->data() + p.authority->size() -
                                                   value.data() - p.host_start));
    return recompose(t);
}

PyObject* with_host_body(PyObject* self, PyObject* host) {
    Parts p = parts_of(self);
    if (!p.authority) return needs_host("with_host() needs a URL with a host", self);
    string_view h = view_of(host);
    if (!is_host(h, false)) return raise_invalid("invalid host", h);
    string_view value = view_of(as_url(self)->value);
    return url_of({value.substr(0, static_cast<size_t>(p.host_start)), h,
                   value.substr(static_cast<size_t>(p.host_end))});
}

PyObject* with_scheme_body(PyObject* self, PyObject* scheme) {
    Parts p = parts_of(self);
    if (!p.scheme && !p.authority) {
        return needs_host("with_scheme() needs a URL with a scheme or a host", self);
    }
    string_view s = view_of(scheme);
    if (!is_scheme(s)) return raise_invalid("invalid scheme", s);
    string_view value = view_of(as_url(self)->value);
    string_view rest = p.scheme ? value.substr(p.scheme->size() + 1) : value;
    return url_of({s, ":", rest});
}

PyObject* with_query_body(PyObject* self, PyObject* query) {
    Parts t = parts_of(self);
    if (query == Py_None || PyBytes_GET_SIZE(query) == 0) {
        t.query = std::nullopt;
    } else {
        string_view q = view_of(query);
        for (char c : q) {
            auto b = static_cast<unsigned char>(c);
            if (b == '#' || b < 0x20 || b == 0x7f) return raise_invalid("invalid query", q);
        }
        t.query = q;
    }
    return recompose(t);
}

PyObject* build_absolute_url_body(PyObject* scheme, PyObject* host, PyObject* base_path,
                                  PyObject* path) {
    string_view s = view_of(scheme);
    string_view h = view_of(host);
    if (!is_scheme(s)) return raise_invalid("invalid scheme", s);
    if (!is_host(h, true)) return raise_invalid("invalid host", h);
    string_view parts[2] = {base_path == Py_None ? string_view{} : view_of(base_path),
                            path == Py_None ? string_view{} : view_of(path)};
    size_t size = s.size() + 3 + h.size() + 1 + parts[0].size() + parts[1].size() + 2;
    Buffer text(size);
    if (!text) return nullptr;
    char* out = put(put(put(text.get(), s), "://"), h);
    char* path_start = out;
    // Exactly one "/" at each join: the left side's trailing slashes and the right
    // side's leading ones collapse into one; an empty part adds nothing.
    for (string_view part : parts) {
        if (part.empty()) continue;
        while (out > path_start && out[-1] == '/') --out;
        while (part.starts_with('/')) part.remove_prefix(1);
        out = put(put(out, "/"), part);
    }
    if (out == path_start) out = put(out, "/");
    return url_from_text(string_view(text.get(), static_cast<size_t>(out - text.get())));
}

}  // namespace tidewell::url
