"""Serving one request in-process, no network: tidewell's RSGI entry against a bare RSGI
callable (the limit) and Starlette over ASGI, on the same three routes.

Routes:
- static: GET / answered with the text "hello";
- param: GET /users/{id:int} answered with the JSON {"id": <int>};
- async: GET /async whose handler is a coroutine function, answered with "hello".

Rows:
- tidewell: one request = `dispatch_rsgi_http(app, scope, protocol)` with a fake protocol
  whose `response_bytes` records the call; when it returns an awaitable (the async route)
  that is awaited. Handlers return `Response(200, content=TextContent("hello"))` (or a
  `JSONContent`).
- tidewell via __rsgi__: the same request as a server runs it, `await app.__rsgi__(scope,
  protocol)`: the coroutine created and run to its end.
- limit: the bare RSGI callable, `async def app(scope, protocol)` calling
  `protocol.response_bytes(200, [("content-type", "text/plain")], b"hello")`, run as a
  server runs it (the coroutine created and run to its end).
- limit: its one protocol call, the same body as a plain function call: the floor under
  any application, below what an RSGI server can call.
- starlette: the same routes as a Starlette app (async endpoints: a sync endpoint would
  run in a thread pool), called as ASGI with stub `receive`/`send`; each request gets a
  fresh copy of the scope dict, since Starlette writes into it.

Requests run in batches: the synchronous rows in a plain loop, the asynchronous ones
inside one coroutine on one event loop (so no loop start-up is counted). Each figure is
the median of several passes in ns per request; passes of all rows are interleaved in
rounds, and a ratio is the median of the per-round ratios, so load on the shared machine
hits every row alike.
"""

from __future__ import annotations

import asyncio
import sys
from collections.abc import Callable
from importlib.metadata import version

from interleaved import measure
from tidewell.app import Application
from tidewell.contents import JSONContent, TextContent
from tidewell.messages import Response
from tidewell.scribe import dispatch_rsgi_http

try:
    from starlette.applications import Starlette
    from starlette.responses import JSONResponse, PlainTextResponse
    from starlette.routing import Route as StarletteRoute
except ImportError:  # a bench extra; the table says when it is missing
    Starlette = None

ROUNDS = 15
PASS_SECONDS = 0.02
BATCH = 200
TARGET_LIMIT = 3.0  # static GET: tidewell within this many times the bare callable
TARGET_STARLETTE = 10.0  # static GET: tidewell at least this many times faster than Starlette

PATHS = {"static": "/", "param": "/users/42", "async": "/async"}
BARE = "limit: bare RSGI callable"
BARE_CALL = "limit: its one protocol call"


class Protocol:
    __slots__ = ("last",)

    def __init__(self) -> None:
        self.last = None

    def response_bytes(self, status, headers, body):
        self.last = (status, headers, body)

    def response_str(self, status, headers, body):
        self.last = (status, headers, body)

    def response_empty(self, status, headers):
        self.last = (status, headers, b"")


class Scope:
    __slots__ = ("headers", "method", "path", "proto", "query_string")

    def __init__(self, path: str) -> None:
        self.proto = "http"
        self.method = "GET"
        self.path = path
        self.query_string = ""
        self.headers = {"host": "bench.local", "user-agent": "bench"}


def tidewell_app() -> Application:
    app = Application()

    @app.get("/")
    def home(request):
        return Response(200, content=TextContent("hello"))

    @app.get("/users/{id:int}")
    def user(request):
        return Response(200, content=JSONContent({"id": int(request.route_values["id"])}))

    @app.get("/async")
    async def later(request):
        return Response(200, content=TextContent("hello"))

    return app


_BARE_HEADERS = [("content-type", "text/plain")]


async def bare(scope, protocol):
    protocol.response_bytes(200, _BARE_HEADERS, b"hello")


def bare_call(scope, protocol):
    protocol.response_bytes(200, _BARE_HEADERS, b"hello")


def run_to_end(coro) -> None:
    """Runs a coroutine that never waits on the loop, as a server's first step does."""
    try:
        while True:
            coro.send(None)
    except StopIteration:
        pass


def starlette_app():
    async def home(request):
        return PlainTextResponse("hello")

    async def user(request):
        return JSONResponse({"id": request.path_params["id"]})

    return Starlette(
        routes=[
            StarletteRoute("/", home),
            StarletteRoute("/users/{id:int}", user),
            StarletteRoute("/async", home),
        ]
    )


def asgi_scope(path: str) -> dict:
    return {
        "type": "http",
        "asgi": {"version": "3.0", "spec_version": "2.3"},
        "http_version": "1.1",
        "method": "GET",
        "scheme": "http",
        "path": path,
        "raw_path": path.encode(),
        "query_string": b"",
        "root_path": "",
        "headers": [(b"host", b"bench.local"), (b"user-agent", b"bench")],
        "client": ("127.0.0.1", 50000),
        "server": ("127.0.0.1", 8000),
    }


def rows(route: str, loop: asyncio.AbstractEventLoop) -> dict[str, Callable[[int], None]]:
    app = tidewell_app()
    scope, protocol = Scope(PATHS[route]), Protocol()
    out: dict[str, Callable[[int], None]] = {}

    if route == "async":

        async def tidewell_batch(n: int) -> None:
            for _ in range(n):
                res = dispatch_rsgi_http(app, scope, protocol)
                if res is not None:
                    await res

        out["tidewell"] = lambda loops: loop.run_until_complete(tidewell_batch(loops * BATCH))
    else:

        def tidewell_run(loops: int) -> None:
            for _ in range(loops * BATCH):
                dispatch_rsgi_http(app, scope, protocol)

        out["tidewell"] = tidewell_run

    def rsgi_run(loops: int) -> None:
        for _ in range(loops * BATCH):
            run_to_end(app.__rsgi__(scope, protocol))

    def bare_run(loops: int) -> None:
        for _ in range(loops * BATCH):
            run_to_end(bare(scope, protocol))

    def bare_call_run(loops: int) -> None:
        for _ in range(loops * BATCH):
            bare_call(scope, protocol)

    out["tidewell via __rsgi__"] = rsgi_run
    out[BARE] = bare_run
    out[BARE_CALL] = bare_call_run

    if Starlette is not None:
        star, base = starlette_app(), asgi_scope(PATHS[route])
        request_event = {"type": "http.request", "body": b"", "more_body": False}

        async def receive():
            return request_event

        async def send(message):
            pass

        async def starlette_batch(n: int) -> None:
            for _ in range(n):
                await star(dict(base), receive, send)

        out[f"starlette {version('starlette')}"] = lambda loops: loop.run_until_complete(
            starlette_batch(loops * BATCH)
        )
    return out


def check_answers(loop: asyncio.AbstractEventLoop) -> None:
    app = tidewell_app()
    expected = {
        "static": (200, "text/plain; charset=utf-8", b"hello"),
        "param": (200, "application/json", b'{"id":42}'),
        "async": (200, "text/plain; charset=utf-8", b"hello"),
    }
    for route, path in PATHS.items():
        protocol = Protocol()
        res = dispatch_rsgi_http(app, Scope(path), protocol)
        if res is not None:
            loop.run_until_complete(res)
        status, headers, body = protocol.last
        assert (status, headers[0][1], body) == expected[route], (route, protocol.last)


def starlette_ratio(ratios: dict[str, float]) -> float | None:
    return next((r for n, r in ratios.items() if n.startswith("starlette")), None)


def route_tables(
    rows_of: Callable[[str, asyncio.AbstractEventLoop], dict[str, Callable[[int], None]]],
    loop: asyncio.AbstractEventLoop,
    width: int = 30,
    after: Callable[[str, dict[str, float]], None] | None = None,
) -> dict[str, float]:
    """Measures and prints the rows `rows_of(route, loop)` of every route (then calls
    `after(route, ratios)`); returns the static route's ratios, which the targets read."""
    print(f"Python {sys.version.split()[0]}; ns per request, median of {ROUNDS} rounds;")
    print("x = the row's time over tidewell's (higher: tidewell faster)")
    if Starlette is None:
        print("starlette: not installed (tools/setup.sh --bench)")
    print(f"\n  {'route':<7} {'row':<{width}} {'ns/req':>9} {'x':>7}")
    static = {}
    for route in PATHS:
        medians, ratios = measure(rows_of(route, loop), BATCH, ROUNDS, PASS_SECONDS)
        for name, ns in medians.items():
            print(f"  {route:<7} {name:<{width}} {ns:9.1f} {ratios[name]:7.2f}")
        if after is not None:
            after(route, ratios)
        if route == "static":
            static = ratios
    return static


def print_targets(
    static: dict[str, float], bare: str, target_limit: float, target_starlette: float
) -> None:
    over_limit = 1 / static[bare]
    print(f"\ntarget: static GET within {target_limit:.0f}x the {bare.removeprefix('limit: ')}: "
          f"{over_limit:.2f}x, {'met' if over_limit <= target_limit else 'MISSED'}")  # fmt: skip
    star = starlette_ratio(static)
    if star is not None:
        print(f"target: static GET >= {target_starlette:.0f}x faster than Starlette: "
              f"{star:.2f}x, {'met' if star >= target_starlette else 'MISSED'}")  # fmt: skip


def main() -> int:
    loop = asyncio.new_event_loop()
    check_answers(loop)
    static = route_tables(rows, loop)
    loop.close()
    print_targets(static, BARE, TARGET_LIMIT, TARGET_STARLETTE)
    print(f"(against its one protocol call alone: {1 / static[BARE_CALL]:.2f}x)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
