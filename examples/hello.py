"""A small tidewell application; `make run` serves it under granian over RSGI
(`make run SERVER=uvicorn` or `SERVER=granian-asgi` over ASGI).

curl http://127.0.0.1:8000/
curl http://127.0.0.1:8000/users/42
curl -N http://127.0.0.1:8000/events
curl -d '{"hello": "world"}' -H 'content-type: application/json' http://127.0.0.1:8000/echo
curl -d 'name=Ada&lang=en' http://127.0.0.1:8000/form
curl -F 'doc=@README.md' -F 'note=hi' http://127.0.0.1:8000/upload
curl -i http://127.0.0.1:8000/static/hello.txt
"""

import asyncio
import hashlib
from pathlib import Path

from tidewell.app import Application
from tidewell.contents import JSONContent, StreamedContent, TextContent, TextServerSentEvent
from tidewell.messages import Response
from tidewell.scribe import write_sse

app = Application()
# The files of examples/static/ at /static/<name>: nothing there that must stay private.
app.static("/static", Path(__file__).resolve().parent / "static")


@app.get("/")
def home(request):
    return Response(200, content=TextContent("Hello, World!"))


@app.options("/")
def home_options(request):
    return Response(204, headers=[(b"allow", b"GET, HEAD, OPTIONS")])


@app.get("/json")
def hello_json(request):
    return Response(200, content=JSONContent({"message": "Hello, World!"}))


@app.get("/users/{user_id:int}")
def user(request, user_id):
    # By name, converted by the pattern's type: an int (/users/abc is a 404).
    return Response(200, content=JSONContent({"id": user_id, "name": f"user {user_id}"}))


@app.get("/slow")
async def slow(request):
    await asyncio.sleep(0.01)
    return Response(200, content=TextContent("Sorry to keep you waiting."))


@app.get("/stream")
def stream(request):
    async def lines():
        for i in range(5):
            yield f"line {i}\n".encode()
            await asyncio.sleep(0.005)

    return Response(200, content=StreamedContent(b"text/plain; charset=utf-8", lines))


@app.get("/events")
def events(request):
    async def frames():
        for i in range(3):
            yield write_sse(TextServerSentEvent(f"tick {i}", event="tick", id=str(i)))
            await asyncio.sleep(0.005)

    return Response(
        200,
        headers=[(b"cache-control", b"no-cache")],
        content=StreamedContent(b"text/event-stream", frames),
    )


@app.post("/echo")
async def echo(request):
    # The JSON document the client sent (None unless its content type says JSON).
    return Response(200, content=JSONContent(await request.json()))


@app.post("/form")
async def form(request):
    # An urlencoded form: one value per field as a str, several as a list.
    return Response(200, content=JSONContent(await request.form()))


def _digest(file):
    digest = hashlib.sha256()
    file.seek(0)
    while chunk := file.read(1 << 16):
        digest.update(chunk)
    return digest.hexdigest()


@app.post("/upload")
async def upload(request):
    # Each uploaded file: parts past 1 MiB wait in a temporary file, not in memory, and are
    # hashed off the event loop.
    files = [
        {
            "field": part.name.decode(),
            "name": part.file_name.decode(),
            "size": part.size,
            "sha256": await asyncio.to_thread(_digest, part.file),
        }
        for part in await request.files()
    ]
    return Response(200, content=JSONContent({"files": files}))


class TeapotError(Exception):
    pass


@app.get("/teapot")
def teapot(request):
    raise TeapotError("short and stout")


@app.exception_handler(TeapotError)
async def answer_teapot(app, request, exc):
    return Response(418, content=TextContent(f"I'm a teapot: {exc}"))


@app.on_start
def started(app):
    print(f"hello: serving {len(app.router.routes)} routes", flush=True)
