from leakcheck import blocks_kept

SETUP = """
import asyncio, sys
sys.path.insert(0, "tests")
from rsgi_fakes import Protocol, Scope
from tidewell.app import Application
from tidewell.contents import JSONContent, StreamedContent, TextContent, TextServerSentEvent
from tidewell.messages import Response
from tidewell.scribe import (dispatch_rsgi_http, extract_rsgi_headers,
    set_headers_for_response_content, write_sse)

app = Application()
app.get("/")(lambda request: Response(200, content=TextContent("hello")))
app.get("/u/{id:int}")(lambda request: Response(200, [(b"X-A", b"1")], JSONContent([1])))

async def later(request):
    return None
app.get("/later")(later)

async def parts():
    yield b"a"
    yield "b"
app.get("/stream")(lambda request: Response(200, content=StreamedContent(b"text/plain", parts)))

async def broken():
    yield b"a"
    raise OSError("midway")
app.get("/broken")(lambda request: Response(200, content=StreamedContent(b"t", broken)))
app.get("/raise")(lambda request: 1 / 0)
app.get("/wrong")(lambda request: {"a": 1})
loop = asyncio.new_event_loop()
"""

WORK = """
for method, path in [("GET", "/"), ("GET", "/u/7"), ("GET", "/later"), ("GET", "/stream"),
                     ("POST", "/"), ("HEAD", "/"), ("GET", "/missing"), ("GET", "/broken"),
                     ("GET", "/raise"), ("GET", "/wrong")]:
    res = dispatch_rsgi_http(app, Scope(method, path, "q=1"), Protocol())
    if res is not None:
        try:
            loop.run_until_complete(res)
        except (OSError, TypeError):
            pass
try:
    dispatch_rsgi_http(app, Scope(path=b"/"), Protocol())
except TypeError:
    pass
write_sse(TextServerSentEvent("a\\nb", id="1\\r\\n", event="e", comment="c\\nd", retry=5))
extract_rsgi_headers({"a": b"b", "c": 1})
set_headers_for_response_content(Response(200, content=TextContent("x")))
"""


def test_scribe_does_not_leak():
    # A leak of one block per round would keep at least 1500.
    assert blocks_kept(SETUP, WORK, warm=300, rounds=1500) < 1500 // 4
