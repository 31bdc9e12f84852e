"""Serving one request in-process over ASGI, no network: tidewell's Application against a
bare ASGI callable (the limit) and Starlette, on the same three routes.

Routes (the apps of bench_rsgi, imported from it):
- static: GET / answered with the text "hello";
- param: GET /users/{id:int} answered with the JSON {"id": <int>};
- async: GET /async whose handler is a coroutine function, answered with "hello".

Every row serves one request as a server does, `await app(scope, receive, send)`, with
stub channels: `receive` an `async def` returning one `http.request` event with an empty
body, `send` an `async def` that drops the event. Rows:
- tidewell: `await app(scope, receive, send)` on an Application whose handlers return
  `Response(200, content=TextContent("hello"))` (or a `JSONContent`).
- tidewell via dispatch_asgi_http: the same request without `Application.__call__`,
  `await dispatch_asgi_http(app, scope, receive, send)`: what the entry's scope-type
  switch and its coroutine cost shows as the difference to the row above.
- limit: the bare ASGI callable, `async def app(scope, receive, send)` awaiting `send`
  twice with a start and a body event, each built as the call runs (with its header
  list), as the bare RSGI callable of bench_rsgi passes fresh arguments: the least any
  application does per request.
- starlette: the same routes as a Starlette app (async endpoints: a sync endpoint would
  run in a thread pool).
tidewell and the bare callable only read the scope, so they share one dict (checked
before timing: a request leaves it as it was); Starlette writes into its scope, so each
of its requests gets a fresh copy of the dict, which it would get from a server too.

The writer alone: `await send_asgi_response(response, send)` for a ready Response with a
"hello" TextContent (the same object every time: writing leaves it as it was, checked
before timing) against the least any writer does, two `await send(event)` of start and
body events built as they are sent.

Requests run in batches inside one coroutine on one event loop (so no loop start-up is
counted). Each figure is the median of several passes in ns per request; passes of all
rows are interleaved in rounds, and a ratio is the median of the per-round ratios, so
load on the shared machine hits every row alike.
"""

from __future__ import annotations

import asyncio
import sys
from collections.abc import Callable
from importlib.metadata import version

from bench_rsgi import (  # the route tables share its rounds, passes and batches
    BATCH,
    PASS_SECONDS,
    PATHS,
    ROUNDS,
    Starlette,
    asgi_scope,
    print_targets,
    route_tables,
    starlette_app,
    starlette_ratio,
    tidewell_app,
)
from interleaved import measure
from tidewell.contents import TextContent
from tidewell.messages import Response
from tidewell.scribe import dispatch_asgi_http, send_asgi_response

TARGET_LIMIT = 2.0  # static GET: tidewell within this many times the bare callable
TARGET_STARLETTE = 8.0  # static GET: tidewell at least this many times faster than Starlette

TIDEWELL = "tidewell"
BARE = "limit: bare ASGI callable"
WRITER = "send_asgi_response"
BARE_SENDS = "limit: two bare sends"

_REQUEST_EVENT = {"type": "http.request", "body": b"", "more_body": False}


async def receive():
    return _REQUEST_EVENT


async def drop(message):
    pass


async def bare(scope, receive, send):
    await send(
        {
            "type": "http.response.start",
            "status": 200,
            "headers": [(b"content-type", b"text/plain; charset=utf-8"), (b"content-length", b"5")],
        }
    )
    await send({"type": "http.response.body", "body": b"hello", "more_body": False})


def on_loop(loop: asyncio.AbstractEventLoop, batch) -> Callable[[int], None]:
    """A row's `run(loops)`: `loops * BATCH` requests in one coroutine on `loop`."""
    return lambda loops: loop.run_until_complete(batch(loops * BATCH))


def rows(route: str, loop: asyncio.AbstractEventLoop) -> dict[str, Callable[[int], None]]:
    app, scope = tidewell_app(), asgi_scope(PATHS[route])

    async def tidewell_batch(n: int) -> None:
        for _ in range(n):
            await app(scope, receive, drop)

    async def dispatch_batch(n: int) -> None:
        for _ in range(n):
            await dispatch_asgi_http(app, scope, receive, drop)

    async def bare_batch(n: int) -> None:
        for _ in range(n):
            await bare(scope, receive, drop)

    out = {
        TIDEWELL: on_loop(loop, tidewell_batch),
        "tidewell via dispatch_asgi_http": on_loop(loop, dispatch_batch),
        BARE: on_loop(loop, bare_batch),
    }
    if Starlette is not None:
        star = starlette_app()

        async def starlette_batch(n: int) -> None:
            for _ in range(n):
                await star(dict(scope), receive, drop)

        out[f"starlette {version('starlette')}"] = on_loop(loop, starlette_batch)
    return out


def writer_rows(loop: asyncio.AbstractEventLoop) -> dict[str, Callable[[int], None]]:
    response = Response(200, content=TextContent("hello"))

    async def writer_batch(n: int) -> None:
        for _ in range(n):
            await send_asgi_response(response, drop)

    async def bare_sends_batch(n: int) -> None:
        for _ in range(n):
            await drop(
                {
                    "type": "http.response.start",
                    "status": 200,
                    "headers": [
                        (b"content-type", b"text/plain; charset=utf-8"),
                        (b"content-length", b"5"),
                    ],
                }
            )
            await drop({"type": "http.response.body", "body": b"hello", "more_body": False})

    return {WRITER: on_loop(loop, writer_batch), BARE_SENDS: on_loop(loop, bare_sends_batch)}


class Recorder:
    def __init__(self) -> None:
        self.events: list[dict] = []

    async def __call__(self, message) -> None:
        self.events.append(message)


def answer(events: list[dict]) -> tuple:
    start, body = events
    headers = dict(start["headers"])
    return start["status"], headers[b"content-type"], body["body"], body.get("more_body", False)


def check_answers(loop: asyncio.AbstractEventLoop) -> None:
    """Every row answers as it should; a second request through the same scope (or a
    second write of the same response) sends the same events as the first; tidewell
    leaves the shared scope as it was."""
    text = (200, b"text/plain; charset=utf-8", b"hello", False)
    expected = {"static": text, "param": (200, b"application/json", b'{"id":42}', False)}
    app = tidewell_app()

    def twice(run: Callable[[Recorder], object]) -> list[dict]:
        first, second = Recorder(), Recorder()
        loop.run_until_complete(run(first))
        loop.run_until_complete(run(second))
        assert first.events == second.events, (first.events, second.events)
        return first.events

    for route, path in PATHS.items():
        scope = asgi_scope(path)
        for serve, want in ((app, expected.get(route, text)), (bare, text)):
            events = twice(lambda sent: serve(scope, receive, sent))  # noqa: B023
            assert answer(events) == want, (route, serve, events)
        assert scope == asgi_scope(path), (route, scope)
    response = Response(200, content=TextContent("hello"))
    events = twice(lambda sent: send_asgi_response(response, sent))
    assert answer(events) == text, events


def per_route(route: str, ratios: dict[str, float]) -> None:
    star = starlette_ratio(ratios)
    star_text = f", starlette/tidewell {star:.2f}" if star is not None else ""
    print(f"  {route:<7} -> tidewell/bare {1 / ratios[BARE]:.2f}{star_text}")


def main() -> int:
    loop = asyncio.new_event_loop()
    check_answers(loop)
    static = route_tables(rows, loop, width=32, after=per_route)
    medians, ratios = measure(writer_rows(loop), BATCH, ROUNDS, PASS_SECONDS)
    print(f"\n  {'writer':<40} {'ns/resp':>9} {'x':>7}")
    for name, ns in medians.items():
        print(f"  {name:<40} {ns:9.1f} {ratios[name]:7.2f}")
    print(f"  -> send_asgi_response/two bare sends {1 / ratios[BARE_SENDS]:.2f}")
    loop.close()
    print_targets(static, BARE, TARGET_LIMIT, TARGET_STARLETTE)
    return 0


if __name__ == "__main__":
    sys.exit(main())
