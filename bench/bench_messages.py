"""Messages: the per-request cost of a pooled Request and of a text Response, against
Starlette's Request and Response on the same request.

The request: GET /items?page=2&sort=name&q=hello with the 12 headers of a browser.
- tidewell gets it as an RSGI server hands it over: a scope object whose `headers.items()`
  gives (str, str) pairs; the request reads its headers from there on first use.
- Starlette gets the ASGI scope dict of the same request (bytes pairs, bytes query).

Rows of the request table (each line one operation per loop):
- cycle: take a request, read the cookie header, read the `sort` query parameter, give
  the request back. tidewell: acquire_request + get_first_header + get_query_param +
  release_request. Starlette: Request(scope) + headers.get + query_params.get.
- header: acquire_request + get_first_header + release_request (Starlette: Request(scope)
  + headers.get).
- incoming: Request.incoming with a bytes method + release_request.
- query: get_query_param on a request already made (Starlette: query_params.get on a
  request whose query_params were already parsed once, its own cache).
- limit: the same two reads as dict lookups on prebuilt dicts, the least the interpreter
  can do for them.

Rows of the response table:
- tidewell: Response(200, content=TextContent(text)) + release_response.
- Starlette: Response(text, media_type="text/plain").
- limit: TextContent(text) alone (the body every contender must build).

Each figure is the median of several passes in ns per operation; the rows of one
operation are timed in interleaved rounds (bench/interleaved.py), and a ratio (the row's
time over tidewell's) is the median of the ratios within each round, so load on the
shared machine hits both sides alike.
"""

from __future__ import annotations

import sys
from importlib.metadata import version

from interleaved import Run, measure
from tidewell.contents import TextContent
from tidewell.messages import Request, Response, acquire_request, release_request, release_response

try:
    from starlette.requests import Request as StarletteRequest
    from starlette.responses import Response as StarletteResponse
except ImportError:  # a bench extra; the table says when it is missing
    StarletteRequest = StarletteResponse = None

ROUNDS = 15
PASS_SECONDS = 0.02
CYCLE_TARGET = 10.0
RESPONSE_TARGET = 5.0

PATH = "/items"
QUERY = "page=2&sort=name&q=hello"
HEADERS = [
    ("host", "shop.example.com"),
    ("user-agent", "Mozilla/5.0 (X11; Linux x86_64; rv:128.0) Gecko/20100101 Firefox/128.0"),
    ("accept", "text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8"),
    ("accept-language", "en-GB,en;q=0.5"),
    ("accept-encoding", "gzip, deflate, br, zstd"),
    ("connection", "keep-alive"),
    ("cookie", "session=7f3a9c; theme=dark"),
    ("referer", "https://shop.example.com/"),
    ("upgrade-insecure-requests", "1"),
    ("sec-fetch-dest", "document"),
    ("sec-fetch-mode", "navigate"),
    ("cache-control", "max-age=0"),
]
TEXT = "Hello, world!"


class RSGIHeaders:
    """The headers of an RSGI scope: a mapping-like object with items()."""

    def __init__(self, pairs):
        self._pairs = pairs

    def items(self):
        return self._pairs


class RSGIScope:
    proto = "http"
    http_version = "1.1"
    method = "GET"
    scheme = "http"
    path = PATH
    query_string = QUERY
    client = "127.0.0.1:50000"
    server = "127.0.0.1:8000"
    authority = None

    def __init__(self):
        self.headers = RSGIHeaders(list(HEADERS))


ASGI_SCOPE = {
    "type": "http",
    "asgi": {"version": "3.0"},
    "http_version": "1.1",
    "method": "GET",
    "scheme": "http",
    "path": PATH,
    "raw_path": PATH.encode(),
    "query_string": QUERY.encode(),
    "root_path": "",
    "headers": [(k.encode(), v.encode()) for k, v in HEADERS],
    "client": ("127.0.0.1", 50000),
    "server": ("127.0.0.1", 8000),
}


def check_agreement(scope: RSGIScope) -> None:
    req = acquire_request("GET", PATH, QUERY, None, scope)
    ours = (req.get_first_header(b"cookie"), req.get_query_param("sort"))
    release_request(req)
    assert ours == (b"session=7f3a9c; theme=dark", "name"), ours
    if StarletteRequest is not None:
        theirs = StarletteRequest(dict(ASGI_SCOPE))
        assert (theirs.headers.get("cookie"), theirs.query_params.get("sort")) == (
            ours[0].decode(),
            ours[1],
        )
    resp = Response(200, content=TextContent(TEXT))
    assert resp.content.body == TEXT.encode()
    release_response(resp)


def request_groups(scope: RSGIScope) -> dict[str, dict[str, Run]]:
    """Rows by operation, tidewell's first: each group is timed in interleaved rounds."""

    def cycle(loops: int) -> None:
        for _ in range(loops):
            req = acquire_request("GET", PATH, QUERY, None, scope)
            req.get_first_header(b"cookie")
            req.get_query_param("sort")
            release_request(req)

    def header(loops: int) -> None:
        for _ in range(loops):
            req = acquire_request("GET", PATH, QUERY, None, scope)
            req.get_first_header(b"cookie")
            release_request(req)

    def incoming(loops: int) -> None:
        for _ in range(loops):
            release_request(Request.incoming(b"GET", PATH, QUERY, None, scope))

    made = acquire_request("GET", PATH, QUERY, None, scope)

    def query(loops: int) -> None:
        for _ in range(loops):
            made.get_query_param("sort")

    headers_dict = {k.encode(): v.encode() for k, v in HEADERS}
    query_dict = {"page": "2", "sort": "name", "q": "hello"}

    def limit(loops: int) -> None:
        for _ in range(loops):
            headers_dict.get(b"cookie")
            query_dict.get("sort")

    groups = {
        "cycle": {"tidewell cycle": cycle},
        "header": {"tidewell header": header},
        "query": {"tidewell query": query},
        "incoming": {"tidewell incoming": incoming},
    }
    if StarletteRequest is not None:
        asgi = ASGI_SCOPE

        def s_cycle(loops: int) -> None:
            for _ in range(loops):
                req = StarletteRequest(asgi)
                req.headers.get("cookie")
                req.query_params.get("sort")

        def s_header(loops: int) -> None:
            for _ in range(loops):
                StarletteRequest(asgi).headers.get("cookie")

        parsed = StarletteRequest(asgi)
        parsed.query_params.get("sort")

        def s_query(loops: int) -> None:
            for _ in range(loops):
                parsed.query_params.get("sort")

        groups["cycle"]["starlette cycle"] = s_cycle
        groups["header"]["starlette header"] = s_header
        groups["query"]["starlette query"] = s_query
    groups["cycle"]["limit: two dict.get"] = limit
    return groups


def response_rows() -> dict[str, Run]:
    def ours(loops: int) -> None:
        for _ in range(loops):
            release_response(Response(200, content=TextContent(TEXT)))

    rows = {"tidewell Response + release": ours}
    if StarletteResponse is not None:

        def theirs(loops: int) -> None:
            for _ in range(loops):
                StarletteResponse(TEXT, media_type="text/plain")

        rows["starlette Response"] = theirs

    def limit(loops: int) -> None:
        for _ in range(loops):
            TextContent(TEXT)

    rows["limit: TextContent alone"] = limit
    return rows


def print_table(title: str, medians: dict[str, float], ratios: dict[str, float]) -> None:
    print(f"\n{title}")
    print(f"  {'row':<30} {'ns/op':>9} {'x':>7}")
    for name, ns in medians.items():
        print(f"  {name:<30} {ns:9.1f} {ratios[name]:7.2f}")


def verdict(label: str, ratio: float | None, target: float) -> None:
    if ratio is None:
        print(f"target: {label} >= {target:.0f}x: starlette not installed (tools/setup.sh --bench)")
        return
    met = "met" if ratio >= target else "MISSED"
    print(f"target: {label} >= {target:.0f}x cheaper than Starlette: {ratio:.2f}x, {met}")


def main() -> int:
    scope = RSGIScope()
    check_agreement(scope)
    print(f"Python {sys.version.split()[0]}; ns per operation, median of {ROUNDS} rounds;")
    print("x = the row's time over the tidewell row of its kind (higher: tidewell faster)")
    if StarletteRequest is None:
        print("starlette: not installed (tools/setup.sh --bench)")
    else:
        print(f"starlette {version('starlette')}")

    medians: dict[str, float] = {}
    ratios: dict[str, float] = {}
    for rows in request_groups(scope).values():
        m, r = measure(rows, 1, ROUNDS, PASS_SECONDS)
        medians |= m
        ratios |= r
    print_table("request: GET /items?page=2&sort=name&q=hello, 12 headers", medians, ratios)

    rmedians, rratios = measure(response_rows(), 1, ROUNDS, PASS_SECONDS)
    print_table(f"response: a text body of {len(TEXT)} characters", rmedians, rratios)

    print()
    verdict("the pooled request cycle", ratios.get("starlette cycle"), CYCLE_TARGET)
    verdict("a text Response", rratios.get("starlette Response"), RESPONSE_TARGET)
    return 0


if __name__ == "__main__":
    sys.exit(main())
