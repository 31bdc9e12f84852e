// RFC 3986 splitting of a URL reference into scheme, authority, path, query and fragment,
// without normalisation. One pass over the bytes; every byte is checked once for control
// characters, so CR and LF can never travel inside a URL.
#include <cstring>

#include "url_internal.h"

namespace tidewell::url {

namespace {

// Byte classes, as bits; a phase of the split stops at the bits it cares about.
constexpr unsigned char kControl = 1;   // C0 controls and DEL: never valid anywhere
constexpr unsigned char kQuestion = 2;  // "?"
constexpr unsigned char kHash = 4;      // "#"
constexpr unsigned char kSlash = 8;     // "/"
constexpr unsigned char kSchemeChar = 16;
constexpr unsigned char kBadHost = 32;  // never inside a host name

struct Classes {
    unsigned char bits[256] = {};
    constexpr Classes() {
        for (int c = 0; c < 0x20; ++c) bits[c] |= kControl;
        bits[0x7f] |= kControl;
        bits[static_cast<unsigned char>('?')] |= kQuestion;
        bits[static_cast<unsigned char>('#')] |= kHash;
        bits[static_cast<unsigned char>('/')] |= kSlash;
        for (int c = 'a'; c <= 'z'; ++c) bits[c] |= kSchemeChar;
        for (int c = 'A'; c <= 'Z'; ++c) bits[c] |= kSchemeChar;
        for (int c = '0'; c <= '9'; ++c) bits[c] |= kSchemeChar;
        for (char c : {'+', '-', '.'}) bits[static_cast<unsigned char>(c)] |= kSchemeChar;
        for (int c = 0; c < 0x21; ++c) bits[c] |= kBadHost;
        for (char c : {'[', ']', '<', '>', '"', '\\', '^', '`', '{', '|', '}', '@'}) {
            bits[static_cast<unsigned char>(c)] |= kBadHost;
        }
        bits[0x7f] |= kBadHost;
    }
};
constexpr Classes kClasses;

inline unsigned char bits_of(char c) {
    return kClasses.bits[static_cast<unsigned char>(c)];
}

inline bool is_alpha(char c) {
    return (c | 0x20) >= 'a' && (c | 0x20) <= 'z';
}

// Advances `i` to the first byte that has one of `stop` bits or is a control character.
inline Py_ssize_t scan(const char* s, Py_ssize_t i, Py_ssize_t n, unsigned char stop) {
    stop |= kControl;
    while (i < n && !(bits_of(s[i]) & stop)) ++i;
    return i;
}

[[gnu::cold]] bool fail(SplitError& err, SplitError::Kind kind, Py_ssize_t pos, Py_ssize_t len) {
    err = {kind, pos, len};
    return false;
}

// IP-literal contents: IPv6, IPvFuture and zone identifiers all fit in unreserved,
// sub-delims, ":" and "%"; anything else is refused.
inline bool ip_literal_char(char c) {
    if (is_alpha(c) || (c >= '0' && c <= '9')) return true;
    return std::strchr("-._~!$&'()*+,;=:%", c) != nullptr && c != '\0';
}

// Splits [a, b) of an authority into userinfo, host and port.
bool split_authority(const char* s, Py_ssize_t a, Py_ssize_t b, Split& out, SplitError& err) {
    Py_ssize_t h = a;
    for (Py_ssize_t i = b; i > a; --i) {
        if (s[i - 1] == '@') {
            h = i;
            break;
        }
    }
    Py_ssize_t host_end;
    Py_ssize_t after;  // where ":port" may start
    if (h < b && s[h] == '[') {
        const void* close = std::memchr(s + h, ']', static_cast<size_t>(b - h));
        if (!close) return fail(err, SplitError::IPLiteral, h, b - h);
        host_end = static_cast<const char*>(close) - s + 1;
        for (Py_ssize_t i = h + 1; i + 1 < host_end; ++i) {
            if (!ip_literal_char(s[i])) return fail(err, SplitError::IPLiteral, h, host_end - h);
        }
        if (host_end == h + 2) return fail(err, SplitError::IPLiteral, h, 2);
        after = host_end;
        if (after < b && s[after] != ':') return fail(err, SplitError::IPLiteral, h, b - h);
    } else {
        const void* colon = std::memchr(s + h, ':', static_cast<size_t>(b - h));
        host_end = colon ? static_cast<const char*>(colon) - s : b;
        for (Py_ssize_t i = h; i < host_end; ++i) {
            if (bits_of(s[i]) & kBadHost) return fail(err, SplitError::HostChar, i, 1);
        }
        after = host_end;
    }
    int port = 0;
    if (after < b) {  // s[after] == ':'; an empty port is allowed and means none
        for (Py_ssize_t i = after + 1; i < b; ++i) {
            char c = s[i];
            if (c < '0' || c > '9') return fail(err, SplitError::Port, after + 1, b - after - 1);
            port = port * 10 + (c - '0');
            if (port > 65535) return fail(err, SplitError::Port, after + 1, b - after - 1);
        }
    }
    out.host_start = h;
    out.host_end = host_end;
    out.port = port;
    return true;
}

}  // namespace

bool is_scheme(std::string_view s) {
    if (s.empty() || !is_alpha(s[0])) return false;
    for (char c : s) {
        if (!(bits_of(c) & kSchemeChar)) return false;
    }
    return true;
}

bool split_url(const char* s, Py_ssize_t n, Split& out, SplitError& err) {
    Py_ssize_t i = 0;
    // A scheme is only possible when the text starts with a letter; origin-form targets
    // ("/a/b?x=1") skip straight to the path.
    if (n > 0 && is_alpha(s[0])) {
        Py_ssize_t j = 1;
        while (j < n && (bits_of(s[j]) & kSchemeChar)) ++j;
        if (j < n && s[j] == ':') {
            out.scheme_end = j;
            i = j + 1;
        }
    }
    if (i + 1 < n && s[i] == '/' && s[i + 1] == '/') {
        Py_ssize_t a = i + 2;
        Py_ssize_t b = scan(s, a, n, kSlash | kQuestion | kHash);
        if (b < n && (bits_of(s[b]) & kControl)) return fail(err, SplitError::Control, b, 1);
        if (!split_authority(s, a, b, out, err)) return false;
        out.auth_start = a;
        out.auth_end = b;
        i = b;
    }
    out.path_start = i;
    i = scan(s, i, n, kQuestion | kHash);
    out.path_end = i;
    if (i < n && s[i] == '?') {
        out.query_start = ++i;
        i = scan(s, i, n, kHash);
        out.query_end = i;
    }
    if (i < n && s[i] == '#') {
        out.fragment_start = ++i;
        i = scan(s, i, n, 0);
    }
    if (i < n) return fail(err, SplitError::Control, i, 1);
    return true;
}

bool is_host(std::string_view s, bool allow_port) {
    Py_ssize_t n = static_cast<Py_ssize_t>(s.size());
    if (n == 0 || scan(s.data(), 0, n, kSlash | kQuestion | kHash) != n) return false;
    Split sp;
    SplitError err;
    if (!split_authority(s.data(), 0, n, sp, err) || sp.host_start != 0 || sp.host_end == 0) {
        return false;
    }
    return allow_port || sp.host_end == n;
}

size_t remove_dot_segments(std::string_view in, char* out) {
    size_t len = 0;
    auto drop_last_segment = [&] {
        while (len > 0 && out[len - 1] != '/') --len;
        if (len > 0) --len;
    };
    while (!in.empty()) {
        if (in.starts_with("../")) {
            in.remove_prefix(3);
        } else if (in.starts_with("./")) {
            in.remove_prefix(2);
        } else if (in.starts_with("/./")) {
            in.remove_prefix(2);  // keeps the third byte, the "/" the rule puts back
        } else if (in == "/.") {
            in = "/";
        } else if (in.starts_with("/../")) {
            in.remove_prefix(3);
            drop_last_segment();
        } else if (in == "/..") {
            in = "/";
            drop_last_segment();
        } else if (in == "." || in == "..") {
            in = {};
        } else {
            size_t end = in.find('/', 1);
            if (end == std::string_view::npos) end = in.size();
            std::memcpy(out + len, in.data(), end);
            len += end;
            in.remove_prefix(end);
        }
    }
    return len;
}

}  // namespace tidewell::url
