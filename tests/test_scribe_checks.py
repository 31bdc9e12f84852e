"""What a response must satisfy before any of it reaches a server: a status a server can
send, header names that are tokens, values that cannot end a header line. A refused
response is the handler's error: a 500 through the application's exception chain."""

import logging

import pytest
from rsgi_fakes import Protocol, Scope, run
from tidewell.app import Application
from tidewell.contents import Content, TextContent
from tidewell.messages import Response
from tidewell.scribe import dispatch_rsgi_http, send_rsgi_response_sync


class Text:
    """A header name or value that is not text until str() makes it so."""

    def __init__(self, text):
        self.text = text

    def __str__(self):
        return self.text


LONG = "v" * 37


@pytest.mark.parametrize(
    "name",
    [b"", b"x y", b"x\r\ny", b"x-a\x00", b"x:y", "", "x y", "caf\xe9", "x\n", Text("a b")],
)
def test_a_header_name_must_be_a_token(name):
    protocol = Protocol()
    with pytest.raises(ValueError, match="Invalid response header name"):
        send_rsgi_response_sync(Response(200, headers=[(name, b"v")]), protocol)
    assert protocol.calls == []


@pytest.mark.parametrize(
    "value",
    [
        b"a\r\nx-b: 1",
        b"a\nb",
        b"a\rb",
        b"a\x00",
        (LONG + "\r").encode(),  # past the first sixteen bytes, in the overlapping tail
        (LONG * 3 + "\n" + LONG).encode(),
        "a\r\nx-b: 1",
        "caf\xe9\n",
        "\u2603\r",
        "\U0001f600\x00",
        Text("a\nb"),
    ],
)
def test_a_header_value_holds_no_line_break_or_nul(value):
    protocol = Protocol()
    response = Response(200, headers=[(b"x-a", b"ok"), (b"x-Bad", value)])
    with pytest.raises(ValueError, match=r"header b'x-Bad'.*CR, LF and NUL are not allowed"):
        send_rsgi_response_sync(response, protocol)
    assert protocol.calls == []


def test_sound_headers_of_every_kind_pass():
    headers = [
        (b"x-a", b"1"),
        ("X-Token", "caf\xe9 \u2603 \U0001f600"),
        (Text("x-n"), 5),
        (b"x-long", (LONG * 4).encode()),
        (b"set-cookie", b"a=1; Path=/"),
    ]
    call = send(Response(200, headers=headers, content=TextContent("hi")))
    assert call[2] == [
        ("x-a", "1"),
        ("X-Token", "caf\xe9 \u2603 \U0001f600"),
        ("x-n", "5"),
        ("x-long", LONG * 4),
        ("set-cookie", "a=1; Path=/"),
        ("content-type", "text/plain; charset=utf-8"),
    ]


def send(response):
    protocol = Protocol()
    assert send_rsgi_response_sync(response, protocol) is None
    return protocol.call


@pytest.mark.parametrize("headers", [None, [(b"x-a", b"1")]])
def test_a_content_type_is_a_header_value_too(headers):
    content = Content(b"text/html\r\nx-b: 1", b"<p>")
    with pytest.raises(ValueError, match="header 'content-type'"):
        send_rsgi_response_sync(Response(200, headers=headers, content=content), Protocol())


def test_a_status_a_server_cannot_send_is_refused():
    # The constructor refuses such a status; a response made by the allocator alone
    # still has 0.
    bare = Response.__new__(Response)
    protocol = Protocol()
    with pytest.raises(ValueError, match="between 100 and 999, got 0"):
        send_rsgi_response_sync(bare, protocol)
    assert protocol.calls == []


class Clearing:
    """A value whose str() empties the header list being written and drops the content."""

    def __init__(self, raw):
        self.raw = raw
        self.response = None

    def __str__(self):
        self.raw.clear()
        self.response.content = None
        return "v"


def test_headers_changed_while_written_are_refused_without_a_crash():
    raw = [(b"x-b", b"2"), (b"x-c", b"3")]
    clearing = Clearing(raw)
    raw.insert(0, (b"x-a", clearing))
    response = clearing.response = Response(200, headers=raw, content=TextContent("body"))
    with pytest.raises(RuntimeError, match="changed while they were being written"):
        send_rsgi_response_sync(response, Protocol())


def app_answering(result):
    app = Application()
    app.get("/")(lambda request: result())
    return app


async def later(response):
    return response


@pytest.mark.parametrize("asynchronous", [False, True], ids=["sync", "async"])
@pytest.mark.parametrize(
    ("make", "named"),
    [
        (lambda: Response(200, headers=[(b"x-a", b"1\r\nx-b: 2")]), "b'x-a'"),
        (lambda: Response(200, content=Content(b"a\nb", b"x")), "'content-type'"),
        (lambda: Response.__new__(Response), "got 0"),
    ],
    ids=["header", "content-type", "status"],
)
def test_a_refused_response_is_answered_with_500_and_logged(caplog, asynchronous, make, named):
    app = app_answering((lambda: later(make())) if asynchronous else make)
    protocol = Protocol()
    with caplog.at_level(logging.INFO, logger="tidewell.server"):
        pending = dispatch_rsgi_http(app, Scope(), protocol)
        assert pending is not None
        run(pending)
    assert protocol.call[:2] == ("response_bytes", 500)
    assert protocol.call[3] == b"Internal Server Error"
    [record] = [r for r in caplog.records if r.levelno == logging.ERROR]
    assert named in str(record.exc_info[1])


def test_a_refused_error_response_is_not_retried_forever():
    app = app_answering(lambda: Response(200, headers=[(b"bad name", b"1")]))

    @app.exception_handler(500)
    async def also_bad(app, request, exc):
        return Response(500, headers=[(b"bad name", b"2")])

    with pytest.raises(ValueError, match="Invalid response header name b'bad name'"):
        run(dispatch_rsgi_http(app, Scope(), Protocol()))


def test_without_an_exception_chain_the_error_reaches_the_server():
    class Bare:
        def handle(self, request):
            return Response(200, headers=[(b"x-a", b"\n")])

    with pytest.raises(ValueError, match="CR, LF and NUL"):
        dispatch_rsgi_http(Bare(), Scope(), Protocol())
