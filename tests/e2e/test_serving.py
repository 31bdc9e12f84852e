"""The example application under each real server (granian RSGI, granian ASGI, uvicorn),
driven by httpx."""

import asyncio
import json
import socket
import time
from urllib.parse import urlsplit

import pytest
from conftest import assert_no_traceback_since, log_mark

httpx = pytest.importorskip("httpx")


@pytest.mark.parametrize(
    ("path", "status", "content_type", "body"),
    [
        ("/", 200, "text/plain; charset=utf-8", b"Hello, World!"),
        ("/json", 200, "application/json", b'{"message":"Hello, World!"}'),
        ("/users/42", 200, "application/json", b'{"id":42,"name":"user 42"}'),
        ("/slow", 200, "text/plain; charset=utf-8", b"Sorry to keep you waiting."),
        ("/teapot", 418, "text/plain; charset=utf-8", b"I'm a teapot: short and stout"),
        ("/users/forty-two", 404, None, b""),
        ("/missing", 404, None, b""),
        ("/_text", 200, "text/x-custom", b"own type"),
    ],
)
def test_routes(client, path, status, content_type, body):
    response = client.get(path)
    assert response.status_code == status
    assert response.headers.get("content-type") == content_type
    assert len(response.headers.get_list("content-type")) == (content_type is not None)
    assert response.content == body


def test_head_and_options(client):
    head = client.head("/json")
    assert head.status_code == 200
    assert head.headers["content-type"] == "application/json"
    assert head.content == b""
    options = client.options("/")
    assert options.status_code == 204
    assert options.headers["allow"] == "GET, HEAD, OPTIONS"
    options = client.options("/json")  # no OPTIONS route of its own
    assert (options.status_code, options.headers["allow"]) == (204, "GET, HEAD")


def test_streamed_response_arrives_chunk_by_chunk(client):
    with client.stream("GET", "/_gated") as response:
        assert response.status_code == 200
        assert "content-length" not in response.headers
        parts = response.iter_raw()
        # The first part is here while the server still waits for the gate to open.
        assert next(parts) == b"before the gate\n"
        assert client.post("/_open").status_code == 204
        assert b"".join(parts) == b"after the gate\n"


def test_example_stream_and_events(client):
    with client.stream("GET", "/stream") as response:
        assert response.headers["content-type"] == "text/plain; charset=utf-8"
        assert b"".join(response.iter_bytes()) == b"".join(f"line {i}\n".encode() for i in range(5))
    response = client.get("/events")
    assert response.headers["content-type"] == "text/event-stream"
    assert response.headers["cache-control"] == "no-cache"
    assert response.text == "".join(f"id: {i}\nevent: tick\ndata: tick {i}\n\n" for i in range(3))


def test_a_client_that_leaves_a_stream_ends_it_quietly(client, server):
    assert client.post("/_prewarm").status_code == 204
    before = pool_sizes(client)["requests"]
    mark = log_mark(server)
    parts = urlsplit(server.url)
    with socket.create_connection((parts.hostname, parts.port), timeout=5) as s:
        s.sendall(b"GET /_gated HTTP/1.1\r\nhost: x\r\n\r\n")
        answer = b""
        while b"before the gate" not in answer:
            answer += s.recv(4096) or pytest.fail(f"the stream ended early: {answer!r}")
    # The client has gone; the handler's next part finds it so.
    assert client.post("/_open").status_code == 204
    deadline = time.monotonic() + 5
    while pool_sizes(client)["requests"] != before and time.monotonic() < deadline:
        time.sleep(0.05)
    assert pool_sizes(client)["requests"] == before
    assert_no_traceback_since(server, mark)


def pool_sizes(client):
    return client.get("/_pools").json()


async def _load(url, count):
    async def one(client, i):
        kind = i % 4
        if kind == 0:
            response = await client.get("/")
            return response.status_code == 200 and response.content == b"Hello, World!"
        if kind == 1:
            response = await client.get(f"/users/{i}")
            return response.status_code == 200 and json.loads(response.content)["id"] == i
        if kind == 2:
            response = await client.get("/slow")
            return response.status_code == 200 and response.content.startswith(b"Sorry")
        response = await client.get("/stream")
        return response.status_code == 200 and response.content.count(b"\n") == 5

    limits = httpx.Limits(max_connections=count, max_keepalive_connections=count)
    async with httpx.AsyncClient(base_url=url, timeout=30.0, limits=limits) as client:
        return await asyncio.gather(*(one(client, i) for i in range(count)))


def test_concurrent_load_and_failures_leave_every_request_in_its_pool(client, server_url):
    assert client.post("/_prewarm").status_code == 204
    before = pool_sizes(client)
    assert before["requests"] >= 150

    results = asyncio.run(asyncio.wait_for(_load(server_url, 100), 60))
    assert results == [True] * 100

    assert client.get("/_fail/raise").status_code == 500
    assert client.get("/_fail/async").status_code == 500
    assert client.get("/_fail/type").status_code == 500
    # The status has gone out when the source fails: the body ends early (the server closes
    # the stream as if it were complete, or the connection breaks).
    try:
        with client.stream("GET", "/_fail/stream") as response:
            assert b"".join(response.iter_raw()) == b"a first part\n"
    except httpx.HTTPError:
        pass
    assert client.post("/", content=b"a body nobody reads").status_code == 405

    after = pool_sizes(client)
    assert after["requests"] == before["requests"]
    assert 0 < after["responses"] <= 512
    # ... and the server keeps serving.
    assert client.get("/").content == b"Hello, World!"


@pytest.mark.parametrize(
    ("path", "named"),
    [
        ("/_fail/raise", "RuntimeError: unhandled on purpose"),
        ("/_fail/async", "RuntimeError: unhandled on purpose, later"),
        ("/_fail/type", "Cannot convert dict to tidewell.messages.Response"),
        ("/_bad/status", "between 100 and 999, got 0"),
        ("/_bad/allocated", "between 100 and 999, got 0"),
        ("/_bad/header", "b'x-injected'"),
    ],
)
def test_a_failing_handler_is_a_500_its_log_names_and_the_server_goes_on(
    client, server, path, named
):
    # Each is answered by the application's exception chain, never by the server.
    response = client.get(path)
    assert (response.status_code, response.content) == (500, b"Internal Server Error")
    assert "x-injected" not in response.headers and "set-cookie" not in response.headers
    assert client.get("/").content == b"Hello, World!"
    deadline = time.monotonic() + 5
    while named not in server.output() and time.monotonic() < deadline:
        time.sleep(0.05)
    assert named in server.output()


def test_a_kept_request_and_response_keep_their_own_exchange(client):
    for who in ("first", "second"):
        response = client.get(
            f"/_keep?who={who}", headers={"x-client": who, "cookie": f"session={who}"}
        )
        assert response.text == who
    assert client.get("/_kept").json() == [
        {"client": who, "cookies": {"session": who}, "path": f"/_keep?who={who}", "body": who}
        for who in ("first", "second")
    ]
