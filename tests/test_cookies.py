import copy
import enum
import pickle
import re
from datetime import UTC, datetime, timedelta, timezone

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st
from leakcheck import blocks_kept
from tidewell.cookies import (
    Cookie,
    CookieSameSiteMode,
    parse_cookie,
    split_value,
    write_cookie_for_response,
)

probe = pytest.importorskip("_cookies_probe")

FIELDS = (
    "name",
    "value",
    "expires",
    "domain",
    "path",
    "http_only",
    "secure",
    "max_age",
    "same_site",
)
WHEN = datetime(2015, 10, 21, 7, 28, tzinfo=UTC)


def fields(cookie):
    return {f: getattr(cookie, f) for f in FIELDS}


@pytest.mark.parametrize(
    ("attributes", "header"),
    [
        ({}, b"sid=abc"),
        ({"expires": WHEN}, b"sid=abc; Expires=Wed, 21 Oct 2015 07:28:00 GMT"),
        ({"max_age": 0}, b"sid=abc; Max-Age=0"),
        ({"max_age": 2**40}, b"sid=abc; Max-Age=1099511627776"),
        ({"domain": "example.com"}, b"sid=abc; Domain=example.com"),
        ({"path": "/a b"}, b"sid=abc; Path=/a b"),
        ({"secure": True}, b"sid=abc; Secure"),
        ({"http_only": True}, b"sid=abc; HttpOnly"),
        ({"same_site": CookieSameSiteMode.LAX}, b"sid=abc; SameSite=Lax"),
        ({"same_site": CookieSameSiteMode.STRICT}, b"sid=abc; SameSite=Strict"),
        ({"same_site": CookieSameSiteMode.NONE}, b"sid=abc; SameSite=None"),
        (
            {
                "expires": WHEN,
                "domain": "d",
                "path": "/",
                "http_only": True,
                "secure": True,
                "max_age": 60,
                "same_site": CookieSameSiteMode.STRICT,
            },
            b"sid=abc; Expires=Wed, 21 Oct 2015 07:28:00 GMT; Max-Age=60; Domain=d; Path=/; "
            b"Secure; HttpOnly; SameSite=Strict",
        ),
    ],
)
def test_round_trip_of_every_attribute(attributes, header):
    cookie = Cookie("sid", "abc", **attributes)
    assert write_cookie_for_response(cookie) == header
    back = parse_cookie(header)
    assert fields(back) == fields(cookie) and back == cookie
    assert type(back.same_site) is CookieSameSiteMode
    assert probe.write_cookie_for_response(cookie) == header
    assert probe.parse_cookie(header) == cookie


@pytest.mark.parametrize(
    ("value", "written"),
    [
        ("", b"s="),
        ("a b", b"s=a%20b"),
        ('q"u,o\tt\\e', b"s=q%22u%2Co%09t%5Ce"),
        ("100%", b"s=100%25"),
        ("%41", b"s=%2541"),
        ("%3B%0D%0A%00", b"s=%253B%250D%250A%2500"),  # text, not the characters
        ("caf\u00e9 \u2603", b"s=caf%C3%A9%20%E2%98%83"),
        ("a=b!#$&'()*+-./:<>?@[]^_`{|}~", b"s=a=b!#$&'()*+-./:<>?@[]^_`{|}~"),
    ],
)
def test_value_is_percent_encoded(value, written):
    cookie = Cookie("s", value)
    assert write_cookie_for_response(cookie) == written
    assert parse_cookie(written).value == value


@pytest.mark.parametrize(
    "name", ["", "a b", "a\tb", "a\r\nb", "a\x7f", "caf\u00e9", *'()<>@,;:\\"/[]?={}']
)
def test_name_must_be_a_token(name):
    with pytest.raises(ValueError, match="cookie name"):
        Cookie(name, "v")
    cookie = Cookie("ok", "v")
    with pytest.raises(ValueError, match="cookie name"):
        cookie.name = name
    assert cookie.name == "ok"


@pytest.mark.parametrize("field", ["name", "value", "domain", "path"])
@pytest.mark.parametrize("char", ["\r", "\n", "\x00", ";"])
def test_fields_refuse_line_breaks_nul_and_semicolon(field, char):
    message = re.escape(f"a cookie {field} must not contain CR, LF, NUL or ';'")
    text = f"a{char}Set-Cookie: x=1"
    with pytest.raises(ValueError, match=message):
        Cookie(**{"name": "a", "value": "b", field: text})
    cookie = Cookie("a", "b", domain="d", path="/")
    before = fields(cookie)
    with pytest.raises(ValueError, match=message):
        setattr(cookie, field, text)
    assert fields(cookie) == before


def test_constructor_and_field_types():
    # positional (name, value, expires), as a response unsets a cookie
    cookie = Cookie("a", "", WHEN)
    assert (cookie.name, cookie._name, cookie.value, cookie._value) == ("a", "a", "", "")
    assert cookie.expires is WHEN
    assert (cookie.domain, cookie.path, cookie.max_age) == (None, None, -1)
    assert (cookie.http_only, cookie.secure) == (False, False)
    assert cookie.same_site is CookieSameSiteMode.UNDEFINED
    cookie.same_site = 2
    cookie.http_only = 1
    cookie.max_age = 10
    assert cookie.same_site is CookieSameSiteMode.STRICT and cookie.http_only is True
    assert probe.fields(cookie) == ("a", "", WHEN, None, None, 1, 0, 10, 2)
    for attribute, bad, error in [
        ("same_site", 4, ValueError),
        ("same_site", "lax", TypeError),
        ("max_age", "10", TypeError),
        ("max_age", 2**63, OverflowError),
        ("expires", "tomorrow", TypeError),
        ("value", None, TypeError),
        ("name", b"a", TypeError),
        ("domain", 1, TypeError),
    ]:
        with pytest.raises(error):
            setattr(cookie, attribute, bad)
        with pytest.raises(error):
            Cookie(**{"name": "a", "value": "b", attribute: bad})
    with pytest.raises(AttributeError):
        del cookie.path
    with pytest.raises(TypeError, match=re.escape("Cookie() missing 1 required positional")):
        Cookie("a")
    with pytest.raises(TypeError, match="unhashable"):
        hash(cookie)


def test_same_site_mode_is_an_int_enum():
    assert issubclass(CookieSameSiteMode, enum.IntEnum)
    assert [(m.name, m.value) for m in CookieSameSiteMode] == [
        ("UNDEFINED", 0),
        ("LAX", 1),
        ("STRICT", 2),
        ("NONE", 3),
    ]
    assert CookieSameSiteMode.__module__ == "tidewell.cookies"


@pytest.mark.parametrize(
    ("expires", "written"),
    [
        (datetime(2015, 10, 21, 7, 28, 0, 999999, tzinfo=UTC), "Wed, 21 Oct 2015 07:28:00 GMT"),
        (datetime(2015, 10, 21, 7, 28), "Wed, 21 Oct 2015 07:28:00 GMT"),  # naive is UTC
        (
            datetime(2016, 1, 1, 1, 0, tzinfo=timezone(timedelta(hours=2))),
            "Thu, 31 Dec 2015 23:00:00 GMT",
        ),
        (datetime(2000, 2, 29, tzinfo=UTC), "Tue, 29 Feb 2000 00:00:00 GMT"),
        (datetime(70, 1, 1, tzinfo=UTC), "Wed, 01 Jan 0070 00:00:00 GMT"),
        (datetime(9999, 12, 31, 23, 59, 59, tzinfo=UTC), "Fri, 31 Dec 9999 23:59:59 GMT"),
    ],
)
def test_expires_is_an_imf_fixdate(expires, written):
    header = write_cookie_for_response(Cookie("a", "b", expires))
    assert header == b"a=b; Expires=" + written.encode()
    assert parse_cookie(header).expires == expires.replace(microsecond=0, tzinfo=UTC) - (
        expires.utcoffset() or timedelta()
    )


@pytest.mark.parametrize(
    ("header", "expected"),
    [
        # the obsolete date forms servers still send, and what cannot be read
        (
            b"a=b; expires=Sunday, 06-Nov-94 08:49:37 GMT",
            {"expires": datetime(1994, 11, 6, 8, 49, 37, tzinfo=UTC)},
        ),
        (
            b"a=b; Expires=Sun Nov  6 08:49:37 1994",
            {"expires": datetime(1994, 11, 6, 8, 49, 37, tzinfo=UTC)},
        ),
        (
            b"a=b; Expires=Thu, 01-Jan-70 00:00:01 GMT",
            {"expires": datetime(1970, 1, 1, 0, 0, 1, tzinfo=UTC)},
        ),
        (b"a=b; Expires=Fri, 30 Feb 2024 00:00:00 GMT", {"expires": None}),
        (b"a=b; Expires=tomorrow", {"expires": None}),
        (b"a=b; Expires=Wed, 21 Oct 2015 25:28:00 GMT", {"expires": None}),
        # attribute names are case-insensitive; unknown attributes are ignored
        (
            b"a=b; PATH=/x; dOmAiN=d; SECURE; httponly; SameSite=lax; Priority=High",
            {
                "path": "/x",
                "domain": "d",
                "secure": True,
                "http_only": True,
                "same_site": CookieSameSiteMode.LAX,
            },
        ),
        (b"a=b; SameSite=sometimes", {"same_site": CookieSameSiteMode.UNDEFINED}),
        # Max-Age: at or below zero means expired now; garbage is ignored
        (b"a=b; Max-Age=-5", {"max_age": 0}),
        (b"a=b; Max-Age=12x", {"max_age": -1}),
        (b"a=b; Max-Age=", {"max_age": -1}),
        (b"a=b; Max-Age=99999999999999999999999", {"max_age": 2**63 - 1}),
        (b"a=b; Path=; Domain=", {"path": None, "domain": None}),
        # whitespace around the pair, a quoted value, "=" inside the value
        (b" a = b ;", {"name": "a", "value": "b"}),
        (b'a="x y"', {"value": "x y"}),
        (b"a=b=c", {"value": "b=c"}),
        (b"a=%zz%4", {"value": "%zz%4"}),
        (b"a=\xff", {"value": "\ufffd"}),
        ("a=caf\u00e9", {"value": "caf\u00e9"}),
    ],
)
def test_parse_cookie_is_lenient_where_rfc6265_is(header, expected):
    cookie = parse_cookie(header)
    for attribute, value in expected.items():
        assert getattr(cookie, attribute) == value, attribute


@pytest.mark.parametrize(
    ("header", "error"),
    [
        (b"no-equals-sign", ValueError),
        (b"=value", ValueError),
        (b"a b=c", ValueError),
        (b"a=b\r\nX: y", ValueError),
        (b"a=b; Path=/\x00", ValueError),
        (b"a=b%3Bc", ValueError),  # decodes to what no Cookie holds
        (b"a=%0D%0ASet-Cookie:%20x=1", ValueError),
        (None, TypeError),
        (1, TypeError),
    ],
)
def test_parse_cookie_refuses(header, error):
    with pytest.raises(error):
        parse_cookie(header)


@pytest.mark.parametrize(
    ("raw", "separator", "expected"),
    [
        (b"a=1", b"=", (b"a", b"1")),
        (b" a = 1 ", b"=", (b"a", b"1")),
        (b"a=b=c", b"=", (b"a", b"b=c")),
        (b"=", b"=", (b"", b"")),
        (b"a=1", "=", (b"a", b"1")),
        (b"k::v", b"::", (b"k", b"v")),
    ],
)
def test_split_value(raw, separator, expected):
    assert split_value(raw, separator) == expected
    assert probe.split_value(raw, separator) == expected


@pytest.mark.parametrize(
    ("raw", "separator", "error"),
    [(b"a", b"=", ValueError), (b"a", b"", ValueError), ("a=1", b"=", TypeError)],
)
def test_split_value_refuses(raw, separator, error):
    with pytest.raises(error):
        split_value(raw, separator)


class Tagged(Cookie):
    pass


def test_clone():
    cookie = Cookie("a", "b", WHEN, "d", "/", True, True, 5, CookieSameSiteMode.NONE)
    cloned = cookie.clone()
    assert cloned == cookie and cloned is not cookie
    cloned.path = "/other"
    assert cookie.path == "/"
    assert probe.clone(cookie) == cookie
    tagged = Tagged("a", "b")
    tagged.tag = "kept"
    for again in (tagged.clone(), copy.copy(tagged), pickle.loads(pickle.dumps(tagged))):
        assert type(again) is Tagged and again.tag == "kept" and again == tagged
    assert pickle.loads(pickle.dumps(cookie)) == cookie


def test_native_clone_dispatches_to_overrides():
    class Redefined(Cookie):
        def clone(self):
            return Cookie("redefined", self.value)

    class Broken(Cookie):
        def clone(self):
            return "not a cookie"

    assert probe.clone(Redefined("a", "b")).name == "redefined"
    with pytest.raises(TypeError, match="clone\\(\\) must return a Cookie, not str"):
        probe.clone(Broken("a", "b"))


def test_capsule():
    abi, size, cookie_type, mode = probe.table()
    assert (abi, cookie_type, mode) == (1, Cookie, CookieSameSiteMode) and size >= 40


def test_writer_rechecks_fields_set_natively():
    # A subclass __init__ that never calls the base leaves the default (empty) name, which
    # is not a valid cookie name: writing refuses it instead of emitting "=value".
    class Lazy(Cookie):
        def __init__(self):
            pass

    with pytest.raises(ValueError, match="cookie name"):
        write_cookie_for_response(Lazy())
    with pytest.raises(TypeError):
        write_cookie_for_response("a=b")


# ---------------------------------------------------------------------------------------
# Arbitrary input: parse_cookie raises only ValueError, and what it returns writes back
# safely and parses to the same cookie.

TOKEN = st.text(st.sampled_from("abcXYZ019!#$%&'*+-.^_`|~"), min_size=1, max_size=8)
SAFE_TEXT = st.text(st.characters(blacklist_categories=["Cs", "Cc"]), max_size=12)
ANY_TEXT = st.text(st.characters(blacklist_categories=["Cs"]), max_size=12)
VALUE_TEXT = ANY_TEXT.filter(lambda s: not set(s) & set("\r\n\x00;"))
HEADER_BYTES = st.sampled_from(
    [
        b"a=b",
        b"; Expires=",
        b"Wed, 21 Oct 2015 07:28:00 GMT",
        b"; Max-Age=",
        b"-1",
        b"; Path=/",
        b"; Secure",
        b"=",
        b";",
        b'"',
        b"%",
        b" ",
        b"\r\n",
        b"\xff",
    ]
)


def check_header(header):
    try:
        cookie = parse_cookie(header)
    except ValueError:
        return
    written = write_cookie_for_response(cookie)
    assert not any(b < 0x20 or b == 0x7F for b in written)
    assert parse_cookie(written) == cookie


@settings(max_examples=300, deadline=None)
@given(st.binary(max_size=80) | st.lists(HEADER_BYTES, max_size=12).map(b"".join))
def test_parse_cookie_on_arbitrary_bytes(header):
    check_header(header)


@settings(max_examples=200, deadline=None)
@given(
    TOKEN,
    VALUE_TEXT,
    st.none() | st.datetimes(datetime(1, 1, 1), datetime(9999, 12, 31), timezones=st.just(UTC)),
    st.none() | SAFE_TEXT.filter(lambda s: ";" not in s),
    st.none() | SAFE_TEXT.filter(lambda s: ";" not in s),
    st.booleans(),
    st.booleans(),
    st.integers(-1, 2**63 - 1),
    st.sampled_from(CookieSameSiteMode),
)
def test_any_cookie_round_trips(
    name, value, expires, domain, path, http_only, secure, max_age, same_site
):
    if expires is not None:
        expires = expires.replace(microsecond=0)
    cookie = Cookie(name, value, expires, domain, path, http_only, secure, max_age, same_site)
    written = write_cookie_for_response(cookie)
    assert b"\r" not in written and b"\n" not in written
    back = parse_cookie(written)
    # an empty Domain or Path, and surrounding spaces, are not kept by the header form
    expected = fields(cookie) | {
        "domain": (domain or "").strip(" \t") or None,
        "path": (path or "").strip(" \t") or None,
    }
    assert fields(back) == expected


LEAK_SETUP = """
from datetime import datetime, timedelta, timezone
from tidewell.cookies import Cookie, parse_cookie, split_value, write_cookie_for_response

when = datetime(2030, 1, 1, tzinfo=timezone(timedelta(hours=2)))
"""

LEAK_WORK = """
c = Cookie("n%d" % i, "v é,%d" % i, when, "d", "/", True, True, i, 1)
header = write_cookie_for_response(c.clone())
parse_cookie(header)
parse_cookie(b"a=%41; Expires=Sun Nov  6 08:49:37 1994; Max-Age=x; Domain=")
split_value(b" a = b ", b"=")
for call in (lambda: Cookie("a b", "v"), lambda: parse_cookie(b"a\\n=b"),
             lambda: split_value(b"ab", b"="), lambda: setattr(c, "path", "a;b")):
    try:
        call()
    except ValueError:
        pass
"""


def test_cookies_do_not_leak():
    rounds = 5000
    # Allocator and cache noise stays in the hundreds; a leak of one block per round keeps
    # at least `rounds`.
    assert blocks_kept(LEAK_SETUP, LEAK_WORK, warm=1000, rounds=rounds) < rounds // 4
