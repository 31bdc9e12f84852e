import asyncio
import gc
import io
import tempfile
from urllib.parse import parse_qsl

import msgspec
import pytest
from hypothesis import given, settings
from hypothesis import strategies as st
from leakcheck import blocks_kept
from tidewell import contents
from tidewell.contents import (
    ASGIContent,
    Content,
    FileBuffer,
    FormContent,
    FormPart,
    HTMLContent,
    JSONContent,
    MultiPartFormData,
    RSGIContent,
    ServerSentEvent,
    StreamedContent,
    StreamedFormPart,
    TextContent,
    TextServerSentEvent,
    parse_www_form_urlencoded,
    simplify_multipart_data,
)
from tidewell.exceptions import (
    BadRequest,
    ContentTooLarge,
    InvalidOperation,
    MessageAborted,
)
from tidewell.multipart import parse_multipart_async
from tidewell.settings.json import json_settings


def run(coro):
    return asyncio.run(coro)


async def collect(aiterable):
    return [chunk async for chunk in aiterable]


@pytest.fixture
def custom_json():
    yield json_settings
    json_settings.reset()


# --- native bodies -------------------------------------------------------------------


@pytest.mark.parametrize(
    ("make", "cls", "type_", "body"),
    [
        (lambda: Content(b"image/png", b"\x89PNG"), Content, b"image/png", b"\x89PNG"),
        (lambda: Content(None, b""), Content, None, b""),
        (
            lambda: Content(content_type=b"a/b", data=bytearray(b"xy")),
            Content,
            b"a/b",
            bytearray(b"xy"),
        ),
        (lambda: TextContent("héllo"), TextContent, b"text/plain; charset=utf-8", "héllo".encode()),
        (lambda: TextContent(text=""), TextContent, b"text/plain; charset=utf-8", b""),
        (
            lambda: HTMLContent("<p>ü</p>"),
            HTMLContent,
            b"text/html; charset=utf-8",
            "<p>ü</p>".encode(),
        ),
        (
            lambda: JSONContent({"a": [1, None]}),
            JSONContent,
            b"application/json",
            b'{"a":[1,null]}',
        ),
        (
            lambda: JSONContent([1], dumps=lambda o: "[ 1 ]"),
            JSONContent,
            b"application/json",
            b"[ 1 ]",
        ),
        (
            lambda: JSONContent("é", lambda o: b'"bytes"'),
            JSONContent,
            b"application/json",
            b'"bytes"',
        ),
    ],
)
def test_native_contents_hold_type_body_and_length(make, cls, type_, body):
    content = make()
    assert type(content) is cls and isinstance(content, Content)
    assert (content.type, content.body, content.length) == (type_, body, len(body))
    assert content  # present content is truthy, even with an empty body
    assert run(content.read()) == body
    expected_chunks = [body] if body else []
    assert run(collect(content.stream())) == expected_chunks
    assert run(collect(content.get_parts())) == expected_chunks
    content.dispose()  # nothing held for a request: the body stays
    assert content.body == body


def test_memoryview_body_counts_bytes():
    view = memoryview(b"abcdef").cast("B", (2, 3))
    assert Content(b"x", view).length == 6


@pytest.mark.parametrize(
    ("make", "error"),
    [
        (
            lambda: Content("text/plain", b""),
            "Argument 'content_type' has incorrect type (expected bytes, got str)",
        ),
        (
            lambda: Content(b"x", "text"),
            "Argument 'data' has incorrect type (expected bytes, got str)",
        ),
        (lambda: Content(b"x"), "Content() missing 1 required positional argument: 'data'"),
        (
            lambda: TextContent(b"bytes"),
            "Argument 'text' has incorrect type (expected str, got bytes)",
        ),
        (
            lambda: TextContent("a", "b"),
            "TextContent() takes 1 positional argument but 2 were given",
        ),
        (lambda: HTMLContent(text="x"), "HTMLContent() got an unexpected keyword argument 'text'"),
        (
            lambda: JSONContent(1, dumps=lambda o: 1),
            "Expected str or bytes from the JSON dumps function, got int",
        ),
    ],
)
def test_constructor_errors(make, error):
    with pytest.raises(TypeError) as info:
        make()
    assert str(info.value) == error


def test_unencodable_text_and_unserialisable_json_raise():
    with pytest.raises(UnicodeEncodeError):
        TextContent("\ud800")
    with pytest.raises(TypeError):
        JSONContent(object())


def test_fields_are_typed_and_cannot_be_deleted():
    content = TextContent("x")
    content.type = None
    content.length = -1
    content.body = None
    assert (content.type, content.length, content.body) == (None, -1, None)
    with pytest.raises(TypeError, match="Expected bytes, got str"):
        content.type = "text/plain"
    with pytest.raises(TypeError, match="Expected int, got str"):
        content.length = "1"
    with pytest.raises(OverflowError):
        content.length = 2**63
    for name in ("type", "body", "length"):
        with pytest.raises(AttributeError, match="cannot delete"):
            delattr(content, name)


def test_python_subclasses_construct_through_init():
    class Shouting(TextContent):
        def __init__(self, text):
            super().__init__(text.upper())

    class Custom(Content):
        def __init__(self):
            self.type = b"x/y"
            self.extra = "kept"

    shout = Shouting("hi")
    assert (shout.type, shout.body, shout.length) == (b"text/plain; charset=utf-8", b"HI", 2)
    custom = Custom()
    assert (custom.type, custom.body, custom.length, custom.extra) == (b"x/y", None, -1, "kept")
    assert run(custom.read()) is None and run(collect(custom.stream())) == []


def test_reference_cycles_through_a_body_or_event_data_are_collected():
    class Marker:
        pass

    for make in (lambda: Content(b"x", b""), lambda: ServerSentEvent(None)):
        owner = make()
        marker = Marker()
        marker.owner = owner
        if isinstance(owner, Content):
            owner.body = marker
        else:
            owner.data = marker
        assert gc.is_tracked(owner)
        del owner, marker
        gc.collect()
        assert not [o for o in gc.get_objects() if type(o) is Marker]
    assert not gc.is_tracked(TextContent("atoms only"))


def test_read_awaitable_results_that_are_tuples_or_exceptions():
    error = ValueError("x")
    for body in ((1, 2), error, None):
        content = Content(None, b"")
        content.body = body
        assert run(content.read()) is body


def test_json_content_and_events_follow_json_settings(custom_json):
    custom_json.use(dumps=lambda obj: '{"custom": true}')
    assert JSONContent([1]).body == b'{"custom": true}'
    assert ServerSentEvent([1]).write_data() == '{"custom": true}'
    custom_json.reset()
    assert JSONContent([1]).body == b"[1]"


# --- server-sent events --------------------------------------------------------------


def test_event_fields_and_defaults():
    event = ServerSentEvent({"a": 1})
    assert (event.data, event.event, event.id, event.retry, event.comment) == (
        {"a": 1},
        None,
        None,
        -1,
        None,
    )
    event = TextServerSentEvent("hi", "tick", "7", 3000, "note")
    assert (event.data, event.event, event.id, event.retry, event.comment) == (
        "hi",
        "tick",
        "7",
        3000,
        "note",
    )
    event = ServerSentEvent(data=None, comment="c", retry=0)
    assert (event.retry, event.comment) == (0, "c")


@pytest.mark.parametrize(
    ("make", "error"),
    [
        (
            lambda: ServerSentEvent(1, event=5),
            "Argument 'event' has incorrect type (expected str, got int)",
        ),
        (
            lambda: ServerSentEvent(1, retry="5"),
            "Argument 'retry' has incorrect type (expected int, got str)",
        ),
        (
            lambda: TextServerSentEvent(b"x"),
            "Argument 'data' has incorrect type (expected str, got bytes)",
        ),
        (
            lambda: ServerSentEvent(),
            "ServerSentEvent() missing 1 required positional argument: 'data'",
        ),
    ],
)
def test_event_constructor_errors(make, error):
    with pytest.raises(TypeError) as info:
        make()
    assert str(info.value) == error


@pytest.mark.parametrize(
    ("event", "written"),
    [
        (ServerSentEvent({"text": "a\nb"}), '{"text":"a\\nb"}'),  # JSON escapes its breaks
        (ServerSentEvent("plain"), '"plain"'),
        (TextServerSentEvent("one line"), "one line"),
        (TextServerSentEvent("a\nb"), "a\ndata: b"),
        (TextServerSentEvent("a\r\nb"), "a\ndata: b"),
        # An event-stream reader ends a line at a lone CR too.
        (TextServerSentEvent("a\rretry: 1"), "a\ndata: retry: 1"),
        (TextServerSentEvent("end\n"), "end\ndata: "),
        (TextServerSentEvent("ü\u2028\n€"), "ü\u2028\ndata: €"),
    ],
)
def test_write_data_keeps_the_data_inside_one_event(event, written):
    assert event.write_data() == written


def test_write_data_frames_pretty_printed_json(custom_json):
    custom_json.use(dumps=lambda obj: msgspec.json.format(msgspec.json.encode(obj), indent=1))
    assert ServerSentEvent([1]).write_data() == "[\ndata:  1\ndata: ]"


# --- the capsule, as the other compiled modules see it ---------------------------------


def test_capsule_tables_and_layouts():
    probe = pytest.importorskip("_contents_probe")
    assert probe.types() == (
        Content,
        TextContent,
        HTMLContent,
        JSONContent,
        ServerSentEvent,
        TextServerSentEvent,
    )
    assert probe.content_fields(JSONContent([1])) == (b"application/json", b"[1]", 3)
    assert probe.event_fields(TextServerSentEvent("d", "e", "i", 5, "c")) == ("d", "e", "i", 5, "c")
    assert probe.parse_form("a=1&a=2&b") == {"a": ["1", "2"], "b": ""}
    assert probe.write_data(TextServerSentEvent("x\ny")) == "x\ndata: y"


def test_capsule_entries_dispatch_to_python_redefinitions():
    probe = pytest.importorskip("_contents_probe")
    calls = []

    class Tracked(Content):
        def dispose(self):
            calls.append(self)

    class Plain(TextContent):
        pass

    class Upper(TextServerSentEvent):
        def write_data(self):
            return self.data.upper()

    class Inherits(TextServerSentEvent):
        pass

    tracked = Tracked(b"x", b"y")
    probe.dispose(tracked)
    probe.dispose(Plain("x"))
    assert calls == [tracked]
    assert probe.write_data(Upper("abc")) == "ABC"
    assert probe.write_data(Inherits("a\nb")) == "a\ndata: b"
    # The Python subclasses of tidewell.contents drop what they hold for the request.
    rsgi = RSGIContent(object())
    probe.dispose(rsgi)
    assert rsgi._protocol is None


# --- parse_www_form_urlencoded ------------------------------------------------------


@pytest.mark.parametrize(
    ("text", "expected"),
    [
        ("", {}),
        (None, {}),
        ("a=1", {"a": "1"}),
        ("a=1&a=2&a=3", {"a": ["1", "2", "3"]}),
        ("a=&b", {"a": "", "b": ""}),
        ("&&a=1&&", {"a": "1"}),
        ("=x", {"": "x"}),
        ("q=a+b%20c%2B", {"q": "a b c+"}),
        ("n%C3%A9=%E2%82%AC", {"né": "€"}),
        ("bad=%zz%4&half=%E2%82", {"bad": "%zz%4", "half": "\ufffd"}),
        ("k=v=w", {"k": "v=w"}),
        ("ü=é", {"ü": "é"}),
    ],
)
def test_parse_www_form_urlencoded(text, expected):
    assert parse_www_form_urlencoded(text) == expected


def reference_form(text):
    out = {}
    for name, value in parse_qsl(text, keep_blank_values=True):
        if name not in out:
            out[name] = value
        elif isinstance(out[name], list):
            out[name].append(value)
        else:
            out[name] = [out[name], value]
    return out


@settings(max_examples=300, deadline=None)
@given(
    st.text(alphabet=st.sampled_from("ab=&+%2CFé€\x00 \ud800"), max_size=40) | st.text(max_size=30)
)
def test_parse_www_form_urlencoded_agrees_with_the_standard_library(text):
    assert parse_www_form_urlencoded(text) == reference_form(text)


def test_parse_www_form_urlencoded_rejects_bytes():
    with pytest.raises(TypeError, match="expected str, got bytes"):
        parse_www_form_urlencoded(b"a=1")


# --- streamed and server-bound contents ------------------------------------------------


def test_streamed_content_calls_its_provider_afresh():
    calls = []

    async def provider():
        calls.append(1)
        yield b"ab"
        yield b"c"

    content = StreamedContent(b"text/plain", provider, 3)
    assert (content.type, content.body, content.length) == (b"text/plain", None, 3)
    assert run(collect(content.stream())) == [b"ab", b"c"]
    assert run(collect(content.get_parts())) == [b"ab", b"c"]
    assert run(content.read()) == b"abc"
    assert len(calls) == 3
    with pytest.raises(TypeError, match="data_provider must be a callable"):
        StreamedContent(b"x", [b"not callable"])


def asgi_channel(*messages):
    queue = list(messages)
    received = []

    async def receive():
        received.append(queue[0])
        return queue.pop(0)

    return receive, received


def test_asgi_content_streams_until_more_body_is_false():
    receive, _ = asgi_channel(
        {"type": "http.request", "body": b"a", "more_body": True},
        {"type": "http.request", "body": b"", "more_body": True},
        {"type": "http.request", "body": b"b"},
    )
    content = ASGIContent(receive)
    assert isinstance(content, StreamedContent) and content.length == -1
    assert run(collect(content.stream())) == [b"a", b"b"]
    with pytest.raises(InvalidOperation, match="already consumed by stream"):
        run(content.read())


def test_asgi_content_read_caches_and_stream_then_skips_the_channel():
    receive, received = asgi_channel(
        {"type": "http.request", "body": b"he", "more_body": True},
        {"type": "http.request", "body": b"llo", "more_body": False},
    )
    content = ASGIContent(receive)
    assert run(content.read()) == b"hello"
    assert run(content.read()) == b"hello"
    assert run(collect(content.stream())) == [b"hello"]
    assert len(received) == 2 and content._data == b"hello"
    content.dispose()
    with pytest.raises(InvalidOperation, match="finished"):
        run(content.read())


def test_asgi_content_disconnect_raises_message_aborted():
    receive, _ = asgi_channel(
        {"type": "http.request", "body": b"a", "more_body": True}, {"type": "http.disconnect"}
    )
    content = ASGIContent(receive)
    with pytest.raises(MessageAborted):
        run(collect(content.stream()))


class RSGIProtocolClosed(RuntimeError):
    """Named as granian's error for a body it could not read to its end."""


class RSGIProtocolError(RuntimeError):
    """Named as granian's error for a misuse of the protocol."""


class GranianLikeProtocol:
    """Reads as granian's protocol does: the chunk iterator is the protocol itself and can
    be obtained once (again, or `await protocol()` after it, is an `RSGIProtocolError`);
    the chunks end with an empty one; `fault` is raised where the body breaks off."""

    def __init__(self, *chunks, fault=None):
        self.chunks = list(chunks)
        self.fault = fault
        self.calls = 0
        self.iterated = False

    async def __call__(self):
        self.calls += 1
        if self.iterated:
            raise RSGIProtocolError("RSGI protocol error")
        if self.fault is not None:
            raise self.fault
        return b"".join(self.chunks)

    def __aiter__(self):
        if self.iterated:
            raise RSGIProtocolError("RSGI protocol error")
        self.iterated = True
        self.chunks.append(b"")
        return self

    async def __anext__(self):
        if self.chunks:
            return self.chunks.pop(0)
        if self.fault is not None:
            raise self.fault
        raise StopAsyncIteration


def test_rsgi_content_streams_the_protocol_once():
    protocol = GranianLikeProtocol(b"ab", b"cd")
    content = RSGIContent(protocol)
    assert content.max_size is None
    assert run(collect(content.stream())) == [b"ab", b"cd"]
    for again in (content.read, lambda: collect(content.stream())):
        with pytest.raises(InvalidOperation, match="already consumed by stream"):
            run(again())
    assert protocol.calls == 0


def test_rsgi_content_read_caches_and_stream_then_skips_the_protocol():
    protocol = GranianLikeProtocol(b"ab", b"cd")
    content = RSGIContent(protocol)
    assert run(content.read()) == b"abcd"
    view = run(content.read_buffer())
    assert isinstance(view, memoryview) and view.obj is content._data
    assert run(collect(content.stream())) == [b"abcd"]
    assert run(collect(content.stream())) == [b"abcd"]
    assert protocol.calls == 1 and not protocol.iterated
    content.dispose()
    with pytest.raises(InvalidOperation, match="finished"):
        run(content.read())


def rsgi_limited(chunks, max_size):
    protocol = GranianLikeProtocol(*chunks)
    return RSGIContent(protocol, max_size), lambda: protocol.chunks


def asgi_limited(chunks, max_size):
    messages = [{"type": "http.request", "body": chunk, "more_body": True} for chunk in chunks]
    messages.append({"type": "http.request", "body": b""})
    receive, received = asgi_channel(*messages)
    return ASGIContent(receive, max_size), lambda: [m["body"] for m in messages[len(received) :]]


@pytest.mark.parametrize("make", [rsgi_limited, asgi_limited], ids=["rsgi", "asgi"])
@pytest.mark.parametrize(
    ("chunks", "max_size", "expected", "left"),
    [
        ([b"abcd"], 4, b"abcd", []),
        ([b"ab", b"", b"cd"], 4, b"abcd", []),
        ([], 0, b"", []),
        ([b"abcde"], 4, None, [b""]),
        ([b"ab", b"cde", b"f"], 4, None, [b"f", b""]),
    ],
)
def test_read_is_bounded_by_max_size(make, chunks, max_size, expected, left):
    content, unread = make(chunks, max_size)
    assert content.max_size == max_size
    if expected is None:
        with pytest.raises(ContentTooLarge) as caught:
            run(content.read())
        assert caught.value.status == 413 and caught.value.limit == max_size
    else:
        data = run(content.read())
        assert data == expected and content._data is data
        if len(chunks) == 1:
            assert data is chunks[0]  # one chunk: handed over without a copy
        assert run(collect(content.stream())) == ([expected] if expected else [])
    assert unread() == left  # nothing read past the limit


@pytest.mark.parametrize(
    ("max_size", "streamed"),
    [(None, False), (10, False), (None, True)],
    ids=["read", "bounded-read", "stream"],
)
def test_rsgi_content_maps_a_closed_transport_to_message_aborted(max_size, streamed):
    def consume(fault):
        content = RSGIContent(GranianLikeProtocol(b"ab", fault=fault), max_size)
        return run(collect(content.stream()) if streamed else content.read())

    closed = RSGIProtocolClosed("RSGI transport is closed")
    with pytest.raises(MessageAborted, match="closed the connection") as caught:
        consume(closed)
    assert caught.value.__cause__ is closed
    # A misuse of the protocol is no client fault, and cancellation is never swallowed.
    for error in (RSGIProtocolError("RSGI protocol error"), asyncio.CancelledError()):
        with pytest.raises(type(error)):
            consume(error)


@pytest.mark.parametrize("streamed", [False, True], ids=["bounded-read", "stream"])
def test_a_body_cut_short_quietly_is_not_read_as_whole(streamed):
    # granian's iterator ends a broken body with two empty chunks and no error.
    content = RSGIContent(GranianLikeProtocol(b"ab", b""), max_size=10)
    with pytest.raises(MessageAborted, match="ended early"):
        run(collect(content.stream()) if streamed else content.read())


@pytest.mark.parametrize("fault", [None, RSGIProtocolClosed("RSGI transport is closed")])
def test_a_declared_length_within_max_size_is_read_whole(fault):
    # The server then holds the body to its declared length and reports one cut short,
    # which its chunk iterator would not.
    protocol = GranianLikeProtocol(b"ab", b"cd", fault=fault)
    content = RSGIContent(protocol, max_size=4)
    content.length = 4
    if fault is None:
        assert run(content.read()) == b"abcd"
    else:
        with pytest.raises(MessageAborted):
            run(content.read())
    assert protocol.calls == 1 and not protocol.iterated


def test_multipart_parses_over_rsgi_content_stream():
    form = MultiPartFormData([FormPart(b"a", b"1" * 50), FormPart(b"f", b"x\r\n" * 40, b"f.txt")])
    body = run(form.read())
    chunks = [body[i : i + 7] for i in range(0, len(body), 7)]
    content = RSGIContent(GranianLikeProtocol(*chunks), max_size=10)  # streams are not bounded
    content.type = form.type
    assert run(parse_all(content)) == [
        ("a", None, None, None, b"1" * 50),
        ("f", "f.txt", "application/octet-stream", None, b"x\r\n" * 40),
    ]


@pytest.mark.parametrize(
    ("data", "body"),
    [
        ({"a": "1", "b": "x y"}, b"a=1&b=x+y"),
        ([("a", "1"), ("a", "2")], b"a=1&a=2"),
        ({"tags": ["x", "y"], "é": "&"}, b"tags=x&tags=y&%C3%A9=%26"),
        ({}, b""),
    ],
)
def test_form_content(data, body):
    content = FormContent(data)
    assert (content.type, content.body, content.length) == (
        b"application/x-www-form-urlencoded",
        body,
        len(body),
    )
    assert parse_www_form_urlencoded(body.decode()) == reference_form(body.decode())


# --- forms -------------------------------------------------------------------------------


async def parse_all(content):
    boundary = content.type.split(b"boundary=")[1]
    parts = []
    async for part in parse_multipart_async(content.stream(), boundary):
        parts.append(
            (part.name, part.file_name, part.content_type, part.charset, await part.read())
        )
    return parts


def test_multipart_form_data_round_trips_through_the_parser():
    upload = io.BytesIO(b"\x00file\r\n--data" * 10000)
    upload.read(5)  # streamed from its start whatever its position
    parts = [
        FormPart(b"title", b'A "quoted"\r\nname'),
        FormPart(name=b'we"ird\nname', data=b"", charset=b"latin-1"),
        FormPart(b"doc", upload, file_name="résumé.pdf".encode(), content_type=b"application/pdf"),
        FormPart(b"raw", b"x", file_name=b"a.bin"),
    ]
    content = MultiPartFormData(parts)
    assert content.type.startswith(b"multipart/form-data; boundary=") and content.body is None
    assert content.length == -1  # a file part: streamed
    assert run(parse_all(content)) == [
        ("title", None, None, None, b'A "quoted"\r\nname'),
        ('we"ird\nname', None, "text/plain; charset=latin-1", "latin-1", b""),
        ("doc", "résumé.pdf", "application/pdf", None, b"\x00file\r\n--data" * 10000),
        ("raw", "a.bin", "application/octet-stream", None, b"x"),
    ]
    assert run(parse_all(content))[2][4] == b"\x00file\r\n--data" * 10000  # again, same data


def test_multipart_form_data_length_is_exact_when_every_part_is_bytes():
    content = MultiPartFormData(
        [FormPart(b"a", b"1"), FormPart(b"b", b"22", content_type=b"text/plain")]
    )
    assert content.length == len(run(content.read()))
    assert MultiPartFormData([]).length == len(run(MultiPartFormData([]).read()))
    assert MultiPartFormData([]).boundary != content.boundary


def test_form_part_attributes_and_read():
    part = FormPart(b"n", b"data")
    assert (part.file, part.size, part.read()) == (None, 4, b"data")
    spooled = tempfile.SpooledTemporaryFile()
    spooled.write(b"file data")
    part = FormPart(
        name=b"f",
        data=spooled,
        file_name=b"f.txt",
        content_type=b"text/plain",
        size=9,
        charset=b"utf-8",
    )
    assert part.file is spooled and part.size == 9
    assert part.read() == b"file data" and part.read() == b"file data"


def test_simplify_multipart_data():
    spooled = tempfile.SpooledTemporaryFile()
    spooled.write(b"\x89PNG")
    spooled.seek(0)
    form = {
        "name": [FormPart(b"name", "Zoë".encode())],
        "latin": [FormPart(b"latin", "café".encode("latin-1"), charset=b"latin-1")],
        "tags": [FormPart(b"tags", b"a"), FormPart(b"tags", b"b")],
        "photo": [
            FormPart(
                b"photo",
                spooled,
                file_name="ph\u00f6to.png".encode(),
                content_type=b"image/png",
                size=4,
            )
        ],
        "inline": [FormPart(b"inline", b"bytes", file_name=b"x.txt")],
    }
    simple = simplify_multipart_data(form)
    assert simple["name"] == "Zoë" and simple["latin"] == "café" and simple["tags"] == ["a", "b"]
    photo = simple["photo"]
    assert isinstance(photo, FileBuffer)
    assert (photo.name, photo.file_name, photo.content_type, photo.size) == (
        "photo",
        "ph\u00f6to.png",
        "image/png",
        4,
    )
    assert photo.read(2) == b"\x89P" and photo.seek(0) == 0 and photo.read() == b"\x89PNG"
    with simple["inline"] as inline:
        assert inline.read() == b"bytes"
    assert inline.file.closed
    # Simplifying again (each form() call does) reads fields and files from their start.
    again = simplify_multipart_data(form)
    assert again["name"] == "Zoë" and again["photo"].read() == b"\x89PNG"
    assert simplify_multipart_data(None) is None


@pytest.mark.parametrize(
    ("part", "message"),
    [
        (FormPart(b"f", b"x", charset=b"no-such-charset"), "unknown charset 'no-such-charset'"),
        (FormPart(b"f", b"\xff\xfe"), "does not decode with its declared charset utf-8"),
    ],
)
def test_simplify_refuses_undecodable_fields(part, message):
    with pytest.raises(BadRequest, match=message):
        simplify_multipart_data({"f": [part]})


def test_streamed_form_part():
    async def data():
        yield b"a"
        yield b"b"

    part = StreamedFormPart("n", "f.txt", "text/plain", "utf-8", data())
    assert (part.name, part.file_name, part.content_type, part.charset) == (
        "n",
        "f.txt",
        "text/plain",
        "utf-8",
    )
    assert run(part.read()) == b"ab"


def test_contents_module_exports():
    for name in contents.__all__:
        assert getattr(contents, name) is not None
    assert TextContent.__module__ == "tidewell.contents"


LEAK_SETUP = """
from tidewell.contents import *
"""

LEAK_WORK = """
c = TextContent("x" * 100); await c.read(); [x async for x in c.stream()]
JSONContent({"a": [1, 2]}); HTMLContent("<p>"); Content(b"t", b"b")
e = ServerSentEvent({"a": 1}, "e", "1", 5, "c"); e.write_data()
TextServerSentEvent("a\\nb").write_data()
"""


def test_native_constructors_do_not_leak():
    rounds = 10_000
    # Allocator and cache noise stays in the hundreds; a leak of one block per round keeps
    # at least `rounds`.
    kept = blocks_kept(LEAK_SETUP, LEAK_WORK, warm=2000, rounds=rounds, asynchronous=True)
    assert kept < rounds // 4
