from leakcheck import blocks_kept

SETUP = """
from tidewell.contents import TextContent
from tidewell.cookies import Cookie
from tidewell.messages import (
    Message, Request, Response, acquire_request, acquire_response, get_request_absolute_url,
    is_cors_preflight_request, release_request, release_response,
)

class Headers:
    def items(self):
        return [("host", "h.example"), ("cookie", "a=1; b=x%20y"), ("origin", "o"),
                ("X-Custom", "v"), ("content-type", "application/json; charset=utf-8")]

class Scope:
    def __init__(self):
        self.headers = Headers()
        self.scheme = "https"
        self.client = "127.0.0.1:5000"

scope = Scope()
cookie = Cookie("sid", "1")
"""

# One pooled request with headers from the scope, query and cookies; one response made,
# given cookies and released; one made and reset; and the error paths on the way.
WORK = """
r = acquire_request("GET", "/a/b", "x=1&y=%20z+w&x=2", None, scope)
r.get_first_header(b"cookie"); r.get_headers("Host"); r.has_header(b"x-custom")
r.get_query_param("x"); r.get_query_params("x"); r.get_query_param("y")
r.cookies; r.set_cookie("n", "v"); r.get_cookie("a")
r.url; r.host; r.client_ip; r.charset; r.declares_json(); r.user
get_request_absolute_url(r); is_cors_preflight_request(r)
r.add_header(b"X-New", b"1"); r.set_header("x-new", "2"); r.remove_header(b"origin")
r.content = TextContent("body")
release_request(r)
try:
    Request("GET", b"/", None).session
except TypeError:
    pass
resp = Response(200, content=TextContent("hello"))
resp.set_cookie(cookie); resp.cookies; resp.remove_cookie("sid"); resp.unset_cookie("x")
release_response(resp)
kept = acquire_response(404)
kept.reset()
release_response(kept)
Message([(b"Content-Type", b"text/plain"), ("x", 1)]).get_headers(b"content-type")
"""


def test_messages_do_not_leak():
    rounds = 200_000
    # Allocator and cache noise stays in the hundreds; a leak of one block per round keeps
    # at least `rounds`.
    assert blocks_kept(SETUP, WORK, warm=2000, rounds=rounds) < rounds // 4


BODY_SETUP = """
import asyncio
from tidewell.contents import RSGIContent, StreamedContent
from tidewell.exceptions import BadRequest, ContentTooLarge
from tidewell.messages import Request

class Protocol:
    def __init__(self, body):
        self.body = body

    async def __call__(self):
        return self.body

class Limited(RSGIContent):
    def __init__(self, protocol):
        super().__init__(protocol)
        self.max_size = 4

FORM = (b'--b\\r\\nContent-Disposition: form-data; name="f"; filename="a"\\r\\n\\r\\n'
        b'data\\r\\n--b--\\r\\n')

async def once():
    yield FORM
"""

# Reads over a protocol (the content made on first use), the refused lengths, JSON and a
# collected multipart form closed by reset.
BODY_WORK = """
r = Request("POST", b"/", [(b"content-type", b"application/json"), (b"content-length", b"2")])
r.scope_protocol = Protocol(body=b"[1]")
await r.json(); await r.read_buffer(); r.detach_raw()
for length in (b"5", b"x5"):
    r = Request("POST", b"/", [(b"content-length", length)])
    r.content = Limited(Protocol(body=b"abcde"))
    try:
        await r.read()
    except (ContentTooLarge, BadRequest):
        pass
r = Request("POST", b"/", [(b"content-type", b"multipart/form-data; boundary=b")])
r.content = StreamedContent(None, once)
await r.files()
r.reset()
# The parser stops at the closing boundary, leaving the body's generator to the loop's
# finaliser, whose aclose() task runs at the loop's next turn.
await asyncio.sleep(0)
"""


def test_body_reading_does_not_leak():
    rounds = 20_000
    kept = blocks_kept(BODY_SETUP, BODY_WORK, warm=500, rounds=rounds, asynchronous=True)
    assert kept < rounds // 4
