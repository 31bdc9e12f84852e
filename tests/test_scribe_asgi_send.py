"""Writing a Response to an ASGI server: the events, the body's slicing and streaming, the
checks every header passes, and the chunked-framing helpers."""

import pytest
from asgi_fakes import Channel, run
from tidewell.contents import Content, JSONContent, StreamedContent, TextContent
from tidewell.cookies import Cookie, write_cookie_for_response
from tidewell.messages import Response
from tidewell.scribe import (
    MAX_RESPONSE_CHUNK_SIZE,
    get_chunks,
    send_asgi_response,
    write_chunks,
    write_response_cookie,
)

N = MAX_RESPONSE_CHUNK_SIZE


def parts(*chunks):
    async def provider():
        for chunk in chunks:
            yield chunk

    return provider


def sent(response):
    channel = Channel()
    run(send_asgi_response(response, channel.send))
    return channel


def body_events(channel):
    return [(e["body"], e.get("more_body", "absent")) for e in channel.sent[1:]]


@pytest.mark.parametrize(
    ("status", "headers"),
    [
        (200, [(b"content-length", b"0")]),
        (404, [(b"content-length", b"0")]),
        # No body and no length: a 304's length would describe the client's copy.
        (204, []),
        (304, []),
        (103, []),
    ],
)
def test_a_response_without_content(status, headers):
    channel = sent(Response(status))
    assert channel.sent == [
        {"type": "http.response.start", "status": status, "headers": headers},
        {"type": "http.response.body", "body": b""},
    ]


@pytest.mark.parametrize(
    ("size", "expected"),
    [
        (5, [(b"x" * 5, False)]),
        (N, [(b"x" * N, False)]),
        (N + 1, [(b"x" * N, True), (b"x", True), (b"", False)]),
        (2 * N, [(b"x" * N, True), (b"x" * N, True), (b"", False)]),
    ],
)
def test_a_body_is_sent_whole_up_to_the_chunk_size_then_in_slices(size, expected):
    channel = sent(Response(200, content=Content(b"text/plain", b"x" * size)))
    assert body_events(channel) == expected
    assert (b"content-length", str(size).encode()) in channel.start["headers"]


@pytest.mark.parametrize(
    ("chunks", "length", "expected"),
    [
        ((b"ab", b"cd"), -1, [(b"ab", True), (b"cd", True), (b"", False)]),
        # The content's own empty part ends it: one end, not two.
        ((b"ab", b""), -1, [(b"ab", True), (b"", False)]),
        # An empty or None part in the middle would end the response early: skipped.
        ((b"ab", b"", None, b"cd"), -1, [(b"ab", True), (b"cd", True), (b"", False)]),
        ((), -1, [(b"", False)]),
        # A declared length does not make a streamed content one event.
        ((b"ab", b"cd"), 4, [(b"ab", True), (b"cd", True), (b"", False)]),
        ((bytearray(b"ab"), memoryview(b"cd")), -1, [(b"ab", True), (b"cd", True), (b"", False)]),
    ],
)
def test_streamed_content_is_relayed_part_by_part(chunks, length, expected):
    channel = sent(Response(200, content=StreamedContent(b"text/plain", parts(*chunks), length)))
    assert body_events(channel) == expected
    assert all(type(e["body"]) is bytes for e in channel.sent[1:])
    headers = channel.start["headers"]
    if length < 0:
        assert (b"transfer-encoding", b"chunked") in headers
        assert not any(name == b"content-length" for name, _ in headers)


def test_a_part_that_is_not_bytes_fails_after_the_earlier_parts():
    channel = Channel()
    response = Response(200, content=StreamedContent(b"text/plain", parts(b"ok", "text")))
    with pytest.raises(TypeError, match="Expected bytes, got str"):
        run(send_asgi_response(response, channel.send))
    assert body_events(channel) == [(b"ok", True)]


def test_the_start_event_carries_the_status_and_every_header():
    response = Response(201, [(b"x-a", b"1")], JSONContent({"a": 1}))
    response.set_cookie(Cookie("s", "v"))
    headers = sent(response).start["headers"]
    assert headers[0] == (b"x-a", b"1")
    assert (b"content-type", b"application/json") in headers
    assert any(name == b"set-cookie" and value.startswith(b"s=v") for name, value in headers)


def test_text_names_and_values_are_sent_as_bytes():
    response = Response(200, [("X-Text", "caf\u00e9"), [b"x-list", b"1"]], TextContent("hi"))
    headers = sent(response).start["headers"]
    assert headers[:2] == [(b"X-Text", b"caf\xe9"), (b"x-list", b"1")]
    assert all(type(n) is bytes and type(v) is bytes for n, v in headers)


def test_send_failing_propagates():
    channel = Channel(fail_at=1)
    with pytest.raises(OSError, match="went away"):
        run(send_asgi_response(Response(200, content=TextContent("hi")), channel.send))
    assert len(channel.sent) == 1


def test_get_chunks():
    data = bytes(range(256)) * (2 * N // 256)
    assert list(get_chunks(data)) == [data[:N], data[N:], b""]
    assert list(get_chunks(b"")) == [b""]
    with pytest.raises(TypeError, match="has no len"):
        list(get_chunks(None))


def test_write_chunks_frames_every_part_then_closes():
    async def collect():
        content = StreamedContent(b"text/plain", parts(b"a" * 10, b"b" * 300))
        return [frame async for frame in write_chunks(content)]

    assert run(collect()) == [
        b"a\r\n" + b"a" * 10 + b"\r\n",
        b"12c\r\n" + b"b" * 300 + b"\r\n",
        b"0\r\n\r\n",
    ]


def test_write_response_cookie_is_the_cookie_modules_serialisation():
    cookie = Cookie("session", "abc", path="/", http_only=True)
    assert write_response_cookie(cookie) == write_cookie_for_response(cookie)
