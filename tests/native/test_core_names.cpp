// The name lookups behind the interned objects: every known name is found at its own
// position, and nothing else is, however close.
#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <string_view>
#include <vector>

#include "names.h"

namespace {

using namespace tidewell::core;

using Lookup = int (*)(const char*, size_t);

// One lookup under test: a label for messages, the function, and its names in table order. The
// function is expected to return i for names[i] and -1 for anything else.
struct Table {
    const char* what;
    Lookup find;
    std::vector<std::string_view> names;
};

// The order header, method, content type matters: the tests below reach the tables by index 0, 1
// and 2.
std::vector<Table> tables() {
    return {
        {"header", header_name_index, {kHeaderNames.begin(), kHeaderNames.end()}},
        {"method", method_index, {kMethodNames.begin(), kMethodNames.end()}},
        {"content type", content_type_index, {kContentTypeNames.begin(), kContentTypeNames.end()}},
    };
}

// Passes the data and an explicit length, so the lookup cannot depend on the trailing NUL of the
// std::string.
int find(const Table& t, const std::string& s) {
    return t.find(s.data(), s.size());
}

// A linear scan used to skip near misses that are themselves real names.
bool listed(const Table& t, const std::string& s) {
    for (std::string_view n : t.names)
        if (n == s) return true;
    return false;
}

TEST(CoreNames, EveryNameIsFoundAtItsOwnPosition) {
    for (const Table& t : tables()) {
        for (size_t i = 0; i < t.names.size(); ++i) {
            // A copy in a buffer of its own, followed by bytes that must not be read
            // as part of the name.
            std::string buf(t.names[i]);
            // The extra "-x" sits just past the name. A lookup that read beyond the given length
            // would see it, for example "accept" read as "accept-x".
            buf += "-x";
            // Only the name's own length is passed, while the buffer holds the two extra bytes
            // after it.
            EXPECT_EQ(t.find(buf.data(), t.names[i].size()), int(i)) << t.what << " " << t.names[i];
        }
    }
}

TEST(CoreNames, NearMissesAreNotFound) {
    for (const Table& t : tables()) {
        for (std::string_view name : t.names) {
            std::vector<std::string> misses;
            std::string s(name);
            // For a one-byte name, both the prefix and the suffix are the empty string.
            misses.push_back(s.substr(0, s.size() - 1));  // prefix
            misses.push_back(s.substr(1));                // suffix
            misses.push_back(s + "x");                    // extension
            misses.push_back(s + std::string(1, '\0'));   // trailing NUL
            misses.push_back(" " + s);
            // Every single-byte change: the other case, a neighbouring byte, a high byte.
            for (size_t i = 0; i < s.size(); ++i) {
                // Adding 0x20 or subtracting 0x20 switches the case of a letter. 0x80 flips the
                // top bit, and ±1 gives the neighbouring byte value. The sum wraps modulo 256
                // through the uint8_t and char casts.
                for (int delta : {1, -1, 0x20, -0x20, 0x80}) {
                    std::string m = s;
                    m[i] = char(uint8_t(m[i]) + delta);
                    misses.push_back(m);
                }
            }
            for (const std::string& m : misses) {
                if (listed(t, m)) continue;  // e.g. "accept" is a prefix of "accept-ranges"
                EXPECT_EQ(find(t, m), -1) << t.what << " " << name << " -> " << m;
            }
        }
    }
}

TEST(CoreNames, CaseVariantsAndOddInputsAreNotFound) {
    // Header names are matched byte for byte, with no case folding. Any capital letter, or the
    // empty string, must miss.
    const Table headers = tables()[0];
    for (const char* s : {"Content-Type", "CONTENT-TYPE", "Host", "HOST", "hOST", "Cookie",
                          "User-Agent", "X-Forwarded-For", "HX-Request", ""}) {
        EXPECT_EQ(find(headers, s), -1) << s;
    }
    // A null pointer with length zero must give -1 without being read.
    EXPECT_EQ(header_name_index(nullptr, 0), -1);
    // 300 bytes, longer than any listed name.
    const std::string long_name(300, 'a');
    EXPECT_EQ(find(headers, long_name), -1);
    // Same length, same first and last eight bytes as a known name, different middle.
    std::string middle = "access-control-allow-credentials";
    // The name is 32 bytes long, so index 12 (the second "o" of "control") lies outside both the
    // first eight and the last eight bytes.
    middle[12] = 'X';
    EXPECT_EQ(find(headers, middle), -1);

    const Table methods = tables()[1];
    // Methods are matched exactly as upper-case tokens. Lower or mixed case, extra or missing
    // letters, surrounding spaces, or an unlisted method all miss.
    for (const char* s : {"get", "Get", "GETS", "GE", "post", "PATCH ", " GET", "MKCOL"})
        EXPECT_EQ(find(methods, s), -1) << s;

    const Table types = tables()[2];
    // Content types must match byte for byte, including the space after the semicolon, the case of
    // the charset and trailing spaces.
    for (const char* s : {"application/JSON", "text/html;charset=utf-8", "text/html; charset=UTF-8",
                          "text/plain; charset=utf-8 ", "image/jpg"})
        EXPECT_EQ(find(types, s), -1) << s;
}

TEST(CoreNames, TheNamesTheModulesRelyOnAreListed) {
    const Table headers = tables()[0];
    for (const char* s :
         {// sent by responses and converted to shared str objects when sent
          "content-type", "content-length", "server", "date", "set-cookie", "location",
          "connection", "cache-control", "vary", "access-control-allow-origin",
          "access-control-allow-headers", "access-control-allow-methods",
          "access-control-allow-credentials", "access-control-expose-headers",
          "access-control-max-age", "transfer-encoding", "www-authenticate", "authorization",
          "accept", "host", "etag", "last-modified", "strict-transport-security",
          "x-content-type-options", "x-frame-options",
          // read from requests
          "accept-encoding", "accept-language", "user-agent", "cookie", "origin", "referer",
          "if-none-match", "if-modified-since", "range", "expect", "upgrade", "content-encoding",
          "content-disposition", "x-forwarded-for", "x-forwarded-proto", "x-forwarded-host",
          "x-request-id", "access-control-request-method", "access-control-request-headers",
          "hx-request", "hx-target", "hx-trigger", "hx-current-url", "hx-prompt"}) {
        EXPECT_GE(find(headers, s), 0) << s;
    }
    // Every header entry must be all lower case, which is what lets the lookup compare without
    // folding.
    for (std::string_view n : headers.names) {
        for (char c : n) EXPECT_FALSE(std::isupper(uint8_t(c))) << n << " must be lower-case";
    }
    const Table methods = tables()[1];
    // All nine standard methods must be present.
    for (const char* s :
         {"GET", "HEAD", "POST", "PUT", "DELETE", "CONNECT", "OPTIONS", "TRACE", "PATCH"}) {
        EXPECT_GE(find(methods, s), 0) << s;
    }
    const Table types = tables()[2];
    for (const char* s : {"application/json", "text/plain; charset=utf-8", "text/plain",
                          "text/html; charset=utf-8", "text/html", "application/octet-stream",
                          "application/x-www-form-urlencoded", "multipart/form-data", "text/css",
                          "text/javascript", "application/xml", "image/png", "image/jpeg"}) {
        EXPECT_GE(find(types, s), 0) << s;
    }
}

}  // namespace
