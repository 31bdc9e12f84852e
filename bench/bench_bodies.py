"""Reading request bodies in-process, no network: tidewell's RSGI entry against Starlette
over ASGI and, for JSON, a bare RSGI callable (the limit).

Requests:
- json: POST /echo with a 1 KiB JSON document of 18 small objects; the handler answers
  it back as JSON. json1: the same with a 1 KiB document holding one string, where
  decoding costs little and the framework's own work shows.
  tidewell: `await request.json()`; Starlette: `await request.json()`; the limit: an RSGI
  callable that awaits the body, `msgspec.json.decode`s it and answers
  `msgspec.json.encode` of it.
- form: POST /form with a 20-field urlencoded body; the handler answers the fields as JSON.
  tidewell: `await request.form()`; Starlette: `await request.form()`.
- upload: POST /upload with a 10 MiB multipart body (one file, two fields) delivered in
  64 KiB chunks; the handler answers the file's size. tidewell: `await request.files()`;
  Starlette: `await request.form()`. Both spool the file past 1 MiB.

A last table times the reads alone on a request whose content is a new RSGIContent (as a
server makes it): `await request.json()` and `await request.read()` against
`msgspec.json.decode(await protocol())`.

Every request runs through the whole entry (`dispatch_rsgi_http` and the awaitable it
returns; Starlette's ASGI app with stub `receive`/`send`), on one event loop. Figures are
medians of interleaved rounds in ns per request; a ratio is the median of the per-round
ratios (bench/interleaved.py), so load on the shared machine hits every row alike.
"""

from __future__ import annotations

import asyncio
import sys
from importlib.metadata import version
from urllib.parse import urlencode

import bench_rsgi as rsgi
import msgspec
from interleaved import measure
from tidewell.app import Application
from tidewell.contents import JSONContent, RSGIContent
from tidewell.messages import Request, Response
from tidewell.scribe import dispatch_rsgi_http

try:
    from starlette.applications import Starlette
    from starlette.responses import JSONResponse
    from starlette.routing import Route as StarletteRoute
except ImportError:  # a bench extra; the table says when it is missing
    Starlette = None

ROUNDS = 11
CHUNK = 64 * 1024
TARGETS = {  # request: (row, at least this many times faster than it, or at most x the limit)
    "json": [("starlette", 8.0, "faster"), ("limit", 2.0, "within")],
    "json1": [("starlette", 8.0, "faster"), ("limit", 2.0, "within")],
    "form": [("starlette", 5.0, "faster")],
    "upload": [("starlette", 3.0, "faster")],
}

JSON_DOC = {
    "items": [
        {"id": i, "name": f"item {i}", "tags": ["a", "b"], "price": i * 1.25} for i in range(18)
    ]
}
JSON_BODY = msgspec.json.encode(JSON_DOC)  # about 1 KiB of 18 small objects
FLAT_BODY = msgspec.json.encode({"name": "x" * 1013})  # 1 KiB, one string: little to decode
FORM_BODY = urlencode({f"field{i}": f"value number {i}" for i in range(20)}).encode()
BOUNDARY = b"bench-boundary-7f3a"


def multipart_body() -> bytes:
    part = b"--" + BOUNDARY + b"\r\n"
    return (
        part + b'content-disposition: form-data; name="title"\r\n\r\nquarterly\r\n'
        + part + b'content-disposition: form-data; name="note"\r\n\r\nnumbers\r\n'
        + part + b'content-disposition: form-data; name="doc"; filename="d.bin"\r\n'
        b"content-type: application/octet-stream\r\n\r\n"
        + bytes(range(256)) * (10 * 4096) + b"\r\n--" + BOUNDARY + b"--\r\n"
    )  # fmt: skip


UPLOAD_BODY = multipart_body()

REQUESTS = {
    "json": ("/echo", b"application/json", JSON_BODY),
    "json1": ("/echo", b"application/json", FLAT_BODY),
    "form": ("/form", b"application/x-www-form-urlencoded", FORM_BODY),
    "upload": ("/upload", b"multipart/form-data; boundary=" + BOUNDARY, UPLOAD_BODY),
}


class Protocol(rsgi.Protocol):
    """An RSGI protocol delivering one body, whole or in chunks as a server does."""

    __slots__ = ("body",)

    def __init__(self, body: bytes) -> None:
        super().__init__()
        self.body = body

    async def __call__(self) -> bytes:
        return self.body

    async def __aiter__(self):
        body = self.body
        for i in range(0, len(body), CHUNK):
            yield body[i : i + CHUNK]


class Scope(rsgi.Scope):
    __slots__ = ()

    def __init__(self, path: str, content_type: bytes, length: int) -> None:
        super().__init__(path)
        self.method = "POST"
        self.headers = {
            "host": "bench.local",
            "content-type": content_type.decode(),
            "content-length": str(length),
        }


def tidewell_app() -> Application:
    app = Application()

    @app.post("/echo")
    async def echo(request):
        return Response(200, content=JSONContent(await request.json()))

    @app.post("/form")
    async def form(request):
        return Response(200, content=JSONContent(await request.form()))

    @app.post("/upload")
    async def upload(request):
        return Response(200, content=JSONContent({"size": (await request.files())[0].size}))

    return app


_JSON_HEADERS = [("content-type", "application/json")]


async def bare_json(scope, protocol):
    document = msgspec.json.decode(await protocol())
    protocol.response_bytes(200, _JSON_HEADERS, msgspec.json.encode(document))


def starlette_app():
    async def echo(request):
        return JSONResponse(await request.json())

    async def form(request):
        return JSONResponse(dict(await request.form()))

    async def upload(request):
        async with request.form() as data:
            return JSONResponse({"size": data["doc"].size})

    return Starlette(
        routes=[
            StarletteRoute("/echo", echo, methods=["POST"]),
            StarletteRoute("/form", form, methods=["POST"]),
            StarletteRoute("/upload", upload, methods=["POST"]),
        ]
    )


def asgi_scope(path: str, content_type: bytes, length: int) -> dict:
    return {
        "type": "http",
        "asgi": {"version": "3.0", "spec_version": "2.3"},
        "http_version": "1.1",
        "method": "POST",
        "scheme": "http",
        "path": path,
        "raw_path": path.encode(),
        "query_string": b"",
        "root_path": "",
        "headers": [
            (b"host", b"bench.local"),
            (b"content-type", content_type),
            (b"content-length", str(length).encode()),
        ],
        "client": ("127.0.0.1", 50000),
        "server": ("127.0.0.1", 8000),
    }


def rows(which: str, loop: asyncio.AbstractEventLoop) -> tuple[dict, int]:
    path, content_type, body = REQUESTS[which]
    batch = 1 if which == "upload" else 100
    app = tidewell_app()
    scope, protocol = Scope(path, content_type, len(body)), Protocol(body)

    async def tidewell_batch(n: int) -> None:
        for _ in range(n):
            res = dispatch_rsgi_http(app, scope, protocol)
            if res is not None:
                await res

    out = {"tidewell": lambda loops: loop.run_until_complete(tidewell_batch(loops * batch))}
    if which.startswith("json"):

        async def bare_batch(n: int) -> None:
            for _ in range(n):
                await bare_json(scope, protocol)

        out["limit: bare RSGI callable"] = lambda loops: loop.run_until_complete(
            bare_batch(loops * batch)
        )
    if Starlette is not None:
        star, base = starlette_app(), asgi_scope(path, content_type, len(body))
        events = [
            {"type": "http.request", "body": body[i : i + CHUNK], "more_body": True}
            for i in range(0, len(body), CHUNK)
        ]
        events[-1]["more_body"] = False

        async def send(message):
            pass

        async def starlette_batch(n: int) -> None:
            for _ in range(n):
                feed = iter(events)

                async def receive(feed=feed):
                    return next(feed)

                await star(dict(base), receive, send)

        out[f"starlette {version('starlette')}"] = lambda loops: loop.run_until_complete(
            starlette_batch(loops * batch)
        )
    return out, batch


def check_answers(loop: asyncio.AbstractEventLoop) -> None:
    app = tidewell_app()
    expected = {
        "json": JSON_BODY,
        "json1": FLAT_BODY,
        "form": msgspec.json.encode({f"field{i}": f"value number {i}" for i in range(20)}),
        "upload": b'{"size":10485760}',
    }
    for which, (path, content_type, body) in REQUESTS.items():
        protocol = Protocol(body)
        res = dispatch_rsgi_http(app, Scope(path, content_type, len(body)), protocol)
        if res is not None:
            loop.run_until_complete(res)
        assert protocol.last[0] == 200 and protocol.last[2] == expected[which], protocol.last


def reads(loop: asyncio.AbstractEventLoop) -> None:
    protocol = Protocol(JSON_BODY)
    request = Request("POST", b"/echo", [(b"content-type", b"application/json")])

    async def bare_batch(n: int) -> None:
        for _ in range(n):
            msgspec.json.decode(await protocol())

    def batch_of(read):
        async def run(n: int) -> None:
            for _ in range(n):
                request.content = RSGIContent(protocol)
                await read()

        return lambda loops: loop.run_until_complete(run(loops * 100))

    timed = {
        "limit: decode(await protocol())": lambda loops: loop.run_until_complete(
            bare_batch(loops * 100)
        ),
        "json()": batch_of(request.json),
        "read()": batch_of(request.read),
    }
    medians, ratios = measure(timed, 100, ROUNDS, 0.02)
    print()
    for name, ns in medians.items():
        print(f"  {'read':<8} {name:<30} {ns:12.1f} {ratios[name]:7.2f}")


def main() -> int:
    loop = asyncio.new_event_loop()
    check_answers(loop)
    print(f"Python {sys.version.split()[0]}; ns per request, median of {ROUNDS} rounds;")
    print("x = the row's time over tidewell's (higher: tidewell faster)")
    if Starlette is None:
        print("starlette: not installed (tools/setup.sh --bench)")
    print(f"JSON body {len(JSON_BODY)} bytes, form body {len(FORM_BODY)} bytes, "
          f"upload body {len(UPLOAD_BODY)} bytes")  # fmt: skip
    print(f"\n  {'request':<8} {'row':<30} {'ns/req':>12} {'x':>7}")
    verdicts = []
    for which in REQUESTS:
        timed, batch = rows(which, loop)
        pass_seconds = 0.2 if which == "upload" else 0.02
        medians, ratios = measure(timed, batch, ROUNDS, pass_seconds)
        for name, ns in medians.items():
            print(f"  {which:<8} {name:<30} {ns:12.1f} {ratios[name]:7.2f}")
        for row, target, kind in TARGETS[which]:
            ratio = next((r for n, r in ratios.items() if n.startswith(row)), None)
            if ratio is None:
                continue
            if kind == "faster":
                ok = ratio >= target
                verdicts.append(f"target: {which} >= {target:.0f}x faster than {row}: "
                                f"{ratio:.2f}x, {'met' if ok else 'MISSED'}")  # fmt: skip
            else:
                ok = 1 / ratio <= target
                verdicts.append(f"target: {which} within {target:.0f}x the {row}: "
                                f"{1 / ratio:.2f}x, {'met' if ok else 'MISSED'}")  # fmt: skip
    reads(loop)
    loop.close()
    print()
    print("\n".join(verdicts))
    return 0


if __name__ == "__main__":
    sys.exit(main())
