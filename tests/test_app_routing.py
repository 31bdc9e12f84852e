"""Routing through the application: 405 and Allow, each route's own parameter types, and
handler parameters by name."""

import inspect
import re
import uuid

import pytest
from asgi_fakes import Channel, body_messages, http_scope
from rsgi_fakes import run
from tidewell.app import Application, Router
from tidewell.contents import TextContent
from tidewell.messages import Response, acquire_request


def serve(app, method, path):
    """(status, headers, body) of one request through the application's ASGI entry."""
    channel = Channel(*body_messages())
    run(app(http_scope(method, path), channel.receive, channel.send))
    start = channel.start
    return start["status"], dict(start["headers"]), channel.body


def says(text):
    return lambda request: Response(200, content=TextContent(text))


# --- 405 and Allow ---------------------------------------------------------------------


@pytest.fixture(scope="module")
def methods_app():
    app = Application()
    app.get("/items")(says("items"))
    app.post("/items")(says("new item"))
    app.route("/u/{id:int}", methods=["GET", "DELETE"])(says("user"))
    app.put("/docs/{name}")(says("doc"))
    app.get("/opt")(says("opt"))
    app.options("/opt")(says("own options"))
    # A typed refusal of one method leaves the other's route.
    app.get("/v/{id:int}")(says("int"))
    app.post("/v/{name}")(says("name"))
    return app


@pytest.mark.parametrize(
    ("method", "path", "status", "allow", "body"),
    [
        ("POST", "/u/7", 405, b"DELETE, GET, HEAD", b""),
        ("DELETE", "/items", 405, b"GET, HEAD, POST", b""),
        ("GET", "/docs/readme", 405, b"PUT", b""),
        ("HEAD", "/docs/readme", 405, b"PUT", b""),
        ("OPTIONS", "/items", 204, b"GET, HEAD, POST", b""),
        ("OPTIONS", "/u/7", 204, b"DELETE, GET, HEAD", b""),
        ("OPTIONS", "/opt", 200, None, b"own options"),
        ("GET", "/v/abc", 405, b"POST", b""),
        ("POST", "/v/abc", 200, None, b"name"),
        ("GET", "/items", 200, None, b"items"),
        ("HEAD", "/u/7", 200, None, None),
        ("PUT", "/u/abc", 404, None, b""),
        ("GET", "/nowhere", 404, None, b""),
        ("OPTIONS", "/nowhere", 404, None, b""),
    ],
)
def test_other_methods_of_a_path_are_answered_with_allow(
    methods_app, method, path, status, allow, body
):
    got_status, headers, got_body = serve(methods_app, method, path)
    assert (got_status, headers.get(b"allow")) == (status, allow)
    if body is not None:
        assert got_body == body


# --- each route's own parameter types --------------------------------------------------

UID = "12345678-9abc-def0-1234-56789abcdef0"

# Typed routes beside untyped ones that share their parameter node, registered in either
# order: each value reaches the route whose type takes it.
TYPED = [
    ("/u/{id:int}", "/u/{uid}/x"),
    ("/f/{x:float}", "/f/{y}/z"),
    ("/g/{k:uuid}", "/g/{k2}/z"),
    ("/m/{a:int}/{b:float}", "/m/{c}/{d}/z"),
]


@pytest.mark.parametrize("typed_first", [True, False])
@pytest.mark.parametrize(
    ("path", "values"),
    [
        ("/u/abc", None),
        ("/u/7", {"id": "7"}),
        ("/u/abc/x", {"uid": "abc"}),
        ("/u/7/x", {"uid": "7"}),
        ("/f/1.5", {"x": "1.5"}),
        ("/f/3", {"x": "3"}),
        ("/f/1.", None),
        ("/f/abc", None),
        (f"/g/{UID}", {"k": UID}),
        ("/g/not-a-uuid", None),
        ("/g/not-a-uuid/z", {"k2": "not-a-uuid"}),
        ("/m/1/2.5", {"a": "1", "b": "2.5"}),
        ("/m/1/x", None),
        ("/m/x/1", None),
    ],
)
def test_a_value_reaches_only_a_route_whose_type_takes_it(typed_first, path, values):
    router = Router()
    for typed, untyped in TYPED:
        for pattern in (typed, untyped) if typed_first else (untyped, typed):
            router.get(pattern)(says(pattern))
    match = router.get_match(acquire_request("GET", path, "", None, None))
    assert (match and match.values) == values


def test_the_int_handler_gets_ints_only():
    app = Application()

    @app.get("/u/{uid}/x")
    def untyped(request):
        return Response(200, content=TextContent("x"))

    @app.get("/u/{id:int}")
    def user(request, id):
        return Response(200, content=TextContent(repr(id)))

    assert serve(app, "GET", "/u/7")[::2] == (200, b"7")
    assert serve(app, "GET", "/u/abc")[::2] == (404, b"")


# --- handler parameters by name --------------------------------------------------------


@pytest.mark.parametrize(
    ("pattern", "path", "expected"),
    [
        ("/i/{value:int}", "/i/42", 42),
        ("/i/{int:value}", "/i/0042", 42),
        ("/f/<value:float>", "/f/2.5", 2.5),
        ("/g/:value:uuid", f"/g/{UID}", uuid.UUID(UID)),
        ("/s/{value}", "/s/a%20b", "a b"),
        ("/s/{value:str}", "/s/42", "42"),
        ("/s/{value:string}", "/s/42", "42"),
        ("/p/{value:path}", "/p/a/b/c", "a/b/c"),
    ],
)
def test_parameters_are_passed_by_name_converted_by_the_pattern(pattern, path, expected):
    seen = []

    # The annotation is the user's own; the pattern's type decides the conversion.
    def handler(request, value: bytes):
        seen.append(value)
        return Response(204)

    app = Application()
    app.get(pattern)(handler)
    assert serve(app, "GET", path)[0] == 204
    assert seen == [expected] and type(seen[0]) is type(expected)


def test_kwargs_get_every_value_and_async_handlers_stay_async():
    app = Application()
    seen = []

    @app.get("/{int:a}/<b:float>/:c/{file-name}/*")
    async def every(request, c, **values):
        seen.append((c, values))
        return Response(204)

    route = app.router.routes[0]
    assert inspect.iscoroutinefunction(route.handler) and route.handler.__wrapped__ is every
    assert serve(app, "GET", "/1/2.5/x/y.txt/more/of/it")[0] == 204
    assert seen == [("x", {"a": 1, "b": 2.5, "file-name": "y.txt", "tail": "more/of/it"})]


class Endpoint:
    def __call__(self, request):
        return Response(204)


def request_only(request):
    return Response(204)


async def request_only_async(request):
    return Response(204)


@pytest.mark.parametrize(
    "handler", [request_only, request_only_async, Endpoint(), lambda *args: Response(204), print]
)
def test_a_handler_of_the_request_alone_is_called_directly(handler):
    router = Router()
    assert router.get("/x/{id:int}")(handler) is handler
    assert router.routes[0].handler is handler


def by_name(request, id):
    return Response(200, content=TextContent(repr(id)))


def test_the_decorators_return_the_function_and_the_route_keeps_it():
    app = Application()
    assert app.get("/n/{id:int}")(by_name) is by_name
    (route,) = app.router.routes
    assert route.handler is not by_name and route.handler.__wrapped__ is by_name
    assert serve(app, "GET", "/n/5")[::2] == (200, b"5")


def unknown_name(request, ident):
    pass


def unknown_with_default(request, id, other=1):
    pass


def positional_only(request, id, /):
    pass


def var_positional(request, *ids):
    pass


def keyword_request(*, request):
    pass


def kwargs_over_request(request, **values):
    pass


@pytest.mark.parametrize(
    ("pattern", "handler", "message"),
    [
        ("/a/{id}", unknown_name, "parameter 'ident' is not a parameter of the pattern"),
        ("/a/{id}", unknown_with_default, "parameter 'other' is not a parameter of the pattern"),
        ("/a/{id}", positional_only, "parameter 'id' cannot be passed by name"),
        ("/a/{id}", var_positional, "parameter 'ids' cannot be passed by name"),
        ("/a/{id}", keyword_request, "first positional parameter, not 'request'"),
        ("/a/{request}", kwargs_over_request, "request parameter 'request'"),
    ],
)
def test_parameters_a_handler_cannot_receive_fail_at_registration(pattern, handler, message):
    router = Router()
    with pytest.raises(TypeError, match=re.escape(message)) as raised:
        router.get(pattern)(handler)
    assert repr(pattern) in str(raised.value)
    assert router.routes == []
