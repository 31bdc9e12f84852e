"""Reading a message's body: whole, as a view, as a copy, as a stream; text, JSON, limits."""

import asyncio

import pytest
import tidewell.messages as messages
from rsgi_fakes import Protocol
from tidewell.contents import ASGIContent, Content, RSGIContent
from tidewell.exceptions import (
    BadRequest,
    BadRequestFormat,
    ContentTooLarge,
    FailedRequestError,
)
from tidewell.messages import Request, Response, _call_soon
from tidewell.settings.json import json_settings

run = asyncio.run


class FakeContent(Content):
    """A content whose read() returns `data` as it is, counting the reads."""

    def __init__(self, data=b"", *, buffer=False, max_size=None, body=b"", **attrs):
        super().__init__(None, body)
        self.data = data
        self.reads = 0
        if buffer:
            self.read_buffer = self._read_buffer
        if max_size is not None:
            self.max_size = max_size
        self.__dict__.update(attrs)

    async def read(self):
        self.reads += 1
        return self.data

    async def _read_buffer(self):
        self.reads += 1
        return memoryview(self.data)

    async def _chunks(self):
        self.reads += 1
        yield self.data

    def stream(self):
        return self._chunks()


def request(content=None, headers=(), protocol=None):
    r = Request("POST", b"/", list(headers))
    r.content = content
    r.scope_protocol = protocol
    return r


async def collect(aiterable):
    return [item async for item in aiterable]


# --- reading ------------------------------------------------------------------------------


def test_no_body_source_gives_each_operations_empty_result():
    r = request()
    assert run(r.read()) is None
    assert run(r.read_raw()) == b""
    view = run(r.read_buffer())
    assert isinstance(view, memoryview) and view.nbytes == 0
    assert run(r.read_detached()) == b""
    assert r.detach_raw() == b""
    assert run(collect(r.stream())) == [None]


def test_protocol_content_is_created_once_on_first_read_and_reused_by_stream():
    protocol = Protocol(body=b"abc")
    r = request(protocol=protocol)
    assert r.content is None
    assert run(r.read()) == b"abc"
    content = r.content
    assert isinstance(content, RSGIContent)
    assert run(collect(r.stream())) == [b"abc"]
    assert r.content is content
    assert protocol.body_reads == 1  # the stream replays what read() kept


@pytest.mark.parametrize("op", ["read_buffer", "stream"])
def test_protocol_content_is_created_by_buffer_and_stream(op):
    r = request(protocol=Protocol(body=b"xyz"))
    result = getattr(r, op)()
    result = run(collect(result)) if op == "stream" else run(result)
    assert bytes(result[0] if op == "stream" else result) == b"xyz"
    assert isinstance(r.content, RSGIContent)


def test_read_buffer_views_the_object_read_returned_without_copy():
    data = b"body bytes"
    view = run(request(FakeContent(data)).read_buffer())
    assert view.obj is data
    assert run(request(FakeContent(None)).read_buffer()).nbytes == 0
    assert run(request(FakeContent(bytearray(b"ab"))).read_buffer()).tobytes() == b"ab"
    with pytest.raises(TypeError):
        run(request(FakeContent("text")).read_buffer())


def test_read_buffer_prefers_the_contents_own_buffer():
    content = FakeContent(b"ab", buffer=True)
    content.read = None  # would fail if called
    assert run(request(content).read_buffer()).tobytes() == b"ab"


def test_read_detached_owns_its_bytes():
    data = bytearray(b"abc")
    detached = run(request(FakeContent(data)).read_detached())
    data[0] = ord("z")
    assert detached == b"abc" and type(detached) is bytes


@pytest.mark.parametrize(
    "attrs, expected",
    [
        ({"_data": None, "body": b"xyz"}, b"xyz"),
        ({"_data": memoryview(b"kept"), "body": b"other"}, b"kept"),
        ({}, b""),
    ],
)
def test_detach_raw_copies_what_the_content_holds_without_reading(attrs, expected):
    content = FakeContent(b"never read", **attrs)
    result = request(content).detach_raw()
    assert result == expected and type(result) is bytes
    assert content.reads == 0


def test_operations_go_through_the_message_so_redefinitions_count():
    class Upper(Request):
        async def read_raw(self):
            return b'{"a": 1}'

        async def read(self):
            return b"redefined"

    r = Upper("POST", b"/", [(b"content-type", b"application/json")])
    assert run(r.read_detached()) == b'{"a": 1}'
    assert run(r.json()) == {"a": 1}
    assert run(r.text()) == "redefined"


@pytest.mark.parametrize("op", ["read", "read_raw", "read_buffer", "stream", "text"])
def test_reading_operations_take_no_argument(op):
    with pytest.raises(TypeError):
        getattr(request(), op)(1)


# --- the disconnect probe ----------------------------------------------------------------


def test_is_disconnected_needs_an_asgi_content():
    r = request(RSGIContent(Protocol()))
    with pytest.raises(TypeError, match="only supported when a request is bound to an instance"):
        run(r.is_disconnected())
    assert r._is_disconnected is None


def test_is_disconnected_after_a_disconnect_event_is_final():
    received = []

    async def receive():
        received.append(1)
        return {"type": "http.disconnect"}

    r = request(ASGIContent(receive))
    assert run(r.is_disconnected()) is True
    assert r._is_disconnected is True
    assert run(r.is_disconnected()) is True
    assert len(received) == 1  # no second probe


def test_is_disconnected_on_an_idle_channel_is_false_after_one_turn():
    async def main():
        never = asyncio.get_running_loop().create_future()

        async def receive():
            return await never

        r = request(ASGIContent(receive))
        return await r.is_disconnected(), r._is_disconnected

    assert run(main()) == (False, False)


def test_call_soon_gives_an_immediate_result_or_none_and_cancels():
    async def five():
        return 5

    async def main():
        never = asyncio.get_running_loop().create_future()
        started = []

        async def waits():
            started.append(asyncio.current_task())
            await never

        assert await _call_soon(five()) == 5
        assert await _call_soon(waits()) is None
        assert started[0].cancelled()

    run(main())
    assert _call_soon.__doc__ == (
        "Returns the output of a coroutine if its result is immediately available,\notherwise None."
    )


# --- text and JSON ------------------------------------------------------------------------


def test_text_decodes_with_the_declared_charset():
    latin = [(b"content-type", b"text/plain; charset=latin-1")]
    assert run(request(FakeContent(b"caf\xe9"), latin).text()) == "café"
    assert run(request().text()) == ""


def test_undecodable_text_is_a_client_error_or_what_the_decoder_makes(monkeypatch):
    r = request(FakeContent(b"caf\xe9"), [(b"content-type", b"text/plain")])
    with pytest.raises(BadRequest) as caught:
        run(r.text())
    assert caught.value.status == 400

    class Lenient:
        @staticmethod
        def decode(body, error):
            return f"lenient:{error.start}"

    monkeypatch.setattr(messages, "encodings_settings", Lenient)
    assert run(r.text()) == "lenient:3"


def test_unknown_charset_is_a_bad_request_not_a_server_error():
    r = request(FakeContent(b"abc"), [(b"content-type", b"text/plain; charset=no-such-set")])
    with pytest.raises(BadRequestFormat, match="no-such-set"):
        run(r.text())
    json_type = [(b"content-type", b"application/json; charset=no-such-set")]
    with pytest.raises(BadRequestFormat):
        run(request(FakeContent(b"{}"), json_type).json(loads=lambda text: text))


@pytest.mark.parametrize(
    "content_type, body, expected",
    [
        (b"application/json", b'{"a": [1, 2]}', {"a": [1, 2]}),
        (b"text/plain", b'{"a": 1}', None),  # not declared as JSON: not even read
        (b"application/json", b"", None),
        (b"application/problem+json", b"[true]", [True]),
    ],
)
def test_json_default_decoding(content_type, body, expected):
    content = FakeContent(body)
    assert run(request(content, [(b"content-type", content_type)]).json()) == expected
    assert content.reads == (0 if content_type == b"text/plain" else 1)


@pytest.mark.parametrize(
    "content_type, message",
    [
        (
            b"application/json",
            "Declared Content-Type is application/json but the content cannot be parsed as JSON.",
        ),
        (b"application/JSON", "Cannot parse content as JSON"),
    ],
)
@pytest.mark.parametrize("loads", [None, __import__("json").loads])
def test_invalid_json_is_a_bad_request_with_the_declared_type(content_type, message, loads):
    r = request(FakeContent(b'{"a": '), [(b"content-type", content_type)])
    with pytest.raises(BadRequestFormat) as caught:
        run(r.json(loads))
    assert caught.value.status == 400
    assert message in str(caught.value)
    assert caught.value.inner_exception is not None


def test_custom_loads_gets_text_decoded_with_the_charset():
    seen = []
    latin = [(b"content-type", b"application/json; charset=latin-1")]
    r = request(FakeContent(b'"caf\xe9"'), latin)
    assert run(r.json(loads=lambda text: seen.append(text) or "ok")) == "ok"
    json_settings.use(loads=lambda text: seen.append(("settings", text)) or "settings")
    try:
        assert run(r.json()) == "settings"
    finally:
        json_settings.reset()
    assert seen == ['"café"', ("settings", '"café"')]


def test_custom_loads_errors_other_than_parse_errors_propagate():
    def loads(text):
        raise KeyError("application bug")

    r = request(FakeContent(b"{}"), [(b"content-type", b"application/json")])
    with pytest.raises(KeyError):
        run(r.json(loads))


def test_the_module_globals_are_read_at_call_time(monkeypatch):
    class Decoder:
        class json:
            @staticmethod
            def decode(raw):
                return ("replaced", bytes(raw))

        DecodeError = ValueError

    monkeypatch.setattr(messages, "msgspec", Decoder)
    r = request(FakeContent(b"[1]"), [(b"content-type", b"application/json")])
    assert run(r.json()) == ("replaced", b"[1]")


@pytest.mark.parametrize("status", [200, 299])
def test_raise_for_status_passes_2xx_without_reading(status):
    content = FakeContent(b"x")
    assert run(Response(status, None, None).with_content(content).raise_for_status()) is None
    assert content.reads == 0


def test_raise_for_status_carries_status_and_body_text():
    response = Response(404, None, None).with_content(FakeContent(b"missing"))
    with pytest.raises(FailedRequestError) as caught:
        run(response.raise_for_status())
    assert (caught.value.status, caught.value.data) == (404, "missing")


# --- the body size limit ------------------------------------------------------------------

JSON_OF = [(b"content-type", b"application/json; charset=utf-8")]


def _read_whole(op):
    return {
        "read": lambda r: r.read(),
        "read_raw": lambda r: r.read_raw(),
        "read_buffer": lambda r: r.read_buffer(),
        "text": lambda r: r.text(),
        "json": lambda r: r.json(),
    }[op]


WHOLE_READS = ["read", "read_raw", "read_buffer", "text", "json"]


@pytest.mark.parametrize("op", WHOLE_READS)
@pytest.mark.parametrize("buffer", [False, True])
def test_declared_length_over_the_limit_is_refused_before_reading(op, buffer):
    content = FakeContent(b"[1]", buffer=buffer, max_size=10)
    r = request(content, [*JSON_OF, (b"content-length", b"11")])
    with pytest.raises(ContentTooLarge) as caught:
        run(_read_whole(op)(r))
    assert (caught.value.status, caught.value.limit) == (413, 10)
    assert content.reads == 0


@pytest.mark.parametrize("op", WHOLE_READS)
def test_declared_length_at_the_limit_is_read(op):
    r = request(FakeContent(b"[1]", max_size=10), [*JSON_OF, ("content-length", " 10 ")])
    assert run(_read_whole(op)(r)) is not None


@pytest.mark.parametrize("value", [b"abc", b"+5", b"1_0", b"", b"-1", b"5 5", b"\xd9\xa3"])
def test_unparsable_content_length_is_a_bad_request(value):
    content = FakeContent(b"x", max_size=10)
    r = request(content, [(b"content-length", value)])
    with pytest.raises(BadRequest):
        run(r.read())
    assert content.reads == 0


def test_streams_and_contents_without_a_limit_are_not_refused():
    r = request(FakeContent(b"abc", max_size=2), [(b"content-length", b"3")])
    assert run(collect(r.stream())) == [b"abc"]
    assert run(request(FakeContent(b"abc"), [(b"content-length", b"3")]).read()) == b"abc"
    with pytest.raises(ContentTooLarge):
        run(r.read())
