// Shared declarations between the files of tidewell.cookies. Module state is static (per
// process, single-phase init): cookies are read and written per request and a state
// lookup per call would cost more than the work it guards.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <string_view>

#include "capi/capi.h"
#include "tidewell/cookies.h"

namespace tidewell::cookies {

using capi::Ref;
using std::string_view;

#define COOKIES_STRINGS(X)      \
    X(astimezone, "astimezone") \
    X(dict, "__dict__")         \
    X(empty, "")

TIDEWELL_STRINGS(Strings, COOKIES_STRINGS);
extern Strings S;

// cookie.cpp
extern PyTypeObject CookieType;
extern const CookieMethods cookie_native_methods;
int init_cookie_type(PyObject* module);  // also creates CookieSameSiteMode
extern PyObject* SameSiteMode;           // the IntEnum class
inline Cookie* as_cookie(PyObject* o) {
    return reinterpret_cast<Cookie*>(o);
}
// A new Cookie with the given fields; `name` and `value` must already be valid.
PyObject* new_cookie(PyObject* name, PyObject* value);

// text.cpp: byte-level rules for names, attribute texts and cookie values.
// CR, LF and NUL end a header line and ";" ends a cookie attribute: no field holds them,
// whatever the writer would make of them. refuse_line_break sets the one ValueError
// for all four fields ("a cookie <what> must not contain ...") and returns false.
inline bool breaks_line(Py_UCS4 c) {
    return c == '\r' || c == '\n' || c == 0 || c == ';';
}
bool refuse_line_break(const char* what);
bool check_value(PyObject* value);  // a str
// The error for a name that is not an RFC 6265 token (empty, a control character, a space,
// a separator or a non-ASCII byte). Returns false with ValueError set.
bool check_name_bytes(string_view name);
bool check_name(PyObject* name);  // a str
// The UTF-8 text of a Domain or Path str, refused (ValueError) when it holds a control
// character or ";". `ok` is false on error.
string_view attribute_text(PyObject* text, const char* what, bool& ok);
bool check_attribute(PyObject* value, const char* what);  // str or None
// Percent-encoding of a value: the bytes RFC 6265 forbids in a cookie value, and "%".
size_t encoded_length(string_view value);
char* encode_value(string_view value, char* out);
// Percent-decoding into a new str (UTF-8, malformed bytes replaced).
PyObject* decode_value(string_view value);
inline bool is_space(char c) {
    return c == ' ' || c == '\t';
}
string_view strip(string_view s);

// dates.cpp: Expires.
int init_dates();
bool is_datetime(PyObject* o);
constexpr size_t kImfFixdateLength = 29;  // "Sun, 06 Nov 1994 08:49:37 GMT"
// Writes the IMF-fixdate of `when` (naive datetimes are taken as UTC). -1 on error.
int format_imf_fixdate(PyObject* when, char* out);
// The UTC datetime of a cookie-date (RFC 6265 5.1.1), or None when it does not parse.
PyObject* parse_cookie_date(string_view text);

// write.cpp / parse.cpp
PyObject* write_cookie(PyObject* cookie);
PyObject* parse_cookie(PyObject* value);
PyObject* split_value(PyObject* raw, PyObject* separator);

}  // namespace tidewell::cookies
