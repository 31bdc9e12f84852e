from leakcheck import blocks_kept

SETUP = """
import asyncio
from tidewell.keel import VuraVovlication
from tidewell.messages import Request, Response
from tidewell.routing import RouteMatch
from tidewell.exceptions import NotFound, UnprocessableEntity

class Route:
    def __init__(self, handler):
        self.pattern, self.handler = "/r/{id}", handler

class Router:
    def __init__(self):
        self.match = None
    def get_match(self, request):
        return self.match

async def on_key_error(app, request, exc):
    return Response(499)

def sync_ok(request):
    return RESPONSE

async def async_ok(request):
    await asyncio.sleep(0)
    return RESPONSE

def raises(exc_type, *args):
    def handler(request):
        raise exc_type(*args)  # a new exception each time: a raised one keeps its traceback
    return handler

async def async_dict(request):
    return {}

RESPONSE = Response(200)
router = Router()
app = VuraVovlication(False, router)
app.exceptions_handlers[KeyError] = on_key_error
app.logger.disabled = True
request = Request("GET", b"/r/1?q=2", [(b"host", b"h")])
HANDLERS = [sync_ok, lambda r: None, async_ok, async_dict, raises(KeyError, "k"),
            raises(ValueError, "v"), raises(NotFound), raises(UnprocessableEntity, "u", ["a"])]
loop = asyncio.new_event_loop()
"""

WORK = """
router.match = None
app.handle(request)
for handler in HANDLERS:
    router.match = RouteMatch(Route(handler), {"id": "1"})
    result = app.handle(request)
    if not isinstance(result, Response):
        loop.run_until_complete(result)
aw = app._handle_coro(request, async_ok(request))
aw.send(None)
aw.close()
"""


def test_keel_does_not_leak():
    rounds = 2000
    # Allocator and cache noise stays in the hundreds; a leak of one block per round keeps
    # at least `rounds`.
    assert blocks_kept(SETUP, WORK, rounds=rounds) < rounds // 4
