// Byte-level rules of RFC 6265: which bytes a cookie name may hold, which attribute texts
// are safe to write, and the percent-encoding that keeps any value inside cookie-octets.
#include "cookies_internal.h"
#include "tidewell/ascii.h"

namespace tidewell::cookies {

namespace {

// Both flags share one table byte per character, so a single lookup answers either question.
constexpr unsigned char kToken = 1;        // may appear in a cookie name
constexpr unsigned char kCookieOctet = 2;  // may appear unencoded in a written value

// Built at compile time. Bytes outside the loop's range keep no bits, so a name holding them is
// refused and a value holding them is percent-encoded.
struct Classes {
    unsigned char bits[256] = {};
    constexpr Classes() {
        for (int c = 0x21; c < 0x7f; ++c) {
            bits[c] = kCookieOctet | (ascii::is_token_char(c) ? kToken : 0);
        }
        // cookie-octet excludes DQUOTE, comma, semicolon and backslash; "%" is written
        // encoded too, so that decoding gives back exactly the value that was written.
        for (char c : string_view("\",;\\%")) bits[static_cast<unsigned char>(c)] &= ~kCookieOctet;
    }
};
constexpr Classes kClasses;

// The cast to unsigned char keeps bytes at or above 0x80 from indexing the table with a negative
// value.
inline unsigned char bits_of(char c) {
    return kClasses.bits[static_cast<unsigned char>(c)];
}

inline bool is_control(char c) {
    auto b = static_cast<unsigned char>(c);
    return b < 0x20 || b == 0x7f;
}

inline int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    // Setting this bit folds an ASCII upper-case letter to lower case. Digits were already handled
    // above.
    c = static_cast<char>(c | 0x20);
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

}  // namespace

// Returns a subview of s, so the result lives only as long as the bytes s points into. An
// all-space input gives an empty view.
string_view strip(string_view s) {
    while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
    return s;
}

// Always returns false, so a check can end with return refuse_line_break(...).
bool refuse_line_break(const char* what) {
    PyErr_Format(PyExc_ValueError, "a cookie %s must not contain CR, LF, NUL or ';'", what);
    return false;
}

bool check_value(PyObject* value) {
    // Code points, not UTF-8: a value is checked without encoding it (a lone surrogate is
    // refused by the writer, as before).
    int kind = PyUnicode_KIND(value);
    // Reads each code point in the string's own storage width, whichever kind it has.
    const void* data = PyUnicode_DATA(value);
    for (Py_ssize_t i = 0, n = PyUnicode_GET_LENGTH(value); i < n; ++i) {
        if (breaks_line(PyUnicode_READ(kind, data, i))) [[unlikely]]
            return refuse_line_break("value");
    }
    return true;
}

// Every byte must carry kToken. The first byte that does not picks the message, tested in order:
// line-breaking, non-ASCII, space or control, then any other separator.
bool check_name_bytes(string_view name) {
    if (name.empty()) {
        PyErr_SetString(PyExc_ValueError, "a cookie name cannot be empty");
        return false;
    }
    for (char c : name) {
        if (!(bits_of(c) & kToken)) [[unlikely]] {
            auto b = static_cast<unsigned char>(c);
            if (breaks_line(b)) {
                refuse_line_break("name");
            } else if (b >= 0x80) {
                PyErr_SetString(PyExc_ValueError, "a cookie name must be ASCII");
            } else if (is_control(c) || c == ' ') {
                PyErr_Format(PyExc_ValueError,
                             "a cookie name cannot hold a space or control character (0x%02x)", b);
            } else {
                PyErr_Format(PyExc_ValueError, "a cookie name cannot hold the separator '%c'", c);
            }
            return false;
        }
    }
    return true;
}

// Works on the UTF-8 form, so a non-ASCII code point shows up as bytes at or above 0x80 and is
// refused as non-ASCII. A string that cannot be encoded returns false with the codec's exception.
bool check_name(PyObject* name) {
    Py_ssize_t size;
    const char* data = PyUnicode_AsUTF8AndSize(name, &size);
    return data && check_name_bytes(string_view(data, static_cast<size_t>(size)));
}

// On success, the view points into the str's cached UTF-8 and lives as long as text. Bytes of
// multi-byte UTF-8 sequences are not controls, so non-ASCII Domain and Path text passes. ok false
// means an exception is set and the view is empty.
string_view attribute_text(PyObject* text, const char* what, bool& ok) {
    Py_ssize_t size;
    const char* data = PyUnicode_AsUTF8AndSize(text, &size);
    ok = data != nullptr;
    if (!ok) return {};
    string_view s(data, static_cast<size_t>(size));
    for (char c : s) {
        if (is_control(c) || c == ';') [[unlikely]] {
            if (breaks_line(static_cast<unsigned char>(c))) {
                refuse_line_break(what);
            } else {
                PyErr_Format(PyExc_ValueError, "a cookie %s cannot hold a control character", what);
            }
            ok = false;
            return {};
        }
    }
    return s;
}

bool check_attribute(PyObject* value, const char* what) {
    // None is accepted as an unset attribute.
    if (value == Py_None) return true;
    if (!PyUnicode_Check(value)) {
        PyErr_Format(PyExc_TypeError, "a cookie %s must be str or None, not %.200s", what,
                     Py_TYPE(value)->tp_name);
        return false;
    }
    bool ok;
    attribute_text(value, what, ok);
    return ok;
}

// Must agree byte for byte with encode_value, because the writer sizes the bytes object with it.
// Each byte without kCookieOctet grows by two: "a;b" gives 5, written as "a%3Bb".
size_t encoded_length(string_view value) {
    size_t n = value.size();
    for (char c : value) {
        if (!(bits_of(c) & kCookieOctet)) n += 2;
    }
    return n;
}

// out must have encoded_length(value) bytes free. Returns the position just after the last byte
// written.
char* encode_value(string_view value, char* out) {
    static constexpr char hex[] = "0123456789ABCDEF";
    for (char c : value) {
        if (bits_of(c) & kCookieOctet) [[likely]] {
            *out++ = c;
        } else {
            auto b = static_cast<unsigned char>(c);
            *out++ = '%';
            *out++ = hex[b >> 4];
            *out++ = hex[b & 15];
        }
    }
    return out;
}

PyObject* decode_value(string_view value) {
    if (value.find('%') == string_view::npos) {
        return PyUnicode_DecodeUTF8(value.data(), static_cast<Py_ssize_t>(value.size()), "replace");
    }
    // Decoding only ever shrinks the text.
    char* buffer = static_cast<char*>(PyMem_Malloc(value.size()));
    if (!buffer) return PyErr_NoMemory();
    size_t n = 0;
    for (size_t i = 0; i < value.size(); ++i) {
        int hi, lo;
        // A '%' not followed by two hex digits, as in "%zz" or a trailing "%", is kept literally.
        if (value[i] == '%' && i + 2 < value.size() && (hi = hex_value(value[i + 1])) >= 0 &&
            (lo = hex_value(value[i + 2])) >= 0) {
            buffer[n++] = static_cast<char>(hi * 16 + lo);
            i += 2;
        } else {
            buffer[n++] = value[i];
        }
    }
    // The decoded bytes need not be valid UTF-8, and "replace" substitutes U+FFFD rather than
    // failing.
    PyObject* text = PyUnicode_DecodeUTF8(buffer, static_cast<Py_ssize_t>(n), "replace");
    PyMem_Free(buffer);
    return text;
}

}  // namespace tidewell::cookies
