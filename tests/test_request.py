"""Request: construction, the URL and its parts, query parameters, cookies, the scope's
views, the free slots, reset and dispose."""

import copy
import pickle

import pytest
from rsgi_fakes import Scope
from tidewell import messages
from tidewell.contents import Content
from tidewell.exceptions import BadRequest
from tidewell.messages import Request
from tidewell.url import URL
from wardkeep import Identity


def req(url=b"/", headers=None, method="GET"):
    return Request(method, url, headers)


# --- construction ------------------------------------------------------------------------


def test_constructor():
    r = Request("GET", b"/a/b?x=1", [(b"Host", b"h")])
    assert r.method is "GET"  # noqa: F632  (interned: compared by identity elsewhere)
    assert (r._path, r._raw_query, r.url.value) == (b"/a/b", b"x=1", b"/a/b?x=1")
    assert r.headers.values == [(b"Host", b"h")]
    assert (r.scope, r.route_values, r.content, r._session, r.state) == (None,) * 5
    blank = Request(None, b"", None)
    assert (blank.method, blank._url, blank._path, blank.headers.values) == (None, None, None, [])


@pytest.mark.parametrize(
    ("args", "message"),
    [
        ((b"GET", b"/", None), "Argument 'method' has incorrect type"),
        ((type("S", (str,), {})("GET"), b"/", None), "Argument 'method' has incorrect type"),
        (("GET", "/", None), "Argument 'url' has incorrect type"),
        (("GET", b"/", ()), "Argument 'headers' has incorrect type"),
        (("GET", b"/"), "missing 1 required positional argument: 'headers'"),
    ],
)
def test_constructor_type_errors(args, message):
    with pytest.raises(TypeError, match=message):
        Request(*args)


def test_unknown_methods_are_kept():
    assert Request("PURGE", b"/", None).method == "PURGE"


def test_incoming_takes_from_the_pool():
    r = Request.incoming(b"GET", "/", "", None)
    assert r.method is "GET"  # noqa: F632
    assert (r._path, r._raw_query, r.scope) == ("/", "", None)
    messages.release_request(r)
    assert Request.incoming("POST", "/x", "q=1", [(b"a", b"1")], scope="s") is r
    assert r.get_first_header(b"a") == b"1" and r.scope == "s"
    with pytest.raises(AttributeError, match="'NoneType' object has no attribute 'decode'"):
        Request.incoming(None, "/", "", None)
    with pytest.raises(TypeError, match="Argument 'method'"):
        Request.incoming(type("S", (str,), {})("GET"), "/", "", None)
    with pytest.raises(TypeError, match="Argument 'headers'"):
        Request.incoming("GET", "/", "", {})


def test_requests_cannot_be_pickled():
    for dump in (pickle.dumps, copy.copy):
        with pytest.raises(TypeError, match=r"cannot pickle 'tidewell.messages.Request' object"):
            dump(req())


def test_repr():
    assert repr(Request("GET", b"/a/b?x=1", None)) == "<Request GET /a/b?x=1>"
    r = messages.acquire_request(None, b"/\xff", b"", None, None)
    assert repr(r) == "<Request None /\ufffd>"
    messages.release_request(r)


# --- URL, path and query ---------------------------------------------------------------


@pytest.mark.parametrize(
    ("path", "query", "url", "text_path", "raw_path"),
    [
        (b"/a", b"x=1", b"/a?x=1", "/a", b"/a"),
        ("/caf\xe9", "q=\xe9", b"/caf\xc3\xa9?q=\xe9", "/caf\xe9", b"/caf\xc3\xa9"),
        (b"/a", b"", b"/a", "/a", b"/a"),
        (None, None, b"", "", b""),
    ],
)
def test_url_is_built_from_the_raw_path_and_query(path, query, url, text_path, raw_path):
    r = messages.acquire_request("GET", path, query, None, None)
    assert r.url.value == url
    assert r.url is r._url  # cached
    assert (r.path, r.raw_path) == (text_path, raw_path)
    messages.release_request(r)


@pytest.mark.parametrize(
    ("value", "path", "query"),
    [
        (b"/n?a=1", b"/n", b"a=1"),
        ("/caf\xe9", "/caf\xe9".encode(), None),
        (URL(b"https://h/x?y"), b"/x", b"y"),
        (b"", None, None),
        (None, None, None),
    ],
)
def test_url_setter(value, path, query):
    r = req(b"/old?q=1", [(b"host", b"h"), (b"HOST", b"h2"), (b"x", b"1")])
    r.host  # noqa: B018  (cached)
    r.url = value
    assert (r._path, r._raw_query, r._host) == (path, query, None)
    assert r.headers.values == [(b"x", b"1")]  # every host header goes


def test_url_setter_errors():
    r = req()
    with pytest.raises(TypeError, match=r"^Invalid value type, expected bytes, str, or URL$"):
        r.url = 5
    with pytest.raises(NotImplementedError, match="__del__"):
        del r.url


def test_query_property():
    assert req(b"/?a=1&a=2&b=&c=3").query == {"a": ["1", "2"], "c": ["3"]}
    assert req(b"/").query == {}
    r = messages.acquire_request("GET", "/", "x=%E9", None, None)
    assert r.query == {"x": ["\ufffd"]}  # Latin-1 text, percent-decoded as UTF-8
    messages.release_request(r)


@pytest.mark.parametrize(
    ("raw", "query", "absent"),
    [
        (b"a=1;b=2", {"a": ["1;b=2"]}, ["b"]),
        (b"a=1&b=2;c=3&a=4", {"a": ["1", "4"], "b": ["2;c=3"]}, ["c"]),
        (b"a=\xc3\xa9", {"a": ["\xe9"]}, []),  # raw UTF-8 bytes
        (b"a=\xe9&b=%E9", {"a": ["\ufffd"], "b": ["\ufffd"]}, []),  # not UTF-8: replaced
        (b"k=\xe2\x82\xac&k=%E2%82%AC+x", {"k": ["\u20ac", "\u20ac x"]}, []),
    ],
)
def test_query_and_the_parameter_scan_read_one_query_alike(raw, query, absent):
    # Text queries stand for their Latin-1 bytes.
    for raw_query in (raw, raw.decode("latin-1")):
        r = messages.acquire_request("GET", "/", raw_query, None, None)
        assert r.query == query
        for name, values in query.items():
            assert (r.get_query_params(name), r.get_query_param(name)) == (values, values[0])
        for name in absent:
            assert (r.get_query_params(name), r.get_query_param(name)) == ([], None)
        messages.release_request(r)


def test_query_setter_rebuilds_the_url():
    r = req(b"/p?old=1", [(b"host", b"h")])
    r.query = {"a": [1, 2], "b": "x y"}
    assert r._raw_query == b"a=1&a=2&b=x+y"
    assert r.url.value == b"/p?a=1&a=2&b=x+y"
    assert r.get_headers(b"host") == []  # assigning the URL drops the host headers


@pytest.mark.parametrize(
    ("query", "name", "default", "expected"),
    [
        ("a=1&b=2;a=3", "a", None, "1"),
        ("a=1&b=2;a=3", "b", None, "2;a=3"),  # '&' alone separates
        ("flag&x=1", "flag", None, ""),
        ("flag&x=1", "fla", "dflt", "dflt"),
        ("flag&x=1", "x", None, "1"),
        ("x=1&flag", "flag", None, ""),
        ("q=a+b%21", "q", None, "a b!"),
        ("q=%ZZ", "q", None, "%ZZ"),
        ("q=%C3%A9", "q", None, "\xe9"),
        ("q=\xe9", "q", None, "\ufffd"),  # a Latin-1 byte that is not UTF-8
        ("ab=1", "AB", None, None),
        ("xa=1&a=2", "a", None, "2"),  # only at the start or after a separator
        ("a=1", b"a", None, "1"),
        ("5=five", 5, None, "five"),
        ("", "a", "d", "d"),
        ("a=1", "", "d", "d"),
    ],
)
def test_get_query_param(query, name, default, expected):
    for raw_query in (query, query.encode("latin-1")):
        r = messages.acquire_request("GET", "/", raw_query, None, None)
        assert r.get_query_param(name, default) == expected
        messages.release_request(r)


def test_get_query_params():
    r = req(b"/?a=1&b=2;a=3&a&ab=4")
    assert r.get_query_params("a") == ["1", ""]
    assert r.get_query_params(name="zz") == []
    r._raw_query = "a=\u20ac"
    with pytest.raises(UnicodeEncodeError):
        r.get_query_param("a")
    r._raw_query = 5
    assert r.get_query_params("a") == []


# --- host, scheme, base path, client -------------------------------------------------------


def test_host():
    assert req(b"/", [(b"Host", b"h.example:80")]).host == "h.example:80"
    absolute = req(b"https://from.url/x", [(b"host", b"from.header")])
    assert absolute.host == "from.url"
    r = req(b"/x", [(b"host", b"h")])
    r.url = b"/relative"
    with pytest.raises(BadRequest, match=r"^Missing Host header$"):
        r.host  # noqa: B018
    r.add_header(b"host", b"new")
    assert r.host == "new"
    r.host = "set"
    assert r.host == "set"
    with pytest.raises(TypeError, match="Argument 'value' has incorrect type"):
        r.host = b"h"


@pytest.mark.parametrize(
    ("scope", "scheme", "base_path", "client_ip"),
    [
        (None, "", "", ""),
        ({}, "", "", ""),
        (
            {"scheme": "https", "root_path": "/api", "client": ("10.0.0.1", 5)},
            "https",
            "/api",
            "10.0.0.1",
        ),
        ({"client": None}, "", "", ""),
        ({"client": ("a", "b", "c")}, "", "", ""),
    ],
)
def test_scope_views_of_an_asgi_scope(scope, scheme, base_path, client_ip):
    r = req()
    r.scope = scope
    assert (r.scheme, r.base_path, r.client_ip, r.original_client_ip) == (
        scheme,
        base_path,
        client_ip,
        client_ip,
    )


@pytest.mark.parametrize(
    ("client", "address"),
    [("10.0.0.1:5555", "10.0.0.1"), ("[::1]:8000", "::1"), ("unix", "unix"), (None, "")],
)
def test_scope_views_of_an_rsgi_scope_object(client, address):
    # An RSGI scope is an object with attributes and no get(): read by attribute.
    scope = Scope()
    scope.scheme = "https"
    scope.client = client
    r = req()
    r.scope = scope
    assert (r.scheme, r.base_path, r.client_ip) == ("https", "", address)


def test_scope_errors():
    class Failing:
        def get(self, key, default):
            raise KeyError(key)

    r = req()
    r.scope = Failing()
    assert r.client_ip == ""  # any failure: the address is unknown
    with pytest.raises(KeyError):
        r.scheme  # noqa: B018


def test_explicit_values_win_over_the_scope():
    r = req()
    r.scope = {"scheme": "http", "root_path": "/a", "client": ("1.1.1.1", 1)}
    r.scheme, r.base_path, r.original_client_ip = "https", "/b", "2.2.2.2"
    assert (r.scheme, r.base_path, r.original_client_ip, r.client_ip) == (
        "https",
        "/b",
        "2.2.2.2",
        "1.1.1.1",
    )
    for name in ("scheme", "base_path", "original_client_ip"):
        with pytest.raises(TypeError, match="Argument 'value' has incorrect type"):
            setattr(r, name, None)


# --- cookies -------------------------------------------------------------------------------


@pytest.mark.parametrize(
    ("headers", "cookies"),
    [
        ([b"a=1; b=x%20y"], {"a": "1", "b": "x y"}),
        ([b"a=1;b=2"], {"a": "1;b=2"}),
        ([b"a=1; a=2", b"c=3;; "], {"a": "2", "c": "3"}),
        ([b"bad; ok=1; =empty-name; \xff=x; v=\xff"], {"ok": "1", "": "empty-name"}),
        ([b"n%41me=%E2%82%AC"], {"nAme": "\u20ac"}),
        ([], {}),
    ],
)
def test_cookies(headers, cookies):
    r = req(b"/", [(b"cookie", h) for h in headers])
    assert r.cookies == cookies
    for name, value in cookies.items():
        assert r.get_cookie(name) == value
    assert r.get_cookie("missing") is None


def test_cookie_values_must_be_bytes():
    r = req(b"/", [(b"cookie", 5)])
    assert r.cookies == {}  # a non-bytes value is converted to bytes by the bytes key
    with pytest.raises(TypeError, match="Argument 'name'"):
        r.get_cookie(b"a")


def test_set_cookie():
    r = req(b"/", [(b"cookie", b"a=1"), (b"x", b"y")])
    r.set_cookie("n", "v w")
    assert r.headers.values == [(b"x", b"y"), (b"cookie", b"a=1; n=v%20w")]
    assert r.get_cookie("n") == "v w"
    fresh = req()
    fresh.set_cookie("k", "\u20ac")
    assert fresh.headers.values == [(b"cookie", b"k=%E2%82%AC")]
    assert fresh.headers.values[0][0] is messages.Message([(b"cookie", b"")]).headers.values[0][0]
    with pytest.raises(TypeError, match="Argument 'value'"):
        fresh.set_cookie("k", 1)


# --- slots and shortcuts -------------------------------------------------------------------


def test_user_identity_and_session():
    r = req()
    user = r.user
    assert isinstance(user, Identity) and r.user is user and r.identity is user
    r.identity = "someone"
    assert r.user == "someone"
    with pytest.raises(
        TypeError,
        match=r"^A session is not configured for this request, activate sessions using "
        r"`app.use_sessions` method.$",
    ):
        r.session  # noqa: B018
    r.session = {"k": 1}
    assert r.session == {"k": 1}


def test_header_shortcuts():
    r = req(
        b"/",
        [
            (b"ETag", b'"v1"'),
            (b"If-None-Match", b'"v0"'),
            (b"HX-Request", b"true"),
            (b"hx-target", "#main"),
            (b"hx-trigger", b"btn"),
            (b"hx-current-url", b"https://x/\xc3\xa9"),
            (b"hx-prompt", b"yes"),
        ],
    )
    assert (r.etag, r.if_none_match) == (b'"v1"', b'"v0"')
    assert r.is_htmx is True and req().is_htmx is False
    assert (r.htmx_target, r.htmx_target_id, r.htmx_trigger) == ("#main", "main", "btn")
    assert (r.htmx_current_url, r.htmx_prompt) == ("https://x/\xe9", "yes")
    assert (req().htmx_target, req().htmx_target_id, req().etag) == (None, None, None)


@pytest.mark.parametrize(
    ("value", "expected"),
    [(b"100-continue", True), (b"100-Continue", True), (b"200-ok", False), (None, False)],
)
def test_expect_100_continue(value, expected):
    headers = [(b"expect", value)] if value else None
    assert req(b"/", headers).expect_100_continue() is expected


# --- reset, dispose, arena -----------------------------------------------------------------


class Tracked(Content):
    disposed = 0

    def __init__(self):
        super().__init__(b"t", b"x")

    def dispose(self):
        type(self).disposed += 1


class File:
    def __init__(self):
        self.closed = False

    def close(self):
        self.closed = True


class Part:
    def __init__(self, file):
        self.file = file


def test_reset_clears_everything_but_the_context():
    r = req(b"/a?b=1", [(b"host", b"h")])
    for name in (
        "route_values",
        "state",
        "services",
        "context",
        "_di_scope",
        "_is_disconnected",
        "_form_data",
        "scope_protocol",
        "scope",
    ):
        setattr(r, name, object())
    r.user, r.session, r._context = "u", "s", "kept"
    r.host, r.scheme, r.base_path, r.original_client_ip = "h", "https", "/b", "1.2.3.4"
    r.headers  # noqa: B018
    Tracked.disposed = 0
    r.content = Tracked()
    r.reset()
    assert (r.method, r._path, r._raw_query) == ("", "", "")
    for name in (
        "_url",
        "route_values",
        "scope",
        "scope_protocol",
        "_user",
        "_di_scope",
        "state",
        "_session",
        "_base_path",
        "_original_client_ip",
        "_host",
        "_scheme",
        "context",
        "services",
        "_form_data",
        "_headers",
        "_is_disconnected",
        "content",
    ):
        assert getattr(r, name) is None, name
    assert r._context == "kept"
    assert r.headers.values == []
    assert Tracked.disposed == 1


def test_dispose_closes_form_files_and_keeps_the_fields():
    files = [File(), File(), File()]
    r = req()
    r._form_data = {"one": [Part(files[0]), Part(None)], "two": Part(files[1]), "t": "text"}
    r.content = Tracked()
    Tracked.disposed = 0
    r.dispose()
    assert [f.closed for f in files] == [True, True, False]
    assert Tracked.disposed == 1 and r.content is not None and r._form_data is not None


def test_scratchpad_arena_stats_before_use():
    r = req()
    assert r.scratchpad_arena_stats() == (0, 0, False)
    r.reset()
    assert r.scratchpad_arena_stats() == (0, 0, False)


# --- subclasses ------------------------------------------------------------------------------


def test_subclasses_keep_the_fields_and_may_add_their_own():
    class Mine(Request):
        def __init__(self, url):
            super().__init__("GET", url, None)
            self.extra = 1

    m = Mine(b"/p?q=1")
    assert (m.extra, m.get_query_param("q"), m.path) == (1, "1", "/p")
