"""bench_http.sh: GET / answered with "hello" by a tidewell Application, over RSGI and
over ASGI (the same object serves both)."""

from tidewell.app import Application
from tidewell.contents import TextContent
from tidewell.messages import Response

app = Application()


@app.get("/")
def home(request):
    return Response(200, content=TextContent("hello"))
