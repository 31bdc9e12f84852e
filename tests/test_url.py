import pickle
import re
import urllib.parse

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st
from leakcheck import blocks_kept
from tidewell.url import URL, InvalidURL, build_absolute_url

probe = pytest.importorskip("_url_probe")

# value -> (schema, host, port, path, query, fragment, is_absolute)
SPLITS = {
    b"/a/b?x=1": (None, None, 0, b"/a/b", b"x=1", None, False),
    b"/": (None, None, 0, b"/", None, None, False),
    b"": (None, None, 0, b"", None, None, False),
    b"/a?": (None, None, 0, b"/a", b"", None, False),
    b"/a?x#": (None, None, 0, b"/a", b"x", b"", False),
    b"/a#f?x": (None, None, 0, b"/a", None, b"f?x", False),
    b"/a?q=1?2#f#g": (None, None, 0, b"/a", b"q=1?2", b"f#g", False),
    b"/a:b/c": (None, None, 0, b"/a:b/c", None, None, False),
    b"/caf\xc3\xa9 x": (None, None, 0, b"/caf\xc3\xa9 x", None, None, False),
    b"https://h:8443/a?x#f": (b"https", b"h", 8443, b"/a", b"x", b"f", True),
    b"http://example.com": (b"http", b"example.com", 0, b"", None, None, True),
    b"http://h:/p": (b"http", b"h", 0, b"/p", None, None, True),
    b"http://u:pw@h:81/p": (b"http", b"h", 81, b"/p", None, None, True),
    b"http://[::1]:8080/p?q": (b"http", b"[::1]", 8080, b"/p", b"q", None, True),
    b"http://[2001:db8::7%25eth0]/": (b"http", b"[2001:db8::7%25eth0]", 0, b"/", None, None, True),
    b"HTTP://H?q": (b"HTTP", b"H", 0, b"", b"q", None, True),
    b"file:///etc/hosts": (b"file", b"", 0, b"/etc/hosts", None, None, True),
    b"mailto:a@b": (b"mailto", None, 0, b"a@b", None, None, True),
    b"//h/p": (None, b"h", 0, b"/p", None, None, False),
    b"a/b": (None, None, 0, b"a/b", None, None, False),
}


@pytest.mark.parametrize(("value", "expected"), SPLITS.items(), ids=repr)
def test_split(value, expected):
    url = URL(value)
    parts = (url.schema, url.host, url.port, url.path, url.query, url.fragment, url.is_absolute)
    assert (url.value, *parts) == (value, *expected)
    # other compiled modules read the struct directly: same values there
    assert probe.fields(url) == (value, *expected[:-1], int(expected[-1]))


@pytest.mark.parametrize(
    ("value", "shown"),
    [
        (b"/a\nb", "0x0a at index 2"),
        (b"/a\r\nSet-Cookie: x", "0x0d at index 2"),
        (b"/a?x=\x00", "0x00 at index 5"),
        (b"/a#\t", "0x09 at index 3"),
        (b"/\x7f", "0x7f at index 1"),
        (b"http://h\n/", "0x0a at index 8"),
        (b"http://h:65536/", "b'65536'"),
        (b"http://h:8x/", "b'8x'"),
        (b"http://h:-1/", "b'-1'"),
        (b"http://[::1/", "b'[::1'"),
        (b"http://[::1]x/", "b'[::1]x'"),
        (b"http://[]/", "b'[]'"),
        (b"http://[::1 ]/", "b'[::1 ]'"),
        (b"http://h h/", "b' '"),
        (b"http://h<x>/", "b'<'"),
    ],
)
def test_invalid(value, shown):
    with pytest.raises(InvalidURL, match=re.escape(shown)):
        URL(value)
    assert issubclass(InvalidURL, ValueError)


def test_constructor_arguments():
    assert URL(value=b"/a").path == b"/a"

    class B(bytes):
        pass

    url = URL(B(b"/a?b"))
    assert type(url.value) is bytes and url.query == b"b"
    for bad, message in [
        (("/a",), "Argument 'value' has incorrect type (expected bytes, got str)"),
        ((), "URL() missing 1 required positional argument: 'value'"),
        ((b"/a", b"/b"), "URL() takes 1 positional argument but 2 were given"),
    ]:
        with pytest.raises(TypeError, match=re.escape(message)):
            URL(*bad)


def test_value_semantics():
    a, b = URL(b"/a?x=1"), URL(b"/a?x=1")
    assert a == b and hash(a) == hash(b) and a != URL(b"/a?x=2")
    assert a != b"/a?x=1"
    assert repr(a) == "URL(b'/a?x=1')"
    assert bytes(a) == b"/a?x=1"
    assert pickle.loads(pickle.dumps(a)) == a
    with pytest.raises(AttributeError):
        a.path = b"/b"


def test_subclass():
    class MyURL(URL):
        pass

    url = MyURL(b"http://h/p")
    assert type(url) is MyURL and url.host == b"h"
    assert url == URL(b"http://h/p")
    assert repr(url) == "MyURL(b'http://h/p')"


BASE = URL(b"http://a/b/c/d;p?q")
# The reference resolution examples of RFC 3986, 5.4.1 and 5.4.2.
JOINS = {
    b"g:h": b"g:h",
    b"g": b"http://a/b/c/g",
    b"./g": b"http://a/b/c/g",
    b"g/": b"http://a/b/c/g/",
    b"/g": b"http://a/g",
    b"//g": b"http://g",
    b"?y": b"http://a/b/c/d;p?y",
    b"g?y": b"http://a/b/c/g?y",
    b"#s": b"http://a/b/c/d;p?q#s",
    b"g#s": b"http://a/b/c/g#s",
    b"g?y#s": b"http://a/b/c/g?y#s",
    b";x": b"http://a/b/c/;x",
    b"g;x?y#s": b"http://a/b/c/g;x?y#s",
    b"": b"http://a/b/c/d;p?q",
    b".": b"http://a/b/c/",
    b"./": b"http://a/b/c/",
    b"..": b"http://a/b/",
    b"../g": b"http://a/b/g",
    b"../..": b"http://a/",
    b"../../g": b"http://a/g",
    b"../../../g": b"http://a/g",
    b"../../../../g": b"http://a/g",
    b"/./g": b"http://a/g",
    b"/../g": b"http://a/g",
    b"g.": b"http://a/b/c/g.",
    b".g": b"http://a/b/c/.g",
    b"..g": b"http://a/b/c/..g",
    b"./../g": b"http://a/b/g",
    b"./g/.": b"http://a/b/c/g/",
    b"g/./h": b"http://a/b/c/g/h",
    b"g/../h": b"http://a/b/c/h",
    b"g;x=1/../y": b"http://a/b/c/y",
    b"g?y/./x": b"http://a/b/c/g?y/./x",
    b"g#s/../x": b"http://a/b/c/g#s/../x",
    b"http:g": b"http:g",
}


@pytest.mark.parametrize(("ref", "expected"), JOINS.items(), ids=repr)
def test_join_rfc_examples(ref, expected):
    assert BASE.join(URL(ref)).value == expected
    assert probe.join(BASE, URL(ref)).value == expected


@pytest.mark.parametrize(
    ("base", "ref", "expected"),
    [
        (b"/a/b", b"c?x", b"/a/c?x"),
        (b"/a/b", b"../../c", b"/c"),
        # the result must split back into the same parts: guards against a path that
        # would read as an authority or a scheme
        (b"/a", b"..//x", b"/.//x"),
        (b"b", b"./c:d", b"./c:d"),
        (b"http://h", b"x", b"http://h/x"),
    ],
)
def test_join_relative_and_guards(base, ref, expected):
    joined = URL(base).join(URL(ref))
    assert joined.value == expected
    assert joined.host is None or base.startswith(b"http")
    assert joined.schema == URL(base).schema


@pytest.mark.parametrize(
    ("value", "method", "arg", "expected"),
    [
        (b"https://u@h:8443/a?x#f", "base_url", None, b"https://h:8443"),
        (b"//h/a", "base_url", None, b"//h"),
        (b"https://u@h:8443/a?x#f", "with_host", b"x.y", b"https://u@x.y:8443/a?x#f"),
        (b"http://h/a", "with_host", b"[::1]", b"http://[::1]/a"),
        (b"https://h/a?x", "with_scheme", b"ws", b"ws://h/a?x"),
        (b"//h/a", "with_scheme", b"https", b"https://h/a"),
        (b"/a?x#f", "with_query", b"y=1&z", b"/a?y=1&z#f"),
        (b"/a", "with_query", b"y?/", b"/a?y?/"),
        (b"/a?x#f", "with_query", None, b"/a#f"),
        (b"/a?x", "with_query", b"", b"/a"),
    ],
)
def test_with_methods(value, method, arg, expected):
    args = () if method == "base_url" else (arg,)
    assert getattr(URL(value), method)(*args).value == expected
    assert getattr(probe, method)(URL(value), *args).value == expected


@pytest.mark.parametrize(
    ("value", "method", "arg", "error"),
    [
        (b"/a", "base_url", None, InvalidURL),
        (b"/a", "with_host", b"h", InvalidURL),
        (b"/a", "with_scheme", b"http", InvalidURL),
        (b"http://h/", "with_host", b"a/b", InvalidURL),
        (b"http://h/", "with_host", b"a:80", InvalidURL),
        (b"http://h/", "with_host", b"u@a", InvalidURL),
        (b"http://h/", "with_host", b"a\r\nb", InvalidURL),
        (b"http://h/", "with_host", b"", InvalidURL),
        (b"http://h/", "with_scheme", b"1http", InvalidURL),
        (b"http://h/", "with_scheme", b"ht tp", InvalidURL),
        (b"/a", "with_query", b"x#y", InvalidURL),
        (b"/a", "with_query", b"x\ny", InvalidURL),
        (b"/a", "with_query", "x=1", TypeError),
        (b"/a", "with_host", None, TypeError),
        (b"/a", "join", b"/b", TypeError),
    ],
)
def test_with_methods_refuse(value, method, arg, error):
    args = () if arg is None and method == "base_url" else (arg,)
    with pytest.raises(error):
        getattr(URL(value), method)(*args)
    with pytest.raises(error):
        getattr(probe, method)(URL(value), *args)


@pytest.mark.parametrize(
    ("parts", "expected"),
    [
        ((b"https", b"h", b"", b"/a"), b"https://h/a"),
        ((b"https", b"h:8080", b"/api/", b"/a/"), b"https://h:8080/api/a/"),
        ((b"http", b"h", b"api", b"a"), b"http://h/api/a"),
        ((b"http", b"h", b"//api//", b"//a"), b"http://h/api/a"),
        ((b"http", b"h", b"/api", b""), b"http://h/api"),
        ((b"http", b"h", b"/api", b"/"), b"http://h/api/"),
        ((b"http", b"h", b"", b""), b"http://h/"),
        ((b"http", b"h", None, None), b"http://h/"),
        ((b"http", b"[::1]:80", b"", b"/x?y=1"), b"http://[::1]:80/x?y=1"),
    ],
)
def test_build_absolute_url(parts, expected):
    url = build_absolute_url(*parts)
    assert url.value == expected and url.is_absolute
    assert probe.build_absolute_url(*parts) == url


@pytest.mark.parametrize(
    ("parts", "error"),
    [
        ((b"https", b"h/x", b"", b"/a"), InvalidURL),
        ((b"https", b"u@h", b"", b"/a"), InvalidURL),
        ((b"https", b"", b"", b"/a"), InvalidURL),
        ((b"https", b"h\r\n", b"", b"/a"), InvalidURL),
        ((b"1ttp", b"h", b"", b"/a"), InvalidURL),
        ((b"https", b"h", b"", b"/a\r\nX: y"), InvalidURL),
        (("https", b"h", b"", b"/a"), TypeError),
        ((b"https", b"h", "", b"/a"), TypeError),
    ],
)
def test_build_absolute_url_refuses(parts, error):
    with pytest.raises(error):
        build_absolute_url(*parts)


def test_capsule():
    abi, size, url_type, invalid = probe.table()
    assert (abi, url_type, invalid) == (1, URL, InvalidURL) and size >= 40
    assert probe.from_bytes(b"/a?b").query == b"b"
    with pytest.raises(TypeError):
        probe.from_bytes("/a")


def test_native_entries_dispatch_to_overrides():
    class Redefined(URL):
        def with_query(self, query):
            return URL(b"/redefined?" + query)

        def base_url(self):
            return "not a URL"

    url = Redefined(b"http://h/a")
    assert probe.with_query(url, b"q").value == b"/redefined?q"
    assert probe.with_host(url, b"x").value == b"http://x/a"  # not redefined
    with pytest.raises(TypeError, match="base_url\\(\\) must return a URL, not str"):
        probe.base_url(url)


# ---------------------------------------------------------------------------------------
# Arbitrary and mutated input: only InvalidURL, and a result that splits back the same.

SEEDS = [v for v in SPLITS if v] + [b"http://[::1]:65535/x", b"https://a.b/c;d?e=f&g#h"]


@st.composite
def mutated(draw):
    data = bytearray(draw(st.sampled_from(SEEDS)))
    for _ in range(draw(st.integers(1, 4))):
        pos = draw(st.integers(0, len(data)))
        byte = draw(st.sampled_from(b":/?#[]@%. \r\n\x00\x7fa0")) if draw(st.booleans()) else None
        if byte is None and pos < len(data):
            del data[pos]
        elif byte is not None:
            data.insert(pos, byte)
    return bytes(data)


def check_parse(value):
    try:
        url = URL(value)
    except InvalidURL:
        assert any(b < 0x20 or b == 0x7F for b in value) or b"//" in value
        return None
    assert not any(b < 0x20 or b == 0x7F for b in value)
    assert url.value == value and 0 <= url.port <= 65535
    assert url.is_absolute == (url.schema is not None)
    for part in (url.schema, url.host, url.path, url.query, url.fragment):
        assert part is None or part in value
    again = URL(bytes(value))
    assert probe.fields(again) == probe.fields(url)
    if value.startswith(b"/") and not value.startswith(b"//"):
        # origin-form: the standard library splits path, query and fragment the same way
        ref = urllib.parse.urlsplit(value.decode("latin-1"))
        split = (ref.path, ref.query, ref.fragment)
        assert (url.path, url.query or b"", url.fragment or b"") == tuple(
            part.encode("latin-1") for part in split
        )
    return url


FAST = settings(max_examples=300, deadline=None, suppress_health_check=[HealthCheck.too_slow])


@FAST
@given(st.binary(max_size=64) | mutated())
def test_parser_on_arbitrary_bytes(value):
    check_parse(value)


@FAST
@given(mutated(), mutated())
def test_join_and_with_never_misbehave(a, b):
    base, ref = check_parse(a), check_parse(b)
    if base is None or ref is None:
        return
    check_parse(base.join(ref).value)  # joining two valid URLs always gives a valid one
    for method, arg in [("with_query", ref.path), ("with_host", ref.path), ("base_url", None)]:
        try:
            result = getattr(base, method)(*(() if arg is None else (arg,)))
        except InvalidURL:
            continue
        check_parse(result.value)


@FAST
@given(
    st.lists(
        st.binary(max_size=12) | st.sampled_from([b"/", b"//", b"h:80", b"[::1]"]),
        min_size=4,
        max_size=4,
    )
)
def test_build_absolute_url_never_misbehaves(parts):
    try:
        url = build_absolute_url(*parts)
    except InvalidURL:
        return
    assert url.schema == parts[0] and url.is_absolute
    assert b"\r" not in url.value and b"\n" not in url.value
    check_parse(url.value)


LEAK_SETUP = """
from tidewell.url import URL, InvalidURL, build_absolute_url
"""

LEAK_WORK = """
base = URL(b"http://u@h:81/a/b?x=%d#f" % i)  # distinct texts: the cache turns over
base.join(URL(b"../c?y")).base_url().with_host(b"z").with_scheme(b"ws").with_query(b"q")
build_absolute_url(b"https", b"h", b"/api/", b"/a")
for bad in (b"/a\\n", b"http://h:99999/", b"http://[::1/"):
    try:
        URL(bad)
    except InvalidURL:
        pass
for call in (lambda: base.with_query(b"#"), lambda: URL(b"/a").base_url(),
             lambda: build_absolute_url(b"h", b"a/b", b"", b"")):
    try:
        call()
    except InvalidURL:
        pass
"""


def test_url_does_not_leak():
    rounds = 5000
    # Allocator and cache noise stays in the hundreds; a leak of one block per round keeps
    # at least `rounds`.
    assert blocks_kept(LEAK_SETUP, LEAK_WORK, warm=1000, rounds=rounds) < rounds // 4
