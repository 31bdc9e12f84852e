"""What the end-to-end tests serve: the example application, plus routes that show the
pools and fail on purpose."""

import asyncio
import os
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "examples"))

import tidewell.messages as messages
from hello import app
from tidewell.contents import JSONContent, StreamedContent, TextContent
from tidewell.messages import Response

_gate = asyncio.Event()


@app.get("/_pools")
def pools(request):
    # The request serving this route is out of its pool while it runs.
    return Response(
        200,
        content=JSONContent(
            {"requests": len(messages._REQ_FREELIST), "responses": len(messages._RESP_FREELIST)}
        ),
    )


@app.post("/_prewarm")
def prewarm(request):
    # Fills the request pool beyond the load's concurrency, so the load takes every request
    # from the pool and its size afterwards tells whether each one came back.
    held = [messages.acquire_request("GET", "/", "", None, None) for _ in range(200)]
    for request_ in held:
        messages.release_request(request_)
    return Response(204)


@app.get("/_gated")
def gated(request):
    async def parts():
        yield b"before the gate\n"
        await asyncio.wait_for(_gate.wait(), 10)
        _gate.clear()
        yield b"after the gate\n"

    return Response(200, content=StreamedContent(b"text/plain", parts))


@app.post("/_open")
def open_gate(request):
    _gate.set()
    return Response(204)


@app.get("/_fail/raise")
def fail_raise(request):
    raise RuntimeError("unhandled on purpose")


@app.get("/_fail/async")
async def fail_async(request):
    await asyncio.sleep(0)
    raise RuntimeError("unhandled on purpose, later")


@app.get("/_fail/type")
def fail_type(request):
    return {"not": "a response"}


@app.get("/_fail/stream")
def fail_stream(request):
    async def parts():
        yield b"a first part\n"
        raise OSError("the source failed midway")

    return Response(200, content=StreamedContent(b"text/plain", parts))


@app.get("/_text")
def text(request):
    return Response(200, [(b"Content-Type", b"text/x-custom")], TextContent("own type"))


@app.get("/_bad/status")
def bad_status(request):
    return Response(0)


@app.get("/_bad/allocated")
def bad_allocated(request):
    return Response.__new__(Response)  # made by the allocator alone: status 0


@app.get("/_bad/header")
def bad_header(request):
    return Response(200, [(b"x-injected", b"1\r\nset-cookie: admin=1")], TextContent("no"))


_kept = []


@app.get("/_keep")
def keep(request):
    # As a handler that hands its request and response to a background task.
    response = Response(200, content=TextContent(request.get_first_header("x-client")))
    _kept.append((request, response))
    return response


@app.get("/_kept")
def kept(request):
    return Response(
        200,
        content=JSONContent(
            [
                {
                    "client": kept_request.get_first_header("x-client"),
                    "cookies": kept_request.cookies,
                    "path": kept_request.url.value.decode(),
                    "body": kept_response.content.body.decode(),
                }
                for kept_request, kept_response in _kept
            ]
        ),
    )


@app.post("/_chunks")
async def chunks(request):
    # The body as it arrives: the size of each chunk, never the whole.
    sizes = [len(chunk) async for chunk in request.stream() if chunk]
    return Response(200, content=JSONContent({"chunks": len(sizes), "total": sum(sizes)}))


def _status_kib(field):
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return -1


@app.get("/_memory")
def memory(request):
    # The worker's resident memory now and at its peak, in KiB.
    return Response(
        200, content=JSONContent({"rss": _status_kib("VmRSS"), "peak": _status_kib("VmHWM")})
    )


@app.get("/_open_files")
def open_files(request):
    # Files the worker holds open that no longer have a name: spooled uploads not closed.
    fd_dir = Path("/proc/self/fd")
    unnamed = []
    for fd in fd_dir.iterdir():
        try:
            target = os.readlink(fd)
        except OSError:
            continue
        if target.endswith("(deleted)"):
            unnamed.append(target)
    return Response(200, content=JSONContent(unnamed))


_disconnects = {}


@app.route("/_watch/{key}", methods=["GET", "POST"])
async def watch(request):
    # A long handler that gives up once its client has gone: notes how soon it saw that, or
    # why it could not ask.
    key = request.route_values["key"]
    started = time.monotonic()
    seen = None
    try:
        while time.monotonic() - started < 10:
            if await request.is_disconnected():
                seen = time.monotonic() - started
                break
            await asyncio.sleep(0.02)
    except Exception as exc:
        _disconnects[key] = {"error": f"{type(exc).__name__}: {exc}"}
        raise
    _disconnects[key] = {"seen_after": seen}
    return Response(204)


@app.get("/_watched/{key}")
def watched(request):
    return Response(200, content=JSONContent(_disconnects.get(request.route_values["key"])))


# --- routes by method, typed parameters, handler parameters by name --------------------


@app.route("/_routes/items/{id:int}", methods=["GET", "DELETE"])
def route_item(request, id):
    return Response(200, content=JSONContent({"id": id, "is_int": type(id) is int}))


@app.put("/_routes/items/{id:int}/{name}")
def route_item_name(request):
    return Response(204)


# --- files: app.static over a directory made for this server's run -------------------------
# tests/e2e/test_static.py knows the files by how they are made here: the big one is the
# first 10 MiB of random.Random(STATIC_SEED). The secret ones lie beside the served folder.

import atexit  # noqa: E402
import random  # noqa: E402
import shutil  # noqa: E402
import tempfile  # noqa: E402

STATIC_SEED = 20261213
_STATIC_PREFIX = "tidewell-e2e-static-"


def _remove_static_files(*_: object) -> None:
    shutil.rmtree(_static_base, ignore_errors=True)


def _remove_stale_static_files() -> None:
    # A worker stopped without running its exit hooks leaves its folder behind; the next
    # run removes those whose process is gone.
    for folder in Path(tempfile.gettempdir()).glob(_STATIC_PREFIX + "*-*"):
        try:
            os.kill(int(folder.name[len(_STATIC_PREFIX) :].split("-")[0]), 0)
        except ProcessLookupError:
            shutil.rmtree(folder, ignore_errors=True)
        except (ValueError, OSError):
            pass


_remove_stale_static_files()
_static_base = Path(tempfile.mkdtemp(prefix=f"{_STATIC_PREFIX}{os.getpid()}-"))
atexit.register(_remove_static_files)
app.on_stop += _remove_static_files
_static_root = _static_base / "public"
(_static_root / "sub").mkdir(parents=True)
(_static_root / "hello.txt").write_text("hello, static\n")
(_static_root / "sub" / "page.html").write_text("<p>page</p>")
(_static_root / "big.bin").write_bytes(random.Random(STATIC_SEED).randbytes(10 * 1024 * 1024))
(_static_base / "secret.txt").write_text("secret")
(_static_base / "elsewhere").mkdir()
(_static_base / "elsewhere" / "secret.txt").write_text("secret")
(_static_root / "inner-link.txt").symlink_to("hello.txt")
(_static_root / "outer-link.txt").symlink_to(_static_base / "secret.txt")
(_static_root / "outer-dir").symlink_to(_static_base / "elsewhere")
(_static_root / "..\\secret.txt").write_text("secret")  # a backslash is no separator here
app.static("/_static", _static_root)


# --- a handler's own FileContent --------------------------------------------------------

from tidewell.contents import FileContent  # noqa: E402


@app.get("/_file")
def own_file(request):
    return Response(200, content=FileContent(_static_root / "hello.txt"))
