// Reading cookies: parse_cookie (a set-cookie value back into a Cookie, RFC 6265 5.2) and
// split_value (one "name=value" fragment of a cookie header).
#include <cstring>

#include "cookies_internal.h"

namespace tidewell::cookies {

namespace {

// The bytes of a bytes-like or str argument, kept alive by `holder`.
bool bytes_view(PyObject* arg, const char* name, Ref& holder, string_view& out) {
    // A bytes argument is viewed in place, borrowed from arg, which the caller keeps alive for the
    // whole call.
    if (PyBytes_Check(arg)) {
        out = string_view(PyBytes_AS_STRING(arg), static_cast<size_t>(PyBytes_GET_SIZE(arg)));
        return true;
    }
    if (PyUnicode_Check(arg)) {
        Py_ssize_t size;
        // The UTF-8 buffer is cached inside the str object, so the view lives as long as arg and
        // holder stays empty.
        const char* data = PyUnicode_AsUTF8AndSize(arg, &size);
        if (!data) return false;
        out = string_view(data, static_cast<size_t>(size));
        return true;
    }
    if (PyByteArray_Check(arg)) {
        // A bytearray is copied into a bytes object owned by holder, so resizing the bytearray
        // cannot invalidate the view. The recursive call then takes the bytes branch.
        holder = Ref::steal(PyBytes_FromObject(arg));
        if (!holder) return false;
        return bytes_view(holder.get(), name, holder, out);
    }
    capi::argument_type(name, "bytes", arg);
    return false;
}

// `lower` must already be lower case. Only ASCII A..Z in `a` are folded, so other bytes must match
// exactly.
bool equals_ignoring_case(string_view a, string_view lower) {
    if (a.size() != lower.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char c = a[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
        if (c != lower[i]) return false;
    }
    return true;
}

// Max-Age per RFC 6265 5.2.2: an optional "-" and digits, anything else ignored (false).
// Values at or below zero all mean "expired"; they are kept as 0 because a negative
// max_age means "not set" here. Too many digits saturate.
bool parse_max_age(string_view v, int64_t& out) {
    bool negative = !v.empty() && v[0] == '-';
    if (negative) v.remove_prefix(1);
    if (v.empty()) return false;
    int64_t n = 0;
    for (char c : v) {
        if (c < '0' || c > '9') return false;
        int digit = c - '0';
        // n * 10 + digit exceeds INT64_MAX exactly when n > (INT64_MAX - digit) / 10. Once
        // saturated, n stays at INT64_MAX, which is itself above that bound. Examples: "-30" gives
        // 0, while "abc" and "-" give false.
        n = n > (INT64_MAX - digit) / 10 ? INT64_MAX : n * 10 + digit;
    }
    out = negative ? 0 : n;
    return true;
}

// Unknown text gives UNDEFINED, which the writer turns into no SameSite attribute at all.
int same_site_of(string_view v) {
    if (equals_ignoring_case(v, "lax")) return TIDEWELL_SAME_SITE_LAX;
    if (equals_ignoring_case(v, "strict")) return TIDEWELL_SAME_SITE_STRICT;
    if (equals_ignoring_case(v, "none")) return TIDEWELL_SAME_SITE_NONE;
    return TIDEWELL_SAME_SITE_UNDEFINED;
}

PyObject* text_or_none(string_view v) {
    // An empty value, as in "Domain=" or a bare "Path", resets the field to None. Invalid UTF-8
    // becomes U+FFFD instead of failing.
    if (v.empty()) return Py_None;
    return PyUnicode_DecodeUTF8(v.data(), static_cast<Py_ssize_t>(v.size()), "replace");
}

// The field is pointed at the new object before the old one is released, because releasing may run
// code that reads the field.
inline void store(PyObject*& field, PyObject* stolen) {
    PyObject* old = field;
    field = stolen;
    Py_XDECREF(old);
}

}  // namespace

PyObject* parse_cookie(PyObject* arg) {
    Ref holder;
    string_view text;
    if (!bytes_view(arg, "value", holder, text)) return nullptr;
    // A header value never holds control characters other than tab; refusing them here
    // keeps every field of the result safe to write back.
    for (char c : text) {
        auto b = static_cast<unsigned char>(c);
        if ((b < 0x20 && b != '\t') || b == 0x7f) {
            return PyErr_Format(PyExc_ValueError,
                                "a set-cookie value cannot hold the control character 0x%02x", b);
        }
    }
    // The first ';' ends the name=value pair. When there is none, npos keeps the whole text as the
    // pair and the attribute loop is skipped.
    size_t end = text.find(';');
    string_view pair = text.substr(0, end);
    size_t eq = pair.find('=');
    if (eq == string_view::npos) {
        PyErr_SetString(PyExc_ValueError, "a set-cookie value must start with name=value");
        return nullptr;
    }
    string_view name = strip(pair.substr(0, eq));
    string_view value = strip(pair.substr(eq + 1));
    // One pair of surrounding double quotes is removed. A lone quote or inner quotes stay in the
    // value.
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
        value = value.substr(1, value.size() - 2);
    }
    // Checked before decoding: check_name_bytes refuses any byte at or above 0x80, so the ASCII
    // decode below cannot fail on content.
    if (!check_name_bytes(name)) return nullptr;
    Ref name_obj = Ref::steal(
        PyUnicode_DecodeASCII(name.data(), static_cast<Py_ssize_t>(name.size()), nullptr));
    Ref value_obj = Ref::steal(decode_value(value));
    if (!name_obj || !value_obj) return nullptr;
    // "%3B" or "%0D" decode to what no Cookie may hold.
    if (!check_value(value_obj.get())) return nullptr;
    Ref cookie = Ref::steal(new_cookie(name_obj.get(), value_obj.get()));
    if (!cookie) return nullptr;
    Cookie* c = as_cookie(cookie.get());

    // Each pass drops the text up to and including the previous ';'. Attribute names are matched
    // case-insensitively after stripping, a later duplicate replaces an earlier one, and unknown
    // names are skipped. Example: "id=a%3Db; Path=/; Secure" gives name "id", value "a=b", path
    // "/" and secure 1.
    while (end != string_view::npos) {
        text.remove_prefix(end + 1);
        end = text.find(';');
        string_view av = text.substr(0, end);
        size_t sep = av.find('=');
        string_view key = strip(av.substr(0, sep));
        // An attribute without '=', such as "Secure", gets an empty value.
        string_view v = sep == string_view::npos ? string_view{} : strip(av.substr(sep + 1));
        if (equals_ignoring_case(key, "expires")) {
            PyObject* when = parse_cookie_date(v);
            if (!when) return nullptr;
            if (when != Py_None) store(c->expires, when);  // an unreadable date is ignored
        } else if (equals_ignoring_case(key, "max-age")) {
            int64_t seconds;
            // An unparsable Max-Age leaves any earlier value in place.
            if (parse_max_age(v, seconds)) c->max_age = seconds;
        } else if (equals_ignoring_case(key, "domain")) {
            PyObject* domain = text_or_none(v);
            if (!domain) return nullptr;
            store(c->domain, domain);
        } else if (equals_ignoring_case(key, "path")) {
            PyObject* path = text_or_none(v);
            if (!path) return nullptr;
            store(c->path, path);
        } else if (equals_ignoring_case(key, "secure")) {
            c->secure = 1;
        } else if (equals_ignoring_case(key, "httponly")) {
            c->http_only = 1;
        } else if (equals_ignoring_case(key, "samesite")) {
            c->same_site = same_site_of(v);
        }
    }
    return cookie.release();
}

PyObject* split_value(PyObject* raw, PyObject* separator) {
    // raw must be exactly bytes, so a bytearray is refused. separator goes through bytes_view and
    // may be bytes, bytearray or str.
    if (!PyBytes_Check(raw)) return capi::argument_type("raw", "bytes", raw);
    Ref holder;
    string_view sep;
    if (!bytes_view(separator, "separator", holder, sep)) return nullptr;
    if (sep.empty()) {
        PyErr_SetString(PyExc_ValueError, "empty separator");
        return nullptr;
    }
    string_view text(PyBytes_AS_STRING(raw), static_cast<size_t>(PyBytes_GET_SIZE(raw)));
    // Only the first occurrence splits, and both sides are then stripped: b"a=b=c" with b"=" gives
    // (b"a", b"b=c").
    size_t at = text.find(sep);
    if (at == string_view::npos) {
        return PyErr_Format(PyExc_ValueError, "separator %R not found", separator);
    }
    string_view left = strip(text.substr(0, at));
    string_view right = strip(text.substr(at + sep.size()));
    Ref a =
        Ref::steal(PyBytes_FromStringAndSize(left.data(), static_cast<Py_ssize_t>(left.size())));
    Ref b =
        Ref::steal(PyBytes_FromStringAndSize(right.data(), static_cast<Py_ssize_t>(right.size())));
    if (!a || !b) return nullptr;
    // The tuple takes its own references, and a and b release theirs on return.
    return PyTuple_Pack(2, a.get(), b.get());
}

}  // namespace tidewell::cookies
