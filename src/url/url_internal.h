// Shared declarations between the files of tidewell.url. Module state is static (per
// process, single-phase init): a URL is built per request and a state lookup per call
// would cost more than the parse it guards.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstring>
#include <string_view>

#include "capi/capi.h"
#include "tidewell/url.h"

namespace tidewell::url {

using capi::Ref;

// ---------------------------------------------------------------------------------------
// Splitting (split.cpp): pure byte work, no interpreter objects.

// Offsets into the text; a part whose start is -1 is absent. Ends are exclusive.
struct Split {
    Py_ssize_t scheme_end = -1;  // the scheme is [0, scheme_end); the ":" follows it
    Py_ssize_t auth_start = -1;  // after "//"
    Py_ssize_t auth_end = -1;
    Py_ssize_t host_start = -1;  // inside the authority, after any "userinfo@"
    Py_ssize_t host_end = -1;
    int port = 0;
    Py_ssize_t path_start = 0;
    Py_ssize_t path_end = 0;
    Py_ssize_t query_start = -1;  // after "?"
    Py_ssize_t query_end = -1;
    Py_ssize_t fragment_start = -1;  // after "#"; the fragment runs to the end
};

// Why a text is not a URL, and where: [pos, pos + len) is the offending part.
struct SplitError {
    enum Kind { None, Control, Port, IPLiteral, HostChar } kind = None;
    Py_ssize_t pos = 0;
    Py_ssize_t len = 0;
};

bool split_url(const char* s, Py_ssize_t n, Split& out, SplitError& err);
// True when `s` is a scheme: ALPHA *( ALPHA / DIGIT / "+" / "-" / "." ).
bool is_scheme(std::string_view s);
// True when `s` is a whole host (reg-name or IP literal), with ":port" when `allow_port`.
bool is_host(std::string_view s, bool allow_port);
// RFC 3986 5.2.4 into `out`, which holds at least path.size() bytes; returns the length.
size_t remove_dot_segments(std::string_view path, char* out);

// ---------------------------------------------------------------------------------------
// The type (url.cpp).

extern PyTypeObject URLType;
extern PyObject* InvalidURL;
extern const URLMethods url_native_methods;
int init_url_type();

// A new URL from an exact bytes object; InvalidURL when it does not split.
PyObject* url_from_bytes(PyObject* value);
// A new URL from text that is not yet a bytes object.
PyObject* url_from_text(std::string_view text);
// Copies `s` to `out` and returns the end; an empty view (whose data may be null) copies
// nothing, which memcpy itself may not be asked to do.
inline char* put(char* out, std::string_view s) {
    if (!s.empty()) std::memcpy(out, s.data(), s.size());
    return out + s.size();
}
inline URL* as_url(PyObject* o) {
    return reinterpret_cast<URL*>(o);
}
inline std::string_view view_of(PyObject* bytes) {
    return {PyBytes_AS_STRING(bytes), static_cast<size_t>(PyBytes_GET_SIZE(bytes))};
}
inline bool check_bytes_arg(PyObject* value, const char* name, bool nullable) {
    if (PyBytes_Check(value) || (nullable && value == Py_None)) [[likely]]
        return true;
    capi::argument_type(name, nullable ? "bytes or None" : "bytes", value);
    return false;
}
[[gnu::cold]] PyObject* raise_invalid(const char* what, std::string_view part);

// ---------------------------------------------------------------------------------------
// Building new URLs (compose.cpp). The bodies behind the methods and module functions;
// arguments are already type-checked.

PyObject* join_body(PyObject* self, PyObject* other);
PyObject* base_url_body(PyObject* self);
PyObject* with_host_body(PyObject* self, PyObject* host);
PyObject* with_scheme_body(PyObject* self, PyObject* scheme);
PyObject* with_query_body(PyObject* self, PyObject* query);
PyObject* build_absolute_url_body(PyObject* scheme, PyObject* host, PyObject* base_path,
                                  PyObject* path);

}  // namespace tidewell::url
