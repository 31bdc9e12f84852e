"""bench_http.sh: the limit, an RSGI callable that answers every request with one
`response_bytes` call."""

_HEADERS = [("content-type", "text/plain; charset=utf-8")]


async def app(scope, protocol):
    protocol.response_bytes(200, _HEADERS, b"hello")
