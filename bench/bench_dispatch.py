"""Request dispatch: `app.handle(request)` against calling the handler directly.

The router is a stand-in whose `get_match` returns a prebuilt `RouteMatch` (the
framework's router layer is not part of this measurement): either the bound `get` of a
dict holding the request, so the lookup costs exactly the one `dict.get` the limit pays,
or a small Python class, the shape a router layer written in Python has.

Cases:
- sync: a handler that returns a prebuilt `Response`; `handle` returns it as is.
- async: an `async def` handler, each result awaited in one loop inside one coroutine
  (driven by `send(None)`, no event loop: the handler never suspends).
- raises: a handler that raises a registered exception (`KeyError`); the coroutine
  `handle` returns is awaited: logging of the handled error, lookup, handler.

Rows:
- keel: `app.handle(request)` with the dict-get router, and with the Python router.
- limit: `routes.get(request)` and the handler called directly (awaited for async; for
  raises, caught and the registered handler awaited).

Where the time goes on the sync path: the limit's two calls are specialised bytecode,
while `handle` calls the handler from native code, which re-enters the eval loop (about
40 ns more than a call between Python functions on this machine), and reads `get_match`,
`values` and `handler` by name.

`_handle_coro` is an `async def`: a native awaitable with the coroutine protocol
(commit f3fed80, src/keel/handle_coro.cpp) measured slower here, 901 against 741 ns per
async request, because an await inside a coroutine steps it through `__next__`, which
re-enters the eval loop and returns through a StopIteration, where a coroutine awaiting a
coroutine stays inside the interpreter's frame stack.

Each figure is the median of several passes in ns per request; passes of all rows are
interleaved in rounds, and a ratio (the row's time over the limit's) is the median of the
ratios within each round, so load on the shared machine hits both sides alike.
The synchronous path must allocate nothing but what the handler allocates: the memory
blocks the interpreter holds are counted before and after 100000 calls.
"""

from __future__ import annotations

import gc
import sys
from collections.abc import Callable

from interleaved import Run, measure
from tidewell.keel import VuraVovlication
from tidewell.messages import Request, Response
from tidewell.routing import RouteMatch

ROUNDS = 15
PASS_SECONDS = 0.02
BATCH = 200  # requests per timed call
TARGET = 2.0  # sync handle within this many times the limit


class Route:
    def __init__(self, handler: Callable) -> None:
        self.pattern = "/items/{id}"
        self.handler = handler


class DictRouter:
    """`get_match` is a builtin `dict.get`: the cheapest router there can be."""

    def __init__(self, request: Request, match: RouteMatch) -> None:
        self.get_match = {request: match}.get


class PythonRouter:
    def __init__(self, match: RouteMatch) -> None:
        self.match = match

    def get_match(self, request):
        return self.match


RESPONSE = Response(200)


def sync_handler(request):
    return RESPONSE


async def async_handler(request):
    return RESPONSE


def raising_handler(request):
    raise KeyError("missing")


async def on_key_error(app, request, exc):
    return RESPONSE


def drive(coro):
    """Runs a coroutine that never suspends to its end, without an event loop."""
    try:
        coro.send(None)
    except StopIteration as stop:
        return stop.value
    raise RuntimeError("the benchmark coroutine suspended")


def make(request: Request, handler: Callable, python_router=False):
    match = RouteMatch(Route(handler), {"id": "7"})
    router = PythonRouter(match) if python_router else DictRouter(request, match)
    app = VuraVovlication(False, router)
    app.exceptions_handlers[KeyError] = on_key_error
    app.logger.disabled = True  # the handled error is logged; the record is not written
    return app


def sync_rows(request: Request) -> dict[str, Callable[[], None]]:
    app = make(request, sync_handler)
    app_py = make(request, sync_handler, python_router=True)
    routes = {request: object()}

    def keel():
        handle = app.handle
        for _ in range(BATCH):
            handle(request)

    def keel_py():
        handle = app_py.handle
        for _ in range(BATCH):
            handle(request)

    def limit():
        get = routes.get
        for _ in range(BATCH):
            get(request)
            sync_handler(request)

    return {"limit": limit, "keel": keel, "keel, Python router": keel_py}


def async_rows(request: Request, handler: Callable, limit_body) -> dict[str, Callable[[], None]]:
    app = make(request, handler)
    app_py = make(request, handler, python_router=True)

    def over(a):
        async def batch():
            handle = a.handle
            for _ in range(BATCH):
                await handle(request)

        return lambda: drive(batch())

    async def limit_batch():
        for _ in range(BATCH):
            await limit_body()

    return {
        "limit": lambda: drive(limit_batch()),
        "keel": over(app),
        "keel, Python router": over(app_py),
    }


def limits(request: Request):
    routes = {request: object()}

    async def async_limit():
        routes.get(request)
        await async_handler(request)

    async def raise_limit():
        routes.get(request)
        try:
            raising_handler(request)
        except KeyError as exc:
            await on_key_error(None, request, exc)

    return async_limit, raise_limit


def looped(run: Callable[[], None]) -> Run:
    """A row as interleaved.measure times it: `loops` batches of BATCH requests."""

    def timed(loops: int) -> None:
        for _ in range(loops):
            run()

    return timed


def blocks_per_sync_call(request: Request) -> float:
    app = make(request, sync_handler)
    handle = app.handle
    for _ in range(1000):
        handle(request)
    calls = 100_000
    gc.collect()
    gc.disable()
    try:
        before = sys.getallocatedblocks()
        for _ in range(calls):
            handle(request)
        after = sys.getallocatedblocks()
    finally:
        gc.enable()
    return (after - before) / calls


def check(request: Request) -> None:
    assert make(request, sync_handler).handle(request) is RESPONSE
    assert drive(make(request, async_handler).handle(request)) is RESPONSE
    assert drive(make(request, raising_handler).handle(request)) is RESPONSE


def main() -> int:
    request = Request("GET", b"/items/7", [(b"host", b"example.com")])
    check(request)
    async_limit, raise_limit = limits(request)
    cases = {
        "sync (handler returns a prebuilt Response)": sync_rows(request),
        "async (async def handler, awaited)": async_rows(request, async_handler, async_limit),
        "raises (registered KeyError, awaited)": async_rows(request, raising_handler, raise_limit),
    }
    print(f"Python {sys.version.split()[0]}; ns per request, median of {ROUNDS} rounds;")
    print("x = the row's time over the limit's (lower is better)")
    verdict = None
    for label, rows in cases.items():
        # The limit is every group's first row, so the ratios are over the limit's time.
        timed = {name: looped(run) for name, run in rows.items()}
        medians, ratios = measure(timed, BATCH, ROUNDS, PASS_SECONDS)
        print(f"\n{label}")
        print(f"  {'row':<30} {'ns/req':>9} {'x':>7}")
        for name, ns in medians.items():
            print(f"  {name:<30} {ns:9.1f} {ratios[name]:7.2f}")
        if label.startswith("sync"):
            verdict = ratios["keel"]
    blocks = blocks_per_sync_call(request)
    print(f"\nmemory blocks kept per synchronous handle(): {blocks:.4f}")
    met = verdict <= TARGET
    print(f"target: sync handle() within {TARGET:.0f}x the limit: {verdict:.2f}x, "
          f"{'met' if met else 'MISSED'}")  # fmt: skip
    return 0


if __name__ == "__main__":
    sys.exit(main())
