"""bench_http.sh: GET / answered with "hello" by Starlette over ASGI (an async endpoint:
a sync one would run in a thread pool)."""

from starlette.applications import Starlette
from starlette.responses import PlainTextResponse
from starlette.routing import Route


async def hello(request):
    return PlainTextResponse("hello")


app = Starlette(routes=[Route("/", hello)])
