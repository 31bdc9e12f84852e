"""The ASGI entry: pooled requests from a scope dict, dispatch through the application,
the writer, the pools afterwards; and the application's lifespan and websocket answers."""

import asyncio
import logging

import pytest
from asgi_fakes import Channel, body_messages, http_scope, run
from tidewell.app import Application
from tidewell.contents import ASGIContent, JSONContent, StreamedContent, TextContent
from tidewell.messages import Request, Response
from tidewell.scribe import instantiate_asgi_request

# --- the request from the scope ---------------------------------------------------------


def test_a_request_from_the_scope():
    channel = Channel()
    scope = http_scope(
        "GET", "/a b/caf\u00e9", b"x=1&y=%C3%A9", [(b"x-token", b"t")], raw_path=b"/a%20b/caf%C3%A9"
    )
    request = instantiate_asgi_request(scope, channel.receive)
    assert type(request) is Request and request.method == "GET"
    assert request._path == b"/a%20b/caf%C3%A9"  # as sent: the router decodes values once
    assert request.url.value == b"/a%20b/caf%C3%A9?x=1&y=%C3%A9"
    assert request.query == {"x": ["1"], "y": ["\u00e9"]}
    assert request.get_first_header(b"x-token") == b"t" and request.host == "testserver"
    assert request.client_ip == "127.0.0.1"
    assert request.content is None and request.scope_protocol == channel.receive


def test_without_raw_path_the_path_is_sent_as_utf_8():
    scope = http_scope(path="/caf\u00e9")
    del scope["raw_path"]
    del scope["query_string"]
    request = instantiate_asgi_request(scope, Channel().receive)
    assert request._path == "/caf\u00e9".encode() and request.url.value == b"/caf\xc3\xa9"


@pytest.mark.parametrize("method", ["POST", "PUT", "DELETE", "BREW"])
def test_methods_with_a_body_get_an_asgi_content(method):
    channel = Channel(*body_messages(b"pay", b"load"))
    request = instantiate_asgi_request(http_scope(method), channel.receive)
    assert isinstance(request.content, ASGIContent) and request.scope_protocol is None
    assert run(request.content.read()) == b"payload"


@pytest.mark.parametrize(
    ("key", "value", "error"),
    [
        ("method", b"GET", TypeError),
        ("method", None, TypeError),
        ("query_string", "a=1", TypeError),
        ("path", 5, TypeError),
        ("method", KeyError, KeyError),
    ],
)
def test_a_wrong_scope_is_refused_before_the_pool_is_touched(pools, key, value, error):
    scope = http_scope()
    del scope["raw_path"]
    if value is KeyError:
        del scope[key]
    else:
        scope[key] = value
    with pytest.raises(error):
        instantiate_asgi_request(scope, Channel().receive)
    assert pools == ([], [])


# --- serving through the application -----------------------------------------------------

app = Application()
kept = []


@app.get("/")
def home(request):
    return Response(200, content=TextContent("hello"))


@app.get("/later")
async def later(request):
    await asyncio.sleep(0)
    return Response(200, content=JSONContent({"later": True}))


@app.get("/stream")
def stream(request):
    async def parts():
        yield b"a"
        yield b"b"

    return Response(200, content=StreamedContent(b"text/plain", parts))


@app.get("/keep")
def keep(request):
    response = Response(200, content=TextContent(request.get_first_header(b"x-who").decode()))
    kept.append((request, response))
    return response


@app.post("/echo")
async def echo(request):
    return Response(200, content=JSONContent(await request.json()))


@app.get("/fail")
def fail(request):
    raise RuntimeError("on purpose")


@app.get("/stray")
def stray(request):
    return {"not": "a response"}


@app.get("/nothing")
async def nothing(request):
    return None


@app.get("/watch")
async def watch(request):
    seen = [await request.is_disconnected()]
    await asyncio.sleep(0)
    seen.append(await request.is_disconnected())
    return Response(200, content=JSONContent(seen))


endless_closed = []


@app.get("/endless")
def endless(request):
    async def ticks():
        try:
            while True:
                yield b"tick\n"
                await asyncio.sleep(0.001)
        finally:
            endless_closed.append(True)

    return Response(200, content=StreamedContent(b"text/event-stream", ticks))


@app.post("/relay")
def relay(request):
    # Streams the request body back as it arrives: the body's own channel, not a watcher's.
    return Response(200, content=StreamedContent(b"text/plain", request.content.stream))


def serve(scope, *messages_, gone=True, fail_at=None):
    channel = Channel(*messages_, gone=gone, fail_at=fail_at)
    run(app(scope, channel.receive, channel.send))
    return channel


@pytest.mark.parametrize(
    ("path", "status", "body"),
    [
        ("/", 200, b"hello"),
        ("/later", 200, b'{"later":true}'),
        ("/stream", 200, b"ab"),
        ("/nowhere", 404, b""),
        ("/fail", 500, b"Internal Server Error"),
        ("/stray", 500, b"Internal Server Error"),
        ("/nothing", 204, b""),
    ],
)
def test_routes_are_served_and_the_exchange_goes_back_to_the_pools(pools, path, status, body):
    channel = serve(http_scope(path=path))
    assert channel.start["status"] == status and channel.body == body
    assert channel.sent[-1].get("more_body", False) is False
    assert [type(o) for o in pools[1]] == [Response]
    # A failed handler's request stays in its frame on the traceback, which the test's log
    # capture keeps; a server's log drops it.
    assert [type(o) for o in pools[0]] == ([] if path == "/fail" else [Request])


def test_kept_objects_are_not_pooled_and_keep_their_exchange(pools):
    for who in (b"first", b"second"):
        serve(http_scope(path="/keep", headers=[(b"x-who", who)]))
    assert pools == ([], [])
    assert [(r.get_first_header(b"x-who"), s.content.body) for r, s in kept] == [
        (b"first", b"first"),
        (b"second", b"second"),
    ]
    kept.clear()


def test_a_body_is_read_through_receive():
    channel = serve(
        http_scope("POST", "/echo", headers=[(b"content-type", b"application/json")]),
        *body_messages(b'{"a": [1,', b" 2]}"),
    )
    assert (channel.start["status"], channel.body) == (200, b'{"a":[1,2]}')


def test_a_body_over_the_limit_is_a_413():
    app.max_body_size = 8
    try:
        channel = serve(
            http_scope("POST", "/echo", headers=[(b"content-type", b"application/json")]),
            *body_messages(b'{"a": ', b'"0123456789"}'),
        )
    finally:
        app.max_body_size = 10 * 1024 * 1024
    assert channel.start["status"] == 413


def test_a_client_gone_mid_body_is_a_quiet_400(caplog):
    with caplog.at_level(logging.INFO):
        channel = serve(
            http_scope("POST", "/echo", headers=[(b"content-type", b"application/json")]),
            {"type": "http.request", "body": b'{"a":', "more_body": True},
        )
    assert channel.start["status"] == 400
    assert not [r for r in caplog.records if r.levelno >= logging.WARNING or r.exc_text]


@pytest.mark.parametrize(("gone", "seen"), [(False, b"[false,false]"), (True, b"[false,true]")])
def test_is_disconnected_on_a_get(gone, seen):
    # The first receive() gives the (empty) body; then the channel waits, or tells that the
    # client has gone.
    channel = serve(http_scope(path="/watch"), *body_messages(), gone=gone)
    assert channel.body == seen


def test_an_endless_stream_ends_when_the_client_goes(pools):
    # ASGI servers take sends for a gone client quietly: the receive channel tells.
    channel = serve(http_scope(path="/endless"), *body_messages())
    assert channel.start["status"] == 200 and channel.body.startswith(b"tick\n")
    assert endless_closed == [True]
    assert [type(o) for o in pools[0]] == [Request]


def test_a_request_body_streamed_into_the_response_is_not_taken_by_the_watch():
    channel = serve(http_scope("POST", "/relay"), *body_messages(b"one ", b"two"))
    assert channel.body == b"one two" and channel.sent[-1]["more_body"] is False


def test_a_failing_send_propagates_and_the_request_is_released(pools):
    with pytest.raises(OSError, match="went away"):
        serve(http_scope(path="/"), fail_at=1)
    assert [type(o) for o in pools[0]] == [Request] and pools[1] == []


# --- lifespan and websockets -------------------------------------------------------------


def lifespan(application, *kinds):
    channel = Channel(*({"type": f"lifespan.{kind}"} for kind in kinds))
    run(application({"type": "lifespan"}, channel.receive, channel.send))
    return channel.sent


def test_lifespan_runs_the_callbacks_in_order():
    application = Application()
    seen = []
    application.on_start += lambda a: seen.append(("start", a is application))

    @application.on_start
    async def start_later(a):
        seen.append(("async start", a is application))

    application.on_stop += lambda a: seen.append(("stop", a is application))
    sent = lifespan(application, "startup", "shutdown")
    assert sent == [{"type": "lifespan.startup.complete"}, {"type": "lifespan.shutdown.complete"}]
    assert seen == [("start", True), ("async start", True), ("stop", True)]


@pytest.mark.parametrize(("phase", "error"), [("startup", "no database"), ("shutdown", "")])
def test_a_failing_callback_is_reported_with_its_message(caplog, phase, error):
    application = Application()

    def broken(a):
        raise RuntimeError(error)

    (application.on_start if phase == "startup" else application.on_stop).append(broken)
    with caplog.at_level(logging.ERROR, logger="tidewell.app"):
        sent = lifespan(application, "startup", "shutdown")
    assert sent[-1] == {"type": f"lifespan.{phase}.failed", "message": error or "RuntimeError"}
    assert caplog.records[0].exc_info[0] is RuntimeError


def test_a_websocket_is_refused_with_a_close():
    channel = Channel({"type": "websocket.connect"})
    run(app({"type": "websocket", "path": "/"}, channel.receive, channel.send))
    assert channel.sent == [{"type": "websocket.close", "code": 1000}]


# --- the awaitable that sends a ready response -------------------------------------------


def test_a_send_that_waits_is_awaited_to_its_end(pools):
    events = []

    async def slow_send(event):
        await asyncio.sleep(0)
        events.append(event)

    run(app(http_scope(), Channel().receive, slow_send))
    assert [e["type"] for e in events] == ["http.response.start", "http.response.body"]
    assert events[1]["body"] == b"hello"
    assert [type(o) for o in pools[0]] == [Request] and [type(o) for o in pools[1]] == [Response]


def test_cancelled_while_sending_releases_the_request_not_the_response(pools):
    async def main():
        stuck = asyncio.Event()

        async def stuck_send(event):
            await stuck.wait()

        task = asyncio.ensure_future(app(http_scope(), Channel().receive, stuck_send))
        await asyncio.sleep(0.01)
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task

    run(main())
    assert [type(o) for o in pools[0]] == [Request] and pools[1] == []


@pytest.mark.parametrize(
    ("result", "error"),
    [(None, "'NoneType' object can't be awaited"), (iter(()), "can't be awaited")],
)
def test_a_send_whose_result_cannot_be_awaited_fails_clearly(pools, result, error):
    with pytest.raises(TypeError, match=error):
        run(app(http_scope(), Channel().receive, lambda event: result))
    assert [type(o) for o in pools[0]] == [Request]


def test_the_exchange_steps_like_a_coroutine(pools):
    channel = Channel()
    exchange = app(http_scope(), channel.receive, channel.send)
    with pytest.raises(StopIteration):
        exchange.send(None)
    assert len(channel.sent) == 2
    with pytest.raises(RuntimeError, match="already awaited"):
        exchange.send(None)
    exchange.close()  # finished: nothing to do

    # Thrown in or closed before it started: nothing is sent, the request (taken from the
    # pool for it) goes back, the response, never written, does not.
    thrown = app(http_scope(), channel.receive, channel.send)
    assert pools[0] == []
    with pytest.raises(KeyError, match="thrown"):
        thrown.throw(KeyError("thrown"))
    assert len(pools[0]) == 1
    closed = app(http_scope(), channel.receive, channel.send)
    assert pools[0] == []
    closed.close()
    assert len(pools[0]) == 1 and len(pools[1]) == 1
    assert len(channel.sent) == 2
