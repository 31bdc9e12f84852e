"""The entity headers an ASGI response gets from its content."""

import pytest
from tidewell.contents import Content, JSONContent, StreamedContent, TextContent
from tidewell.headers import STATIC_JSON_HEADERS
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


@pytest.mark.parametrize(
    ("own", "added"),
    [
        ([(b"Content-Type", b"text/x")], [(b"content-length", b"2")]),
        ([(b"CONTENT-LENGTH", b"2")], [(b"content-type", b"text/plain; charset=utf-8")]),
        ([(b"transfer-encoding", b"chunked")], [(b"content-type", b"text/plain; charset=utf-8")]),
        ([(b"content-type", b"text/x"), (b"content-length", b"2")], []),
    ],
)
def test_a_header_the_response_carries_is_kept_not_added_again(own, added):
    response = Response(200, list(own), TextContent("hi"))
    set_headers_for_response_content(response)
    assert response.headers.values == [*own, *added]


def test_a_bodiless_response_that_declares_its_length_gets_no_second_one():
    response = Response(204, [(b"Content-Length", b"0")])
    set_headers_for_response_content(response)
    assert response.headers.values == [(b"Content-Length", b"0")]


@pytest.mark.parametrize("shared", [STATIC_JSON_HEADERS, [(b"x-kept", b"by the caller")]])
def test_a_shared_header_list_is_never_changed(shared):
    before = list(shared)
    response = Response(200, shared, JSONContent({"a": 1}))
    set_headers_for_response_content(response)
    assert shared == before
    assert response.headers.values == [*before, *response.headers.values[len(before) :]]
    assert response.get_headers(b"content-length") == [b"7"]


def test_max_chunk_size():
    assert MAX_RESPONSE_CHUNK_SIZE == 61440


def test_message_must_be_a_response():
    with pytest.raises(TypeError, match="Argument 'message' has incorrect type"):
        set_headers_for_response_content(None)
