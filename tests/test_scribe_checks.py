"""What a response must satisfy before any of it reaches a server: a status a server can
send, header names that are tokens, values that cannot end a header line. A refused
response is the handler's error: a 500 through the application's exception chain. Both
writers, RSGI's and ASGI's, make the same checks."""

import logging

import pytest
from asgi_fakes import Channel, http_scope
from rsgi_fakes import Protocol, Scope, run
from tidewell.app import Application
from tidewell.contents import Content, TextContent
from tidewell.messages import Response
from tidewell.scribe import dispatch_rsgi_http, send_asgi_response, send_rsgi_response_sync


class RSGIWriter:
    def write(self, response):
        """Writes the response; the (str, str) headers the server got."""
        self.protocol = Protocol()
        assert send_rsgi_response_sync(response, self.protocol) is None
        return self.protocol.call[2]

    def nothing_sent(self):
        return self.protocol.calls == []

    def serve(self, app):
        """Serves one GET / through the application; (status, body)."""
        protocol = Protocol()
        pending = dispatch_rsgi_http(app, Scope(), protocol)
        if pending is not None:
            run(pending)
        return protocol.call[1], protocol.call[3]


class ASGIWriter:
    def write(self, response):
        self.channel = Channel()
        run(send_asgi_response(response, self.channel.send))
        return [
            (n.decode("latin-1"), v.decode("latin-1")) for n, v in self.channel.start["headers"]
        ]

    def nothing_sent(self):
        return self.channel.sent == []

    def serve(self, app):
        channel = Channel(gone=True)
        run(app(http_scope(), channel.receive, channel.send))
        return channel.start["status"], channel.body


@pytest.fixture(params=[RSGIWriter, ASGIWriter], ids=["rsgi", "asgi"])
def writer(request):
    return request.param()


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
def test_a_header_name_must_be_a_token(writer, name):
    with pytest.raises(ValueError, match="Invalid response header name"):
        writer.write(Response(200, headers=[(name, b"v")]))
    assert writer.nothing_sent()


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
def test_a_header_value_holds_no_line_break_or_nul(writer, value):
    response = Response(200, headers=[(b"x-a", b"ok"), (b"x-Bad", value)])
    with pytest.raises(ValueError, match=r"header b'x-Bad'.*CR, LF and NUL are not allowed"):
        writer.write(response)
    assert writer.nothing_sent()


def test_sound_headers_of_every_kind_pass(writer):
    headers = [
        (b"x-a", b"1"),
        ("X-Token", "caf\xe9"),
        (Text("x-n"), 5),
        (b"x-long", (LONG * 4).encode()),
        (b"set-cookie", b"a=1; Path=/"),
    ]
    written = writer.write(Response(200, headers=headers, content=TextContent("hi")))
    assert written[:6] == [
        ("x-a", "1"),
        ("X-Token", "caf\xe9"),
        ("x-n", "5"),
        ("x-long", LONG * 4),
        ("set-cookie", "a=1; Path=/"),
        ("content-type", "text/plain; charset=utf-8"),
    ]


def test_text_beyond_latin_1_reaches_rsgi_as_text():
    # RSGI takes str; ASGI takes bytes, where such text has no Latin-1 form (refused).
    headers = [("X-Token", "\u2603 \U0001f600")]
    assert RSGIWriter().write(Response(200, headers=headers)) == [("X-Token", "\u2603 \U0001f600")]
    with pytest.raises(UnicodeEncodeError):
        ASGIWriter().write(Response(200, headers=headers))


@pytest.mark.parametrize("headers", [None, [(b"x-a", b"1")]])
def test_a_content_type_is_a_header_value_too(writer, headers):
    content = Content(b"text/html\r\nx-b: 1", b"<p>")
    with pytest.raises(ValueError, match=r"header .?'content-type'"):
        writer.write(Response(200, headers=headers, content=content))


def test_a_status_a_server_cannot_send_is_refused(writer):
    # The constructor refuses such a status; a response made by the allocator alone
    # still has 0.
    bare = Response.__new__(Response)
    with pytest.raises(ValueError, match="between 100 and 999, got 0"):
        writer.write(bare)
    assert writer.nothing_sent()


class Clearing:
    """A value whose str() empties the header list being written and drops the content."""

    def __init__(self):
        self.response = None

    def __str__(self):
        self.response.headers.values.clear()
        self.response.content = None
        return "v"


def test_headers_changed_while_written_are_refused_without_a_crash(writer):
    clearing = Clearing()
    raw = [(b"x-a", clearing), (b"x-b", b"2"), (b"x-c", b"3")]
    response = clearing.response = Response(200, headers=raw, content=TextContent("body"))
    del raw  # the response's own list, as the writer sees it
    with pytest.raises(RuntimeError, match="changed while they were being written"):
        writer.write(response)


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
def test_a_refused_response_is_answered_with_500_and_logged(
    caplog, writer, asynchronous, make, named
):
    app = app_answering((lambda: later(make())) if asynchronous else make)
    with caplog.at_level(logging.INFO, logger="tidewell.server"):
        assert writer.serve(app) == (500, b"Internal Server Error")
    [record] = [r for r in caplog.records if r.levelno == logging.ERROR]
    assert named in str(record.exc_info[1])


def test_a_refused_error_response_is_not_retried_forever(writer):
    app = app_answering(lambda: Response(200, headers=[(b"bad name", b"1")]))

    @app.exception_handler(500)
    async def also_bad(app, request, exc):
        return Response(500, headers=[(b"bad name", b"2")])

    with pytest.raises(ValueError, match="Invalid response header name b'bad name'"):
        writer.serve(app)


def test_without_an_exception_chain_the_error_reaches_the_server():
    class Bare:
        def handle(self, request):
            return Response(200, headers=[(b"x-a", b"\n")])

    with pytest.raises(ValueError, match="CR, LF and NUL"):
        dispatch_rsgi_http(Bare(), Scope(), Protocol())
