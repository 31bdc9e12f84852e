// write_cookie_for_response: a Cookie as the value of a set-cookie header. The exact size
// is known before writing, so the bytes object is filled in place. Every text is checked
// here again (a native caller may have set fields directly): the name must be a token,
// Domain and Path may not hold a control character or ";", and the value is
// percent-encoded, so no CR or LF can reach the header.
#include <charconv>
#include <cstring>

#include "cookies_internal.h"

namespace tidewell::cookies {

namespace {

constexpr string_view kSameSite[4] = {{}, "Lax", "Strict", "None"};

string_view utf8_of(PyObject* text, const char* what, bool& ok) {
    ok = PyUnicode_Check(text);
    if (!ok) {
        PyErr_Format(PyExc_TypeError, "the cookie %s must be str, not %.200s", what,
                     Py_TYPE(text)->tp_name);
        return {};
    }
    Py_ssize_t size;
    const char* data = PyUnicode_AsUTF8AndSize(text, &size);
    ok = data != nullptr;
    return ok ? string_view(data, static_cast<size_t>(size)) : string_view{};
}

// The attribute's text, or an empty view with `present` false for None.
string_view optional_attribute(PyObject* field, const char* what, bool& present, bool& ok) {
    present = field != Py_None;
    ok = true;
    if (!present) return {};
    if (!PyUnicode_Check(field)) return utf8_of(field, what, ok);
    return attribute_text(field, what, ok);
}

// An empty view (whose data may be null) copies nothing: memcpy may not be asked to.
inline char* put(char* out, string_view s) {
    if (!s.empty()) std::memcpy(out, s.data(), s.size());
    return out + s.size();
}

}  // namespace

PyObject* write_cookie(PyObject* op) {
    Cookie* c = as_cookie(op);
    bool ok;
    string_view name = utf8_of(c->_name, "name", ok);
    if (!ok || !check_name_bytes(name)) return nullptr;
    string_view value = utf8_of(c->_value, "value", ok);
    if (!ok) return nullptr;
    bool has_domain, has_path;
    string_view domain = optional_attribute(c->domain, "domain", has_domain, ok);
    if (!ok) return nullptr;
    string_view path = optional_attribute(c->path, "path", has_path, ok);
    if (!ok) return nullptr;

    char expires[kImfFixdateLength];
    bool has_expires = c->expires != Py_None;
    if (has_expires) {
        if (!is_datetime(c->expires)) {
            return capi::argument_type("expires", "datetime or None", c->expires);
        }
        if (format_imf_fixdate(c->expires, expires) < 0) return nullptr;
    }
    char max_age[24];
    size_t max_age_len = 0;
    if (c->max_age >= 0) {
        max_age_len = static_cast<size_t>(
            std::to_chars(max_age, max_age + sizeof max_age, c->max_age).ptr - max_age);
    }
    string_view same_site = kSameSite[c->same_site & 3];

    size_t size = name.size() + 1 + encoded_length(value);
    if (has_expires) size += 10 + kImfFixdateLength;
    if (max_age_len) size += 10 + max_age_len;
    if (has_domain) size += 9 + domain.size();
    if (has_path) size += 7 + path.size();
    if (c->secure) size += 8;
    if (c->http_only) size += 10;
    if (!same_site.empty()) size += 11 + same_site.size();

    PyObject* result = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(size));
    if (!result) return nullptr;
    char* out = PyBytes_AS_STRING(result);
    out = put(out, name);
    *out++ = '=';
    out = encode_value(value, out);
    if (has_expires) out = put(put(out, "; Expires="), string_view(expires, kImfFixdateLength));
    if (max_age_len) out = put(put(out, "; Max-Age="), string_view(max_age, max_age_len));
    if (has_domain) out = put(put(out, "; Domain="), domain);
    if (has_path) out = put(put(out, "; Path="), path);
    if (c->secure) out = put(out, "; Secure");
    if (c->http_only) out = put(out, "; HttpOnly");
    if (!same_site.empty()) out = put(put(out, "; SameSite="), same_site);
    return result;
}

}  // namespace tidewell::cookies
