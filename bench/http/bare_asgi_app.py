"""bench_http.sh: the limit over ASGI, a callable that answers every http request with a
start and a body event built once (lifespan events are answered so a server starts it as
it starts the others)."""

_START = {
    "type": "http.response.start",
    "status": 200,
    "headers": [(b"content-type", b"text/plain; charset=utf-8"), (b"content-length", b"5")],
}
_BODY = {"type": "http.response.body", "body": b"hello", "more_body": False}


async def app(scope, receive, send):
    if scope["type"] == "http":
        await send(_START)
        await send(_BODY)
    elif scope["type"] == "lifespan":
        while True:
            kind = (await receive())["type"]
            await send({"type": f"{kind}.complete"})
            if kind == "lifespan.shutdown":
                return
