// The names the core keeps one shared object for, and their byte lookups.
//
// The lookups are pure functions from bytes to a position in the lists below; the
// interpreter objects are made from the same lists (objects.cpp), so a position selects
// the object. Append freely; a duplicate or a hash collision fails the build.
#pragma once

#include <array>
#include <string_view>

#include "perfect_hash.h"

namespace tidewell::core {

using namespace std::string_view_literals;

// Lower-case, as the header collections store them.
inline constexpr std::array kHeaderNames = {
    // What responses send most; RSGI sending maps these to shared str objects too.
    "content-type"sv,
    "content-length"sv,
    "server"sv,
    "date"sv,
    "set-cookie"sv,
    "location"sv,
    "connection"sv,
    "cache-control"sv,
    "vary"sv,
    "access-control-allow-origin"sv,
    "access-control-allow-headers"sv,
    "access-control-allow-methods"sv,
    "access-control-allow-credentials"sv,
    "access-control-expose-headers"sv,
    "access-control-max-age"sv,
    "transfer-encoding"sv,
    "www-authenticate"sv,
    "authorization"sv,
    "accept"sv,
    "host"sv,
    "etag"sv,
    "last-modified"sv,
    "strict-transport-security"sv,
    "x-content-type-options"sv,
    "x-frame-options"sv,
    // What clients, browsers and proxies send.
    "accept-encoding"sv,
    "accept-language"sv,
    "accept-charset"sv,
    "user-agent"sv,
    "cookie"sv,
    "origin"sv,
    "referer"sv,
    "if-none-match"sv,
    "if-modified-since"sv,
    "if-match"sv,
    "if-unmodified-since"sv,
    "if-range"sv,
    "range"sv,
    "expect"sv,
    "upgrade"sv,
    "content-encoding"sv,
    "content-disposition"sv,
    "content-language"sv,
    "content-range"sv,
    "accept-ranges"sv,
    "keep-alive"sv,
    "pragma"sv,
    "expires"sv,
    "te"sv,
    "via"sv,
    "forwarded"sv,
    "x-forwarded-for"sv,
    "x-forwarded-proto"sv,
    "x-forwarded-host"sv,
    "x-real-ip"sv,
    "x-request-id"sv,
    "x-requested-with"sv,
    "access-control-request-method"sv,
    "access-control-request-headers"sv,
    "dnt"sv,
    "upgrade-insecure-requests"sv,
    "priority"sv,
    "sec-fetch-dest"sv,
    "sec-fetch-mode"sv,
    "sec-fetch-site"sv,
    "sec-fetch-user"sv,
    "sec-ch-ua"sv,
    "sec-ch-ua-mobile"sv,
    "sec-ch-ua-platform"sv,
    "sec-websocket-key"sv,
    "sec-websocket-version"sv,
    "sec-websocket-protocol"sv,
    "sec-websocket-extensions"sv,
    // htmx requests.
    "hx-request"sv,
    "hx-target"sv,
    "hx-trigger"sv,
    "hx-trigger-name"sv,
    "hx-current-url"sv,
    "hx-prompt"sv,
    "hx-boosted"sv,
    "hx-history-restore-request"sv,
};

inline constexpr std::array kMethodNames = {
    "GET"sv,     "HEAD"sv,    "POST"sv,  "PUT"sv,   "DELETE"sv,
    "CONNECT"sv, "OPTIONS"sv, "TRACE"sv, "PATCH"sv,
};

inline constexpr std::array kContentTypeNames = {
    "application/json"sv,
    "text/plain; charset=utf-8"sv,
    "text/plain"sv,
    "text/html; charset=utf-8"sv,
    "text/html"sv,
    "application/octet-stream"sv,
    "application/x-www-form-urlencoded"sv,
    "multipart/form-data"sv,
    "text/css"sv,
    "text/javascript"sv,
    "application/xml"sv,
    "image/png"sv,
    "image/jpeg"sv,
    "text/event-stream"sv,
};

inline constexpr PerfectTable<kHeaderNames.size(), 10> kHeaderTable{kHeaderNames};
inline constexpr PerfectTable<kMethodNames.size(), 6> kMethodTable{kMethodNames};
inline constexpr PerfectTable<kContentTypeNames.size(), 7> kContentTypeTable{kContentTypeNames};

// Positions in the lists above, or -1: exact bytes only, no case folding.
inline int header_name_index(const char* p, size_t len) {
    return kHeaderTable.find(p, len);
}
inline int method_index(const char* p, size_t len) {
    return kMethodTable.find(p, len);
}
inline int content_type_index(const char* p, size_t len) {
    return kContentTypeTable.find(p, len);
}

}  // namespace tidewell::core
