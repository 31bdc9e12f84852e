"""The application layer: routes, the router over RadixRouter, and Application over RSGI."""

import asyncio

import pytest
from rsgi_fakes import Protocol, Scope, run
from tidewell.app import Application, Route, Router, parse_param_names
from tidewell.contents import TextContent
from tidewell.exceptions import InvalidExceptionHandler
from tidewell.keel import VuraVovlication
from tidewell.messages import Response, acquire_request
from tidewell.routing import RouteMatch


def ok(text):
    return lambda request: Response(200, content=TextContent(text))


@pytest.mark.parametrize(
    ("pattern", "names"),
    [
        ("/", []),
        ("/users/{id}", ["id"]),
        ("/a/{id:int}/b/<slug>/:page", ["id", "slug", "page"]),
        ("/{int:id}/:n:int/<x:uuid>", ["id", "n", "x"]),
        ("/files/*.txt", ["tail"]),
        ("/static/{rest:path}", ["rest"]),
    ],
)
def test_param_names(pattern, names):
    assert parse_param_names(pattern) == names
    route = Route("get", pattern, ok("x"))
    assert (route.method, route.pattern, route.param_names) == ("GET", pattern, names)


def request_for(method, path):
    return acquire_request(method, path, "", None, None)


def test_router_matches_static_dynamic_and_head():
    router = Router()
    home, user, files = ok("home"), ok("user"), ok("files")
    router.get("/")(home)
    router.route("/users/{id:int}", methods=["GET", "DELETE"])(user)
    router.add("GET", "/files/*.txt", files)

    match = router.get_match(request_for("GET", "/"))
    assert isinstance(match, RouteMatch) and match.handler is home and match.values is None
    match = router.get_match(request_for("DELETE", "/users/7"))
    assert match.handler is user and match.values == {"id": "7"}
    assert router.get_match(request_for("GET", "/files/a/b.txt")).values == {"tail": "a/b"}
    # HEAD falls back on the GET routes, static and dynamic.
    assert router.get_match(request_for("HEAD", "/")).handler is home
    assert router.get_match(request_for("HEAD", "/users/3")).values == {"id": "3"}
    for method, path in [("GET", "/users/x"), ("PUT", "/nowhere")]:
        assert router.get_match(request_for(method, path)) is None
    assert [r.pattern for r in router.routes] == [
        "/",
        "/users/{id:int}",
        "/users/{id:int}",
        "/files/*.txt",
    ]


@pytest.mark.parametrize(
    ("path", "value"),
    [
        ("/f/a%2541", "a%41"),
        ("/f/%252e%252e", "%2e%2e"),
        ("/f/x%20y", "x y"),
        ("/f/plain", "plain"),
    ],
)
def test_parameter_values_are_decoded_once(path, value):
    router = Router()
    router.get("/f/{name}")(ok("f"))
    router.get("/w/*")(ok("w"))
    assert router.get_match(request_for("GET", path)).values == {"name": value}
    assert router.get_match(request_for("GET", "/w" + path[2:])).values == {"tail": value}


@pytest.mark.parametrize(
    ("args", "message"),
    [
        (("", "/", ok("x")), "method must be a non-empty str"),
        ((b"GET", "/", ok("x")), "method must be a non-empty str"),
        (("GET", b"/", ok("x")), "pattern must be a str"),
        (("GET", "/", "not callable"), "must be callable"),
    ],
)
def test_router_rejects_bad_registrations(args, message):
    with pytest.raises(TypeError, match=message):
        Router().add(*args)


def test_application_decorators_and_rsgi():
    app = Application()
    assert isinstance(app, VuraVovlication) and isinstance(app.router, Router)
    for verb in ("get", "post", "put", "patch", "delete", "head", "options"):
        getattr(app, verb)(f"/{verb}")(ok(verb))
    assert {(r.method, r.pattern) for r in app.router.routes} == {
        (verb.upper(), f"/{verb}")
        for verb in ("get", "post", "put", "patch", "delete", "head", "options")
    }
    for verb in ("GET", "POST", "PATCH", "OPTIONS"):
        protocol = Protocol()
        assert run(app.__rsgi__(Scope(verb, f"/{verb.lower()}"), protocol)) is None
        assert protocol.call[1] == 200 and protocol.call[3] == verb.lower().encode()
    protocol = Protocol()
    run(app.__rsgi__(Scope("GET", "/nowhere"), protocol))
    assert protocol.call == ("response_empty", 404, [])


def test_async_handlers_and_registered_exception_handlers():
    app = Application()

    class Refused(Exception):
        pass

    @app.get("/later")
    async def later(request):
        await asyncio.sleep(0)
        return Response(202, content=TextContent("later"))

    @app.get("/refused")
    def refused(request):
        raise Refused("no")

    @app.exception_handler(Refused)
    async def on_refused(app, request, exc):
        return Response(403, content=TextContent(f"refused: {exc}"))

    for path, status, body in [("/later", 202, b"later"), ("/refused", 403, b"refused: no")]:
        protocol = Protocol()
        run(app.__rsgi__(Scope("GET", path), protocol))
        assert protocol.call[1] == status and protocol.call[3] == body

    with pytest.raises(InvalidExceptionHandler):
        app.exception_handler(KeyError)(lambda app, request, exc: None)


def test_error_details_are_shown_only_when_asked():
    for show, expected in [(False, b"Internal Server Error"), (True, b"ZeroDivisionError")]:
        app = Application(show_error_details=show)
        app.get("/")(lambda request: 1 / 0)
        protocol = Protocol()
        run(app.__rsgi__(Scope(), protocol))
        assert protocol.call[1] == 500 and expected in protocol.call[3]


def test_websocket_scope_is_refused():
    class WebsocketProtocol:
        closed = None

        def close(self, status):
            self.closed = status

    scope = Scope()
    scope.proto = "websocket"
    protocol = WebsocketProtocol()
    run(Application().__rsgi__(scope, protocol))
    assert protocol.closed == 403


def test_lifecycle_hooks_run_the_callbacks_in_order():
    app = Application()
    seen = []

    @app.on_start
    def first(app_):
        seen.append(("start", app_ is app))

    async def second(app_):
        await asyncio.sleep(0)
        seen.append(("async start", app_ is app))

    app.on_start += second
    app.on_stop += lambda app_: seen.append(("stop", app_ is app))
    with pytest.raises(TypeError, match="must be callable"):
        app.on_stop += 5

    loop = asyncio.new_event_loop()
    try:
        app.__rsgi_init__(loop)
        app.__rsgi_del__(loop)
    finally:
        loop.close()
    assert seen == [("start", True), ("async start", True), ("stop", True)]
    assert len(app.on_start) == 2 and len(app.on_stop) == 1


@pytest.mark.parametrize(
    ("limit", "expected"),
    [({}, 10 * 1024 * 1024), ({"max_body_size": 5}, 5), ({"max_body_size": None}, None)],
)
def test_the_body_limit_reaches_the_request_content(limit, expected):
    app = Application(**limit)
    seen = []

    @app.post("/")
    def post(request):
        seen.append(request.content.max_size)

    run(app.__rsgi__(Scope("POST", "/"), Protocol(body=b"x")))
    assert seen == [expected]


@pytest.mark.parametrize(
    ("value", "error"), [(-1, ValueError), ("10", TypeError), (1.5, TypeError), (True, TypeError)]
)
def test_the_body_limit_is_a_size(value, error):
    with pytest.raises(error, match="max_body_size"):
        Application(max_body_size=value)


def test_a_client_gone_mid_body_is_a_quiet_400(caplog):
    from tidewell.exceptions import MessageAborted

    app = Application()

    @app.post("/")
    async def post(request):
        raise MessageAborted()

    protocol = Protocol()
    with caplog.at_level("INFO", logger="tidewell.server"):
        run(app.__rsgi__(Scope("POST", "/"), protocol))
    assert protocol.call[:2] == ("response_bytes", 400)
    assert [r.levelname for r in caplog.records] == ["INFO"]
    assert caplog.records[0].exc_info is None


class CutShortProtocol(Protocol):
    """Delivers the start of a body and then ends it as granian ends a broken one: two
    empty chunks and no error."""

    def __init__(self, start):
        super().__init__()
        self.pending = [start, b"", b""]

    def __aiter__(self):
        return self

    async def __anext__(self):
        if not self.pending:
            raise StopAsyncIteration
        return self.pending.pop(0)


@pytest.mark.parametrize("path", ["/upload", "/echo"])
def test_a_body_cut_short_is_a_400_and_the_request_goes_back_to_its_pool(path):
    import tidewell.messages as messages

    app = Application(max_body_size=1 << 20)

    @app.post("/upload")
    async def upload(request):
        return Response(200, content=TextContent(str(len(await request.files()))))

    @app.post("/echo")
    async def echo(request):
        return Response(200, content=TextContent(repr(await request.json())))

    start = b'--b\r\ncontent-disposition: form-data; name="f"; filename="x"\r\n\r\n' + b"x" * 999
    content_type = "multipart/form-data; boundary=b" if path == "/upload" else "application/json"
    saved = list(messages._REQ_FREELIST)
    messages._REQ_FREELIST.clear()
    try:
        protocol = CutShortProtocol(start)
        scope = Scope("POST", path, headers={"content-type": content_type})  # chunked
        run(app.__rsgi__(scope, protocol))
        assert protocol.call[:2] == ("response_bytes", 400)
        assert len(messages._REQ_FREELIST) == 1
    finally:
        messages._REQ_FREELIST[:] = saved
