"""The RSGI request entry: pooled requests from a scope, dispatch through `handle`, the
writer, and the pools afterwards."""

import pytest
import tidewell.messages as messages
from rsgi_fakes import Protocol, Scope, run
from tidewell.contents import RSGIContent, StreamedContent, TextContent
from tidewell.messages import Request, Response
from tidewell.scribe import dispatch_rsgi_http, extract_rsgi_headers, instantiate_rsgi_request


class App:
    """An application whose `handle` returns what the test gives it (a callable is called
    with the request). It notes the id of each request rather than keeping it: a request
    something still holds is not pooled."""

    def __init__(self, result):
        self.result = result
        self.seen = []

    def handle(self, request):
        self.seen.append(id(request))
        result = self.result
        return result(request) if callable(result) else result


def pooled_requests(pool, app):
    """The pool holds exactly the requests the app saw, each released without its scope."""
    return [id(r) for r in pool] == app.seen and all(r.scope is None for r in pool)


@pytest.mark.parametrize("method", ["GET", "HEAD", "OPTIONS"])
def test_methods_without_a_body_keep_the_protocol(method):
    protocol = Protocol()
    request = instantiate_rsgi_request(Scope(method, "/a/b", "x=1"), protocol)
    assert type(request) is Request
    assert request.method == method and request.scope_protocol is protocol
    assert request.content is None
    assert request.url.value == b"/a/b?x=1"


@pytest.mark.parametrize("method", ["POST", "PUT", "get", "BREW"])
def test_other_methods_get_a_body_channel(method):
    protocol = Protocol(body=b"payload")
    request = instantiate_rsgi_request(Scope(method, "/"), protocol)
    assert isinstance(request.content, RSGIContent)
    assert request.scope_protocol is None
    assert run(request.content.read()) == b"payload"


@pytest.mark.parametrize("query", [None, "", "a=1"])
def test_query_string(query):
    request = instantiate_rsgi_request(Scope(query_string=query), Protocol())
    assert request._raw_query == (query or "")


@pytest.mark.parametrize(
    ("attribute", "value"),
    [
        ("path", b"/"),
        ("path", 5),
        ("method", b"GET"),
        ("query_string", b"a=1"),
        ("query_string", 7),
    ],
)
def test_wrongly_typed_scope_is_refused_before_the_pool_is_touched(pools, attribute, value):
    request_pool, _ = pools
    spare = instantiate_rsgi_request(Scope(), Protocol())
    messages.release_request(spare)
    scope = Scope()
    setattr(scope, attribute, value)
    with pytest.raises(TypeError, match=f"Expected str, got {type(value).__name__}"):
        dispatch_rsgi_http(App(None), scope, Protocol())
    assert request_pool == [spare]


def test_none_path_and_method_are_accepted():
    request = instantiate_rsgi_request(Scope(method=None, path=None), Protocol())
    assert request.method is None and request._path is None


def test_headers_are_read_from_the_scope_when_needed():
    request = instantiate_rsgi_request(Scope(headers={"X-Token": "t"}), Protocol())
    assert request.get_first_header(b"x-token") == b"t"


def hello(request):
    return Response(200, content=TextContent("hello"))


def test_sync_response_is_served_in_one_call(pools):
    request_pool, response_pool = pools
    protocol = Protocol()
    app = App(hello)
    assert dispatch_rsgi_http(app, Scope(), protocol) is None
    assert protocol.call == (
        "response_bytes",
        200,
        [("content-type", "text/plain; charset=utf-8")],
        b"hello",
    )
    assert pooled_requests(request_pool, app)
    assert len(response_pool) == 1 and response_pool[0].content is None  # reset by the pool


def test_async_result_is_finished_by_the_coroutine(pools):
    request_pool, response_pool = pools

    async def later():
        return Response(201, content=TextContent("made"))

    protocol = Protocol()
    app = App(lambda request: later())
    pending = dispatch_rsgi_http(app, Scope("POST"), protocol)
    assert pending is not None and protocol.calls == [] and request_pool == []
    assert run(pending) is None
    assert protocol.call[:2] == ("response_bytes", 201)
    assert pooled_requests(request_pool, app)
    assert len(response_pool) == 1


def test_async_none_is_answered_with_204(pools):
    async def nothing():
        return None

    protocol = Protocol()
    run(dispatch_rsgi_http(App(lambda request: nothing()), Scope(), protocol))
    assert protocol.call == ("response_empty", 204, [])
    assert len(pools[0]) == 1 and len(pools[1]) == 1


def awaitable_of(value):
    async def result():
        return value

    return lambda request: result()


@pytest.mark.parametrize(
    ("result", "message"),
    [
        (awaitable_of({"a": 1}), "Cannot convert dict to tidewell.messages.Response"),
        (awaitable_of(42), "Cannot convert int to tidewell.messages.Response"),
        (42, "Cannot convert int to tidewell.messages.Response"),
    ],
)
def test_wrong_results_fail_and_still_release_the_request(pools, result, message):
    app = App(result)
    pending = dispatch_rsgi_http(app, Scope(), Protocol())
    with pytest.raises(TypeError, match=message):
        run(pending)
    assert pooled_requests(pools[0], app)
    assert pools[1] == []


def streamed(chunks):
    return lambda request: Response(200, content=StreamedContent(b"text/plain", chunks))


def test_streamed_response_is_released_after_the_stream(pools):
    request_pool, response_pool = pools

    async def chunks():
        assert response_pool == []  # still being written
        yield b"a"
        yield b"b"

    protocol = Protocol()
    app = App(streamed(chunks))
    pending = dispatch_rsgi_http(app, Scope(), protocol)
    assert pending is not None and request_pool == []
    run(pending)
    assert protocol.transport.sent == [("bytes", b"a"), ("bytes", b"b")]
    assert pooled_requests(request_pool, app) and len(response_pool) == 1


def test_stream_failing_midway_releases_the_request_only(pools):
    request_pool, response_pool = pools

    async def chunks():
        yield b"a"
        raise OSError("disk gone")

    app = App(streamed(chunks))
    with pytest.raises(OSError, match="disk gone"):
        run(dispatch_rsgi_http(app, Scope(), Protocol()))
    assert pooled_requests(request_pool, app)
    assert response_pool == []


async def one_chunk():
    yield b"a"


@pytest.mark.parametrize("asynchronous", [False, True], ids=["sync", "async"])
@pytest.mark.parametrize("streaming", [False, True], ids=["bytes", "streamed"])
def test_kept_objects_are_not_pooled_and_keep_their_exchange(pools, asynchronous, streaming):
    kept = []

    def respond(request):
        if streaming:
            content = StreamedContent(b"text/plain", one_chunk)
        else:
            content = TextContent(request._path)
        response = Response(200, content=content)
        kept.append((request, response))  # as a handler that starts a background task
        return response

    async def respond_later(request):
        return respond(request)

    app = App(respond_later if asynchronous else respond)
    for path in ("/first", "/second"):
        scope = Scope(path=path, headers={"cookie": f"session={path}"})
        pending = dispatch_rsgi_http(app, scope, Protocol())
        if pending is not None:
            run(pending)
    assert pools == ([], [])
    for (request, response), path in zip(kept, ("/first", "/second"), strict=True):
        assert request._path == path and request.scope is not None
        assert request.cookies == {"session": path}
        assert response.status == 200 and response.content is not None
        if not streaming:
            assert response.content.body == path.encode()


def test_handle_raising_propagates():
    class Failing:
        def handle(self, request):
            raise LookupError("router broke")

    with pytest.raises(LookupError, match="router broke"):
        dispatch_rsgi_http(Failing(), Scope(), Protocol())


def test_redefined_module_coroutine_is_looked_up_at_call_time(monkeypatch):
    import tidewell.scribe as scribe

    seen = []

    async def replacement(app, request, res, protocol):
        seen.append(res)

    monkeypatch.setattr(scribe, "_dispatch_rsgi_async", replacement)
    run(dispatch_rsgi_http(App("odd"), Scope(), Protocol()))
    assert seen == ["odd"]


class Mapping:
    def __init__(self, pairs):
        self.pairs = pairs

    def items(self):
        return iter(self.pairs)


@pytest.mark.parametrize(
    ("raw", "expected"),
    [
        (None, []),
        ({"Host": "a", "X-A": "1"}, [("Host", "a"), ("X-A", "1")]),
        (Mapping([(b"X-Name", b"\xe9"), (b"a", b"")]), [("X-Name", "\xe9"), ("a", "")]),
        ([(b"a", 1), ("b", b"2"), (b"a", 3)], [("a", "1"), ("b", "2"), ("a", "3")]),
        (((b"t", b"u"),), [("t", "u")]),
        (iter([("g", "h")]), [("g", "h")]),
    ],
)
def test_extract_rsgi_headers(raw, expected):
    assert extract_rsgi_headers(raw) == expected


def test_extract_with_items_none_iterates_the_object():
    class ItemsNone(list):
        items = None

    assert extract_rsgi_headers(ItemsNone([("a", "b")])) == [("a", "b")]
