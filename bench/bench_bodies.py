"""Request bodies: a JSON echo of a 1 KiB body, in-process, no network, against a bare RSGI
callable that reads the body and decodes it with msgspec (the limit).

Rows of the echo table (one request each):
- tidewell: `await app.__rsgi__(scope, protocol)` for POST /echo, whose handler returns
  `Response(200, content=JSONContent(await request.json()))`.
- limit: `async def app(scope, protocol)` doing `msgspec.json.decode(await protocol())`
  and answering with `protocol.response_bytes` of `msgspec.json.encode` of it.
Rows of the reading table (one read each, the content made afresh as a server does):
- json(): `await request.json()` on a request whose content is a new `RSGIContent`.
- read(): `await request.read()` on the same.
- limit: `msgspec.json.decode(await protocol())`.

The coroutines never wait on the loop, so each is run to its end by sending None, as a
server's first step does. Figures are medians of interleaved rounds (bench/interleaved.py);
a ratio is the median of the per-round ratios.
"""

from __future__ import annotations

import sys
from collections.abc import Callable
from typing import Any

import bench_rsgi as rsgi
import msgspec
from bench_rsgi import run_to_end
from interleaved import measure
from tidewell.app import Application
from tidewell.contents import JSONContent, RSGIContent
from tidewell.messages import Request, Response

ROUNDS = 15
PASS_SECONDS = 0.02
BATCH = 200
TARGET_ECHO = 2.0  # the echo within this many times the bare callable

BODY = msgspec.json.encode({"name": "x" * 1013})
assert len(BODY) == 1024
HEADERS = [("content-type", "application/json")]


class Protocol(rsgi.Protocol):
    __slots__ = ()

    async def __call__(self) -> bytes:
        return BODY


class Scope(rsgi.Scope):
    __slots__ = ()

    def __init__(self) -> None:
        super().__init__("/echo")
        self.method = "POST"
        self.headers = {
            "host": "bench.local",
            "content-type": "application/json",
            "content-length": str(len(BODY)),
        }


def echo_app() -> Application:
    app = Application()

    @app.post("/echo")
    async def echo(request):
        return Response(200, content=JSONContent(await request.json()))

    return app


async def bare(scope, protocol):
    data = msgspec.json.decode(await protocol())
    protocol.response_bytes(200, HEADERS, msgspec.json.encode(data))


async def bare_read(protocol):
    return msgspec.json.decode(await protocol())


def batch(make: Callable[[], Any]) -> Callable[[int], None]:
    def run(loops: int) -> None:
        for _ in range(loops * BATCH):
            run_to_end(make())

    return run


def main() -> int:
    app, scope, protocol = echo_app(), Scope(), Protocol()
    run_to_end(app.__rsgi__(scope, protocol))
    assert protocol.last == (200, [("content-type", "application/json")], BODY), protocol.last

    request = Request("POST", b"/echo", [(b"content-type", b"application/json")])

    def fresh_json():
        request.content = RSGIContent(protocol)
        return request.json()

    def fresh_read():
        request.content = RSGIContent(protocol)
        return request.read()

    print(f"Python {sys.version.split()[0]}; ns per operation, median of {ROUNDS} rounds;")
    print("x = the row's time over the first row's")
    tables = {
        "echo": {
            "limit: bare RSGI callable": batch(lambda: bare(scope, protocol)),
            "tidewell": batch(lambda: app.__rsgi__(scope, protocol)),
        },
        "read": {
            "limit: decode(await protocol())": batch(lambda: bare_read(protocol)),
            "json()": batch(fresh_json),
            "read()": batch(fresh_read),
        },
    }
    echo_ratio = None
    for table, rows in tables.items():
        medians, ratios = measure(rows, BATCH, ROUNDS, PASS_SECONDS)
        print(f"\n  {table:<5} {'row':<32} {'ns/op':>9} {'x':>7}")
        for name, ns in medians.items():
            print(f"  {table:<5} {name:<32} {ns:9.1f} {ratios[name]:7.2f}")
        if table == "echo":
            echo_ratio = ratios["tidewell"]
    print(f"\ntarget: JSON echo within {TARGET_ECHO:.0f}x the bare RSGI callable: "
          f"{echo_ratio:.2f}x, {'met' if echo_ratio <= TARGET_ECHO else 'MISSED'}")  # fmt: skip
    return 0


if __name__ == "__main__":
    sys.exit(main())
