"""The entity headers an ASGI response gets from its content."""

import pytest
from tidewell.contents import Content, JSONContent, StreamedContent, TextContent
from tidewell.messages import Response
from tidewell.scribe import MAX_RESPONSE_CHUNK_SIZE, set_headers_for_response_content


async def _nothing():
    if False:
        yield b""


@pytest.mark.parametrize(
    ("content", "added"),
    [
        (None, [(b"content-length", b"0")]),
        (
            JSONContent([1]),
            [(b"content-type", b"application/json"), (b"content-length", b"3")],
        ),
        (
            Content(None, b"abc"),
            [(b"content-type", b"application/octet-stream"), (b"content-length", b"3")],
        ),
        (
            Content(b"", b""),
            [(b"content-type", b"application/octet-stream"), (b"content-length", b"0")],
        ),
        (
            StreamedContent(b"text/event-stream", _nothing),
            [(b"content-type", b"text/event-stream"), (b"transfer-encoding", b"chunked")],
        ),
    ],
)
def test_entity_headers(content, added):
    response = Response(200, [(b"x-a", b"1")], content)
    assert set_headers_for_response_content(response) is None
    assert response.headers.values == [(b"x-a", b"1"), *added]


def test_headers_are_appended_even_when_present():
    response = Response(200, [(b"content-type", b"text/plain")], TextContent("hi"))
    set_headers_for_response_content(response)
    assert response.get_headers(b"content-type") == [b"text/plain", b"text/plain; charset=utf-8"]
    assert response.get_headers(b"content-length") == [b"2"]


def test_max_chunk_size():
    assert MAX_RESPONSE_CHUNK_SIZE == 61440


def test_message_must_be_a_response():
    with pytest.raises(TypeError, match="Argument 'message' has incorrect type"):
        set_headers_for_response_content(None)
