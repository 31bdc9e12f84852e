"""Writing a Response to an RSGI protocol: header lists, the protocol call per kind of
content, files, streams."""

import pytest
import tidewell.scribe as scribe
from rsgi_fakes import LimitedProtocol, Protocol, run
from tidewell.contents import Content, HTMLContent, JSONContent, StreamedContent, TextContent
from tidewell.messages import Response
from tidewell.scribe import send_rsgi_response, send_rsgi_response_sync


def send(response, protocol=None):
    protocol = protocol or Protocol()
    assert send_rsgi_response_sync(response, protocol) is None
    return protocol.call


class BodyContent(Content):
    """A content whose body is whatever the test sets."""

    def __init__(self, body, content_type=b"text/plain"):
        super().__init__(content_type, b"")
        self.body = body


class FileContent(Content):
    def __init__(self, path, file_range=None):
        super().__init__(b"application/octet-stream", b"in memory")
        self.file_path = path
        if file_range is not None:
            self.file_range = file_range


def streamed(*chunks, content_type=b"text/plain"):
    async def provider():
        for chunk in chunks:
            yield chunk

    return StreamedContent(content_type, provider)


@pytest.mark.parametrize(
    ("content_type", "prebuilt"),
    [
        (b"application/json", "_PREBUILT_JSON_HEADERS"),
        (b"text/plain; charset=utf-8", "_PREBUILT_TEXT_PLAIN_UTF8_HEADERS"),
        (b"text/plain", "_PREBUILT_TEXT_PLAIN_HEADERS"),
        (b"text/html; charset=utf-8", "_PREBUILT_TEXT_HTML_UTF8_HEADERS"),
        (b"text/html", "_PREBUILT_TEXT_HTML_HEADERS"),
    ],
)
def test_known_content_type_reuses_its_prebuilt_list(content_type, prebuilt):
    shared = getattr(scribe, prebuilt)
    assert shared == [("content-type", content_type.decode())]
    for _ in range(2):
        call = send(Response(200, content=Content(content_type, b"body")))
        assert call == ("response_bytes", 200, shared, b"body")
        assert call[2] is shared
    assert scribe._STATIC_HEADERS_BY_CT_BYTES[content_type] is shared


def test_native_contents_and_other_types():
    assert send(Response(201, content=JSONContent({"a": 1})))[2] is scribe._PREBUILT_JSON_HEADERS
    assert send(Response(200, content=TextContent("t")))[2] is (
        scribe._PREBUILT_TEXT_PLAIN_UTF8_HEADERS
    )
    assert send(Response(200, content=HTMLContent("<p>")))[2] is (
        scribe._PREBUILT_TEXT_HTML_UTF8_HEADERS
    )
    assert send(Response(200, content=Content(b"image/png", b"\x89PNG"))) == (
        "response_bytes",
        200,
        [("content-type", "image/png")],
        b"\x89PNG",
    )
    assert send(Response(200, content=Content(None, b"x")))[2] is scribe._EMPTY_HEADERS


def test_no_content_is_an_empty_response_with_the_own_headers():
    assert send(Response(204)) == ("response_empty", 204, [])
    assert send(Response(204))[2] is scribe._EMPTY_HEADERS
    raw = [(b"content-type", b"text/plain"), (b"x-a", b"1")]
    assert send(Response(304, raw)) == (
        "response_empty",
        304,
        [("content-type", "text/plain"), ("x-a", "1")],
    )


@pytest.mark.parametrize("name", [b"content-type", b"Content-Type", "CONTENT-TYPE", "content-type"])
def test_own_content_type_in_any_case_is_not_doubled(name):
    response = Response(200, [(name, b"text/x-\xe9")], HTMLContent("<p>"))
    headers = send(response)[2]
    text_name = name if isinstance(name, str) else name.decode()
    assert headers == [(text_name, "text/x-\xe9")]


def test_raw_headers_are_converted_and_the_content_type_appended():
    raw = [
        (b"set-cookie", b"a=1"),
        (b"X-Custom", b"caf\xe9"),
        ("x-text", "already text"),
        (b"cache-control", b"no-cache"),
        (b"connection", b"keep-alive"),
        (7, 8),
    ]
    headers = send(Response(200, raw, Content(b"text/plain", b"hi")))[2]
    assert headers == [
        ("set-cookie", "a=1"),
        ("X-Custom", "caf\xe9"),
        ("x-text", "already text"),
        ("cache-control", "no-cache"),
        ("connection", "keep-alive"),
        ("7", "8"),
        ("content-type", "text/plain"),
    ]
    names = scribe._KNOWN_OUTBOUND_HEADER_NAME_STR
    values = scribe._KNOWN_OUTBOUND_HEADER_VAL_STR
    assert len(names) == 25 and len(values) == 9
    # Known names and values are the tables' own objects, not new strings.
    assert headers[0][0] is names[b"set-cookie"]
    assert headers[4][1] is values[b"keep-alive"]
    assert headers[-1][1] is scribe._CT_STR_CACHE[b"text/plain"]


@pytest.mark.parametrize(
    ("body", "expected"),
    [
        (b"bytes", ("response_bytes", b"bytes")),
        ("text", ("response_str", "text")),
        (bytearray(b"array"), ("response_bytes", bytearray(b"array"))),
        (memoryview(b"view"), ("response_bytes", memoryview(b"view"))),
        (12345, ("response_str", "12345")),
        (None, ("response_empty",)),
    ],
)
def test_body_kind_picks_the_protocol_call(body, expected):
    call = send(Response(200, content=BodyContent(body)))
    assert (call[0], *call[3:]) == expected
    assert call[1:3] == (200, scribe._PREBUILT_TEXT_PLAIN_HEADERS)


def test_files_and_ranges():
    # The content's length (9 here) is declared: without it granian sends a file chunked.
    assert send(Response(200, content=FileContent("/srv/a.bin", (0, 9)))) == (
        "response_file_range",
        200,
        [("content-type", "application/octet-stream"), ("content-length", "9")],
        "/srv/a.bin",
        0,
        9,
    )
    # A range sent as the whole file, for want of response_file_range: no length of the
    # range's.
    only_file = LimitedProtocol(("response_file_range",))
    call = send(Response(200, content=FileContent("/srv/a.bin", (0, 9))), only_file)
    assert (call[0], call[2]) == ("response_file", [("content-type", "application/octet-stream")])
    call = send(Response(200, content=FileContent("/srv/b.bin")))
    assert (call[0], call[3]) == ("response_file", "/srv/b.bin")
    assert call[2][-1] == ("content-length", "9")
    # A length the response declares itself is kept, in any letter case.
    own = Response(200, [(b"Content-Length", b"9")], FileContent("/srv/b.bin"))
    assert [name for name, _ in send(own)[2]] == ["Content-Length", "content-type"]
    # Without response_file the content's body is sent instead.
    no_files = LimitedProtocol(("response_file", "response_file_range"))
    call = send(Response(200, content=FileContent("/srv/a.bin", (0, 1))), no_files)
    assert call == ("response_bytes", 200, call[2], b"in memory")


@pytest.mark.parametrize("awaitable_stream", [False, True])
def test_streamed_content(awaitable_stream):
    protocol = Protocol(awaitable_stream=awaitable_stream)
    content = streamed(b"", b"one", "two", 3, 0, None, bytearray(b"four"), "")
    pending = send_rsgi_response_sync(Response(200, [(b"x-a", b"1")], content), protocol)
    assert pending is not None and protocol.calls == []
    assert run(pending) is None
    assert protocol.call == (
        "response_stream",
        200,
        [("x-a", "1"), ("content-type", "text/plain")],
    )
    assert protocol.transport.sent == [
        ("bytes", b"one"),
        ("str", "two"),
        ("str", "3"),
        ("bytes", bytearray(b"four")),
    ]


def test_send_rsgi_response_awaits_what_must_wait():
    protocol = Protocol()
    assert run(send_rsgi_response(Response(200, content=streamed(b"a", b"b")), protocol)) is None
    assert protocol.transport.sent == [("bytes", b"a"), ("bytes", b"b")]
    protocol = Protocol()
    assert run(send_rsgi_response(Response(200, content=TextContent("x")), protocol)) is None
    assert protocol.call[0] == "response_bytes"


def test_errors_propagate():
    class Broken(Protocol):
        def response_bytes(self, status, headers, body):
            raise RuntimeError("closed")

    with pytest.raises(RuntimeError, match="closed"):
        send_rsgi_response_sync(Response(200, content=TextContent("x")), Broken())

    async def failing():
        yield b"first"
        raise ValueError("the source failed")

    protocol = Protocol()
    pending = send_rsgi_response_sync(
        Response(200, content=StreamedContent(b"t", failing)), protocol
    )
    with pytest.raises(ValueError, match="the source failed"):
        run(pending)
    assert protocol.transport.sent == [("bytes", b"first")]


@pytest.mark.parametrize("bad", [None, "response", Content(b"t", b"x")])
def test_response_must_be_a_response(bad):
    with pytest.raises(TypeError, match="Argument 'response' has incorrect type"):
        send_rsgi_response_sync(bad, Protocol())
