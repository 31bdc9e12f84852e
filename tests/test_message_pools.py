"""The request and response pools and the request helpers."""

import pytest
from rsgi_fakes import Scope
from tidewell import messages
from tidewell.contents import Content, TextContent
from tidewell.exceptions import BadRequest
from tidewell.messages import (
    Request,
    Response,
    acquire_request,
    acquire_response,
    get_absolute_url_to_path,
    get_request_absolute_url,
    is_cors_preflight_request,
    is_cors_request,
    method_without_body,
    release_request,
    release_response,
)


@pytest.fixture(autouse=True)
def empty_pools():
    messages._REQ_FREELIST.clear()
    messages._RESP_FREELIST.clear()
    yield
    messages._REQ_FREELIST.clear()
    messages._RESP_FREELIST.clear()


# --- requests ------------------------------------------------------------------------------


def test_acquire_request_sets_the_request_fields():
    scope = Scope()
    r = acquire_request("GET", "/p", "q=1", None, scope)
    assert type(r) is Request and r.method is "GET"  # noqa: F632
    assert (r._path, r._raw_query, r.scope, r._url) == ("/p", "q=1", scope, None)
    assert r.get_first_header("host") == "example.com"  # read from the scope on first use
    assert r.scratchpad_arena_stats() == (0, 0, False)


def test_a_released_request_comes_back_with_the_new_call_fields():
    first = acquire_request("POST", b"/a", b"x=1", [(b"Content-Type", b"a/b")], None)
    first.route_values = {"id": "1"}
    first.content = TextContent("body")
    first.scope_protocol = object()
    first.url  # noqa: B018
    release_request(first)
    assert messages._REQ_FREELIST == [first]
    again = acquire_request("GET", "/b", "", [(b"host", b"h")], "scope")
    assert again is first and messages._REQ_FREELIST == []
    assert (again.method, again._path, again._raw_query, again.scope) == ("GET", "/b", "", "scope")
    assert (again._url, again.route_values, again.content, again.scope_protocol) == (None,) * 4
    assert again.headers.values == [(b"host", b"h")]


def test_the_pool_keeps_at_most_512_and_drops_the_rest_unreset():
    assert messages._MAX_FREELIST_CAPACITY == 512
    requests = [acquire_request("GET", "/", "", None, None) for _ in range(513)]
    for r in requests:
        r.state = "used"
        release_request(r)
    assert len(messages._REQ_FREELIST) == 512
    assert requests[-1].state == "used" and requests[0].state is None
    assert acquire_request("GET", "/", "", None, None) is requests[511]  # last in, first out


def test_release_request_arguments():
    release_request(None)
    with pytest.raises(TypeError, match="Argument 'request' has incorrect type"):
        release_request(Response(200))
    with pytest.raises(TypeError, match="Argument 'method' has incorrect type"):
        acquire_request(b"GET", "/", "", None, None)
    with pytest.raises(TypeError, match="Argument 'headers' has incorrect type"):
        acquire_request("GET", "/", "", {}, None)
    with pytest.raises(TypeError, match="missing 1 required positional argument: 'scope'"):
        acquire_request("GET", "/", "", None)


def test_a_second_release_is_ignored():
    r = acquire_request("GET", "/", "", None, None)
    release_request(r)
    release_request(r)
    assert messages._REQ_FREELIST == [r]
    a, b = acquire_request("GET", "/", "", None, None), acquire_request("GET", "/", "", None, None)
    assert a is r and b is not r


def test_release_runs_a_redefined_reset_and_skips_the_pool_when_it_fails():
    class Mine(Request):
        calls = 0

        def reset(self):
            type(self).calls += 1
            if type(self).calls == 2:
                raise RuntimeError("cannot reset")
            super().reset()

    r = Mine("GET", b"/", None)
    release_request(r)
    assert Mine.calls == 1 and messages._REQ_FREELIST == [r]
    messages._REQ_FREELIST.clear()
    other = Mine("GET", b"/", None)
    with pytest.raises(RuntimeError, match="cannot reset"):
        release_request(other)
    assert messages._REQ_FREELIST == []


def test_explicit_headers_refill_the_recycled_tuples_without_touching_the_callers():
    given = [(b"host", b"a"), (b"X-Y", b"1")]
    r = acquire_request("GET", "/", "", given, None)
    release_request(r)
    again = acquire_request("GET", "/", "", [(b"host", b"b"), (b"Keep-Case", b"c")], None)
    assert again.headers.values == [(b"host", b"b"), (b"Keep-Case", b"c")]
    assert given == [(b"host", b"a"), (b"X-Y", b"1")]


class Dropped:
    """A foreign object in a pool; counts the objects freed."""

    freed = 0

    def __del__(self):
        type(self).freed += 1


class RequestKind(Request):
    pass


class ResponseKind(Response):
    pass


POOLS = {
    "request": (
        "_REQ_FREELIST",
        lambda: acquire_request("GET", "/", "", None, None),
        release_request,
        lambda: RequestKind("GET", b"/", None),
    ),
    "response": ("_RESP_FREELIST", lambda: acquire_response(201), release_response,
                 lambda: ResponseKind(200)),
}  # fmt: skip


@pytest.mark.parametrize("kind", ["request", "response"])
def test_acquire_takes_only_its_own_type_from_the_pool(kind):
    name, acquire, release, subclass = POOLS[kind]
    freelist = getattr(messages, name)
    real = acquire()
    base = type(real)
    release(real)
    foreign = [subclass(), Dropped(), "x", None, 1]  # popped from the end: 1 first
    freelist.extend(foreign)
    Dropped.freed = 0
    del foreign
    assert acquire() is real and freelist == [] and Dropped.freed == 1
    freelist.extend([subclass(), Dropped(), 1])
    made = acquire()  # only foreign objects: all dropped, and a new object made
    assert type(made) is base and made is not real and freelist == []


def test_a_subclass_released_into_the_pool_is_not_handed_out():
    mine = RequestKind("GET", b"/", None)
    release_request(mine)
    assert messages._REQ_FREELIST == [mine]
    assert type(acquire_request("GET", "/", "", None, None)) is Request
    release_request(mine)  # dropped from the pool, it can be released again
    assert messages._REQ_FREELIST == [mine]


def test_dropping_from_a_pool_whose_objects_refill_it_stays_bounded():
    class Refill:
        left = 10_000

        def __del__(self):
            if Refill.left > 0:
                Refill.left -= 1
                messages._RESP_FREELIST.append(Refill())

    messages._RESP_FREELIST.append(Refill())
    assert type(acquire_response()) is Response  # gives up on the pool, makes a new one
    assert Refill.left > 9000 and len(messages._RESP_FREELIST) == 1
    Refill.left = 0


# --- responses -----------------------------------------------------------------------------


def test_acquire_response_defaults_from_the_pool_or_new():
    made = acquire_response()
    assert (made.status, made.headers.values, made.content) == (200, [], None)
    made.status = 500
    made.add_header(b"x", b"1")
    release_response(made)
    again = acquire_response()
    assert again is made
    assert (again.status, again.headers.values, again.content) == (200, [], None)


def test_acquire_response_from_the_pool_takes_the_given_list_itself():
    release_response(Response(200))
    empty = []
    content = Content(b"t", b"x")
    r = acquire_response(404, empty, content)
    assert (r.status, r.content) == (404, content)
    assert r.headers.values is empty
    with pytest.raises(TypeError, match="Argument 'content' has incorrect type"):
        acquire_response(200, None, "x")
    release_response(Response(200))
    with pytest.raises(TypeError, match="Argument 'headers' has incorrect type"):
        acquire_response(200, ())


@pytest.mark.parametrize("pooled", [False, True])
@pytest.mark.parametrize("status", [0, 99, 1000, -200])
def test_acquire_response_refuses_a_status_outside_100_to_999(pooled, status):
    if pooled:
        release_response(Response(200))
    message = f"^Response status must be between 100 and 999, got {status}$"
    with pytest.raises(ValueError, match=message):
        acquire_response(status)
    assert len(messages._RESP_FREELIST) == int(pooled)  # a refused call takes nothing


def test_release_response_limits_and_arguments():
    responses = [Response(201) for _ in range(513)]
    for r in responses:
        release_response(r)
    assert len(messages._RESP_FREELIST) == 512 and responses[-1].status == 201
    release_response(None)
    with pytest.raises(TypeError, match="Argument 'response' has incorrect type"):
        release_response(Request("GET", b"/", None))


# --- helpers -------------------------------------------------------------------------------


@pytest.mark.parametrize(
    ("method", "expected"),
    [("GET", True), ("HEAD", True), ("TRACE", True), ("".join(["G", "ET"]), True),
     ("get", False), ("POST", False)],
)  # fmt: skip
def test_method_without_body(method, expected):
    assert method_without_body(method) is expected


@pytest.mark.parametrize("method", [b"GET", None, 1])
def test_method_without_body_needs_a_str(method):
    with pytest.raises(TypeError, match="Argument 'method' has incorrect type"):
        method_without_body(method)


@pytest.mark.parametrize(
    ("method", "headers", "cors", "preflight"),
    [
        ("OPTIONS", [(b"origin", b"o"), (b"access-control-request-method", b"PUT")], True, True),
        ("OPTIONS", [(b"Origin", b"o")], True, False),
        ("GET", [(b"Origin", b"o"), (b"Access-Control-Request-Method", b"PUT")], True, False),
        ("OPTIONS", [(b"origin", b"")], False, False),
        (None, [(b"origin", b"o"), (b"access-control-request-method", b"PUT")], True, False),
    ],
)
def test_cors(method, headers, cors, preflight):
    r = Request(method, b"/", headers)
    assert is_cors_request(r) is cors
    assert is_cors_preflight_request(r) is preflight


def test_cors_helpers_need_a_request():
    for helper in (is_cors_request, is_cors_preflight_request, get_request_absolute_url):
        with pytest.raises(TypeError, match="Argument 'request' has incorrect type"):
            helper(None)


def with_scope(path, scope, headers=None):
    return acquire_request("GET", path, "", headers, scope)


def test_get_request_absolute_url():
    r = with_scope(b"/a", {"scheme": "https", "root_path": ""}, [(b"host", b"h.example")])
    assert get_request_absolute_url(r).value == b"https://h.example/a"
    absolute = Request("GET", b"http://x.example/p", None)
    assert get_request_absolute_url(absolute) is absolute.url
    mounted = with_scope(b"/a", {"scheme": "http", "root_path": "/api/"}, [(b"host", b"h")])
    assert get_request_absolute_url(mounted).value == b"http://h/api/a"


def test_get_request_absolute_url_of_an_rsgi_request():
    # The RSGI path is text: sent as its UTF-8 bytes.
    scope = Scope(path="/caf\xe9", headers={"host": "h"})
    scope.scheme = "https"
    r = with_scope("/caf\xe9", scope)
    assert get_request_absolute_url(r).value == b"https://h/caf\xc3\xa9"


def test_get_request_absolute_url_errors():
    with pytest.raises(BadRequest, match=r"^Missing Host header$"):
        get_request_absolute_url(with_scope(b"/a", {"scheme": "https"}))
    with pytest.raises(ValueError, match=r"^Input value must be bytes or str$"):
        get_request_absolute_url(with_scope(b"/a", {"scheme": 1}, [(b"host", b"h")]))
    r = with_scope(b"/a", {"scheme": "https"}, [(b"host", b"h")])
    r._path = 5
    with pytest.raises(TypeError, match="Expected bytes, got int"):
        get_request_absolute_url(r)


def test_get_absolute_url_to_path():
    r = with_scope(b"/ignored", {"scheme": "https", "root_path": "/base"}, [(b"host", b"h")])
    assert get_absolute_url_to_path(r, "/x").value == b"https://h/base/x"
    assert get_absolute_url_to_path(r, b"y").value == b"https://h/base/y"
    with pytest.raises(ValueError, match=r"^Input value must be bytes or str$"):
        get_absolute_url_to_path(r, None)


def test_helpers_read_redefined_properties():
    class Mounted(Request):
        @property
        def base_path(self):
            return "/mounted"

    r = Mounted("GET", b"/a", [(b"host", b"h")])
    r.scheme = "http"
    assert get_request_absolute_url(r).value == b"http://h/mounted/a"
