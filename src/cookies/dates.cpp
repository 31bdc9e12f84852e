// Expires dates: written as IMF-fixdate (RFC 9110 5.6.7), read with the lenient
// cookie-date algorithm of RFC 6265 5.1.1, which also accepts the obsolete RFC 850 and
// asctime forms that servers still send. The only file that uses the datetime C API.
#include "cookies_internal.h"

#include <datetime.h>

#include <cstring>

namespace tidewell::cookies {

namespace {

// Index 0 is Sunday, which matches the weekday computed in format_imf_fixdate. kMonths is indexed
// by month - 1 when writing and scanned in order when reading, so month_token returns 1 for "Jan".
constexpr const char* kDays[7] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* kMonths[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                     "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's days_from_civil).
long days_from_civil(long y, unsigned m, unsigned d) {
    // January and February are counted as months of the previous year, so the leap day falls at
    // the end of the shifted year. Worked for 1970-01-01: y becomes 1969, era 4, yoe 369, doy 306,
    // doe 135080, and 4 * 146097 + 135080 - 719468 gives 0.
    y -= m <= 2;
    // Rounds down rather than toward zero for negative years, so every era spans 400 whole years.
    long era = (y >= 0 ? y : y - 399) / 400;
    auto yoe = static_cast<unsigned>(y - era * 400);
    unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<long>(doe) - 719468;
}

// m is 1..12. parse_cookie_date calls this only after month_token has returned a nonzero month.
int days_in_month(int y, int m) {
    static constexpr int days[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
    return m == 2 && leap ? 29 : days[m - 1];
}

// Writes exactly two decimal digits, so v must be 0..99. That is why format_imf_fixdate splits the
// year into two calls.
inline void put2(char*& out, int v) {
    *out++ = static_cast<char>('0' + v / 10);
    *out++ = static_cast<char>('0' + v % 10);
}

inline bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// delimiter of RFC 6265 5.1.1
inline bool is_delimiter(char c) {
    auto b = static_cast<unsigned char>(c);
    return b == 0x09 || (b >= 0x20 && b <= 0x2f) || (b >= 0x3b && b <= 0x40) ||
           (b >= 0x5b && b <= 0x60) || (b >= 0x7b && b <= 0x7e);
}

// min..max digits at `pos`, not followed by another digit. Advances `pos`.
bool digits(string_view t, size_t& pos, size_t min, size_t max, int& value) {
    // Reads at most max digits, then fails if yet another digit follows, so "123" is refused for
    // max 2 rather than read as 12. Trailing non-digit text is allowed, so "21st" reads as 21. pos
    // is advanced even on failure, and callers that retry must reset it.
    size_t start = pos;
    value = 0;
    while (pos < t.size() && is_digit(t[pos]) && pos - start < max) {
        value = value * 10 + (t[pos++] - '0');
    }
    size_t count = pos - start;
    return count >= min && (pos == t.size() || !is_digit(t[pos]));
}

bool time_token(string_view t, int& h, int& m, int& s) {
    size_t pos = 0;
    // Each of hour, minute and second takes one or two digits. Text after the seconds is allowed,
    // as long as it does not start with a digit.
    if (!digits(t, pos, 1, 2, h) || pos >= t.size() || t[pos++] != ':') return false;
    if (!digits(t, pos, 1, 2, m) || pos >= t.size() || t[pos++] != ':') return false;
    return digits(t, pos, 1, 2, s);
}

int month_token(string_view t) {
    if (t.size() < 3) return 0;
    for (int i = 0; i < 12; ++i) {
        // The first letter is folded on both sides, the other two only on the token side, because
        // the table stores them in lower case. A longer token such as "October" still matches by
        // its first three letters.
        if ((t[0] | 0x20) == (kMonths[i][0] | 0x20) && (t[1] | 0x20) == kMonths[i][1] &&
            (t[2] | 0x20) == kMonths[i][2]) {
            return i + 1;
        }
    }
    return 0;
}

}  // namespace

int init_dates() {
    PyDateTime_IMPORT;
    // Must succeed before any other function here runs, because the PyDateTime macros below read
    // PyDateTimeAPI.
    return PyDateTimeAPI ? 0 : -1;
}

bool is_datetime(PyObject* o) {
    return PyDateTime_Check(o);
}

int format_imf_fixdate(PyObject* when, char* out) {
    Ref utc;
    PyObject* tz = PyDateTime_DATE_GET_TZINFO(when);
    // A naive datetime (tzinfo None) is written as if it were already UTC, and aware ones in
    // another zone are converted first. `utc` keeps the converted object alive until its fields
    // have been read.
    if (tz != Py_None && tz != PyDateTime_TimeZone_UTC) {
        utc = Ref::steal(PyObject_CallMethodOneArg(when, S.astimezone, PyDateTime_TimeZone_UTC));
        if (!utc) return -1;
        if (!PyDateTime_Check(utc.get())) {
            PyErr_SetString(PyExc_TypeError, "astimezone() did not return a datetime");
            return -1;
        }
        when = utc.get();
    }
    // The result is exactly 29 bytes with no terminator, for example "Thu, 01 Jan 1970 00:00:00
    // GMT", so out must have that much room.
    int year = PyDateTime_GET_YEAR(when);
    int month = PyDateTime_GET_MONTH(when);
    int day = PyDateTime_GET_DAY(when);
    long days = days_from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
    // days % 7 is negative for dates before 1970, so 7 is added before the final modulo. For days
    // 0 this gives index 4.
    int weekday = static_cast<int>(((days % 7) + 7 + 4) % 7);  // 1970-01-01 was a Thursday
    std::memcpy(out, kDays[weekday], 3);
    out += 3;
    *out++ = ',';
    *out++ = ' ';
    put2(out, day);
    *out++ = ' ';
    std::memcpy(out, kMonths[month - 1], 3);
    out += 3;
    *out++ = ' ';
    // The two put2 calls always give four digits, so 2015 is written as "20" then "15".
    put2(out, year / 100);
    put2(out, year % 100);
    *out++ = ' ';
    put2(out, PyDateTime_DATE_GET_HOUR(when));
    *out++ = ':';
    put2(out, PyDateTime_DATE_GET_MINUTE(when));
    *out++ = ':';
    put2(out, PyDateTime_DATE_GET_SECOND(when));
    std::memcpy(out, " GMT", 4);
    return 0;
}

PyObject* parse_cookie_date(string_view text) {
    bool found_time = false, found_day = false, found_month = false, found_year = false;
    int hour = 0, minute = 0, second = 0, day = 0, month = 0, year = 0;
    bool two_digit_year = false;
    size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && is_delimiter(text[i])) ++i;
        size_t start = i;
        while (i < text.size() && !is_delimiter(text[i])) ++i;
        string_view token = text.substr(start, i - start);
        if (token.empty()) continue;
        size_t pos = 0;
        int value;
        // Each token fills the first category, in the order time, day, month, year, that it fits
        // and that is still unfound. For "Wed, 21 Oct 2015 07:28:00 GMT", "Wed" fits none, "21" is
        // the day, "Oct" the month, "2015" the year (two digits then a third fails the day test)
        // and "07:28:00" the time. "GMT" is ignored.
        if (!found_time && time_token(token, hour, minute, second)) {
            found_time = true;
        } else if (!found_day && digits(token, pos, 1, 2, value)) {
            found_day = true;
            day = value;
        } else if (!found_month && (value = month_token(token)) != 0) {
            found_month = true;
            month = value;
        } else if (!found_year && ((pos = 0), digits(token, pos, 2, 4, value))) {
            found_year = true;
            year = value;
            two_digit_year = pos == 2;
        }
    }
    // Text missing any of the four parts gives None, not an error, and the caller then ignores the
    // attribute.
    if (!found_time || !found_day || !found_month || !found_year) Py_RETURN_NONE;
    // Only a two-digit year is windowed: the writer always writes four digits, and any
    // year it writes ("0070" included) must read back as itself. For the same reason
    // years before 1601 are kept (they mean "long expired") rather than refused.
    if (two_digit_year) year += year >= 70 ? 1900 : 2000;
    // Refuses impossible dates such as 31 Apr or 29 Feb 2023, and year 0, which a "0000" token
    // would otherwise give.
    if (year < 1 || day < 1 || day > days_in_month(year, month) || hour > 23 || minute > 59 ||
        second > 59) {
        Py_RETURN_NONE;
    }
    // Returns a new aware datetime in UTC, or null with an exception set, which parse_cookie
    // passes on.
    return PyDateTimeAPI->DateTime_FromDateAndTime(year, month, day, hour, minute, second, 0,
                                                   PyDateTime_TimeZone_UTC,
                                                   PyDateTimeAPI->DateTimeType);
}

}  // namespace tidewell::cookies
