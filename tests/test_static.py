"""Files: FileContent, and app.static over both interfaces (in-process fakes)."""

from __future__ import annotations

import asyncio
import io
import os
import threading
from pathlib import Path
from urllib.parse import unquote

import pytest
import tidewell.contents as contents
from asgi_fakes import Channel, body_messages, http_scope
from asgi_fakes import run as run_asgi
from rsgi_fakes import Protocol, Scope
from rsgi_fakes import run as run_rsgi
from tidewell.app import Application
from tidewell.app.static import http_date, parse_http_date
from tidewell.contents import FileContent, guess_content_type
from tidewell.messages import Response

DATA = bytes(range(256)) * 4  # 1024 bytes, each position recognisable
INTERFACES = ("asgi", "rsgi")


# The tree of `site`: public/ is served, what lies beside it is not. A str is the target of
# a symbolic link, below the same folder.
SITE = {
    "public/hello.txt": b"hello, files\n",
    "public/data.bin": DATA,
    "public/sub/style.css": b"p{}",
    "public/empty.txt": b"",
    # A name that reads as ../secret.txt where a backslash separates: never served.
    "public/..\\secret.txt": b"secret",
    "secret.txt": b"secret",
    "elsewhere/secret.txt": b"secret",
    "public/inner-link.txt": "public/hello.txt",
    "public/outer-link.txt": "secret.txt",
    "public/outer-dir": "elsewhere",
}


@pytest.fixture
def site(tmp_path):
    for name, value in SITE.items():
        path = tmp_path / name
        path.parent.mkdir(parents=True, exist_ok=True)
        if isinstance(value, bytes):
            path.write_bytes(value)
        else:
            path.symlink_to(tmp_path / value)
    root = tmp_path / "public"
    app = Application()
    app.static("/static", root)
    return app, root


def serve(app, iface, method, raw_path, headers=()):
    """(status, headers as a lower-case str dict, body) of one request. `raw_path` is the
    request target as sent; granian hands RSGI the percent-decoded path, ASGI gets it raw."""
    if iface == "asgi":
        scope = http_scope(
            method, unquote(raw_path), headers=list(headers), raw_path=raw_path.encode()
        )
        channel = Channel(*body_messages())
        run_asgi(app(scope, channel.receive, channel.send))
        pairs = [(k.decode(), v.decode()) for k, v in channel.start["headers"]]
        return channel.start["status"], {k.lower(): v for k, v in pairs}, channel.body
    scope = Scope(method, unquote(raw_path), headers={k.decode(): v.decode() for k, v in headers})
    protocol = Protocol()
    run_rsgi(app.__rsgi__(scope, protocol))
    kind, status, pairs, *rest = protocol.call
    body = b""
    if kind == "response_file":
        body = Path(rest[0]).read_bytes()
    elif kind == "response_file_range":
        body = Path(rest[0]).read_bytes()[rest[1] : rest[2]]
    elif rest:
        body = rest[0] if isinstance(rest[0], bytes) else rest[0].encode()
    return status, {k.lower(): v for k, v in pairs}, body


def validators(root, name):
    info = os.stat(root / name)
    return f'"{info.st_mtime_ns:x}-{info.st_size:x}"', http_date(info.st_mtime_ns // 10**9).decode()


@pytest.mark.parametrize("iface", INTERFACES)
@pytest.mark.parametrize(
    ("name", "content_type", "data"),
    [
        ("hello.txt", "text/plain; charset=utf-8", b"hello, files\n"),
        ("data.bin", "application/octet-stream", DATA),
        ("sub/style.css", "text/css; charset=utf-8", b"p{}"),
        ("inner-link.txt", "text/plain; charset=utf-8", b"hello, files\n"),
        ("empty.txt", "text/plain; charset=utf-8", b""),
    ],
)
def test_a_file_is_served_with_its_type_length_and_validators(
    site, iface, name, content_type, data
):
    app, root = site
    status, headers, body = serve(app, iface, "GET", f"/static/{name}")
    etag, last_modified = validators(root, name)
    assert (status, body) == (200, data)
    assert headers["content-type"] == content_type
    assert headers["content-length"] == str(len(data))
    assert headers["etag"] == etag and headers["last-modified"] == last_modified
    assert headers["accept-ranges"] == "bytes"
    assert "cache-control" not in headers


def test_rsgi_hands_the_file_to_the_server(site):
    app, root = site
    protocol = Protocol()
    run_rsgi(app.__rsgi__(Scope("GET", "/static/data.bin"), protocol))
    assert protocol.call[0] == "response_file"
    assert protocol.call[3] == str(root / "data.bin")
    protocol = Protocol()
    scope = Scope("GET", "/static/data.bin", headers={"range": "bytes=10-19"})
    run_rsgi(app.__rsgi__(scope, protocol))
    assert protocol.call[0] == "response_file_range" and protocol.call[4:] == (10, 20)


@pytest.mark.parametrize("iface", INTERFACES)
@pytest.mark.parametrize(
    ("conditions", "status"),
    [
        ({"if-none-match": "{etag}"}, 304),
        ({"if-none-match": "W/{etag}"}, 304),
        ({"if-none-match": '"other", {etag}'}, 304),
        ({"if-none-match": "*"}, 304),
        ({"if-none-match": '"other"'}, 200),
        ({"if-modified-since": "{date}"}, 304),
        ({"if-modified-since": "Fri, 01 Jan 2100 00:00:00 GMT"}, 304),
        ({"if-modified-since": "Thu, 01 Jan 1970 00:00:00 GMT"}, 200),
        ({"if-modified-since": "not a date"}, 200),
        # An If-None-Match that does not match decides, whatever the date says.
        ({"if-none-match": '"other"', "if-modified-since": "Fri, 01 Jan 2100 00:00:00 GMT"}, 200),
    ],
)
def test_conditional_requests(site, iface, conditions, status):
    app, root = site
    etag, date = validators(root, "data.bin")
    sent = [(k.encode(), v.format(etag=etag, date=date).encode()) for k, v in conditions.items()]
    got, headers, body = serve(app, iface, "GET", "/static/data.bin", sent)
    assert got == status
    assert headers["etag"] == etag
    assert body == (b"" if status == 304 else DATA)


def test_if_none_match_split_over_several_headers(site):
    app, root = site
    etag, _ = validators(root, "data.bin")
    sent = [(b"if-none-match", b'"a"'), (b"if-none-match", etag.encode())]
    assert serve(app, "asgi", "GET", "/static/data.bin", sent)[0] == 304


@pytest.mark.parametrize("iface", INTERFACES)
@pytest.mark.parametrize(
    ("range_header", "start", "end"),
    [
        ("bytes=0-9", 0, 10),
        ("bytes=1000-", 1000, 1024),
        ("bytes=-24", 1000, 1024),
        ("bytes=1020-5000", 1020, 1024),
        ("bytes=-5000", 0, 1024),
        ("bytes=5-5", 5, 6),
        ("Bytes = 3-4", 3, 5),
    ],
)
def test_a_single_range_is_a_206(site, iface, range_header, start, end):
    app, _ = site
    status, headers, body = serve(
        app, iface, "GET", "/static/data.bin", [(b"range", range_header.encode())]
    )
    assert (status, body) == (206, DATA[start:end])
    assert headers["content-range"] == f"bytes {start}-{end - 1}/1024"
    assert headers["content-length"] == str(end - start)


@pytest.mark.parametrize("iface", INTERFACES)
@pytest.mark.parametrize(
    "range_header",
    ["bytes=0-1,5-6", "bytes=9-3", "items=0-1", "bytes=a-b", "bytes=-", "bytes=1-2-3"],
)
def test_several_or_malformed_ranges_give_the_whole_file(site, iface, range_header):
    app, _ = site
    status, headers, body = serve(
        app, iface, "GET", "/static/data.bin", [(b"range", range_header.encode())]
    )
    assert (status, body) == (200, DATA)
    assert "content-range" not in headers


@pytest.mark.parametrize("iface", INTERFACES)
@pytest.mark.parametrize(
    ("name", "range_header", "size"),
    [
        ("data.bin", "bytes=1024-", 1024),
        ("data.bin", "bytes=2000-3000", 1024),
        ("data.bin", "bytes=-0", 1024),
        ("empty.txt", "bytes=-5", 0),
    ],
)
def test_an_unsatisfiable_range_is_a_416(site, iface, name, range_header, size):
    app, _ = site
    status, headers, body = serve(
        app, iface, "GET", f"/static/{name}", [(b"range", range_header.encode())]
    )
    assert (status, body) == (416, b"")
    assert headers["content-range"] == f"bytes */{size}"


@pytest.mark.parametrize("iface", INTERFACES)
@pytest.mark.parametrize(
    ("if_range", "status"),
    [("{etag}", 206), ('"other"', 200), ("W/{etag}", 200), ("{date}", 206),
     ("Thu, 01 Jan 1970 00:00:00 GMT", 200)],
)  # fmt: skip
def test_if_range_keeps_the_range_only_for_the_same_version(site, iface, if_range, status):
    app, root = site
    etag, date = validators(root, "data.bin")
    sent = [(b"range", b"bytes=0-9"), (b"if-range", if_range.format(etag=etag, date=date).encode())]
    got, _, body = serve(app, iface, "GET", "/static/data.bin", sent)
    assert (got, body) == (status, DATA[:10] if status == 206 else DATA)


@pytest.mark.parametrize("iface", INTERFACES)
@pytest.mark.parametrize(("sent", "status"), [((), 200), (((b"range", b"bytes=0-9"),), 206)])
def test_head_gives_get_headers_without_a_body_or_an_open(site, iface, sent, status, monkeypatch):
    app, _ = site
    _, get_headers, _ = serve(app, iface, "GET", "/static/data.bin", sent)
    monkeypatch.setattr(FileContent, "stream", None)  # a HEAD that read the file would fail
    got, head_headers, body = serve(app, iface, "HEAD", "/static/data.bin", sent)
    assert (got, body) == (status, b"")
    assert head_headers == get_headers


def test_head_over_rsgi_is_an_empty_response_that_declares_the_length(site):
    app, _ = site
    protocol = Protocol()
    run_rsgi(app.__rsgi__(Scope("HEAD", "/static/data.bin"), protocol))
    assert protocol.call[0] == "response_empty"
    assert ("content-length", "1024") in protocol.call[2]


# Request targets as a client sends them: each tries to reach a file outside public/ or
# names no file. Raw: ASGI routes on the percent-encoded path, RSGI on the decoded one.
ESCAPES = [
    "../secret.txt",
    "%2e%2e/secret.txt",
    "%2E%2E%2Fsecret.txt",
    "..%2fsecret.txt",
    "sub/../../secret.txt",
    "sub/%2e%2e/%2e%2e/secret.txt",
    "..%5csecret.txt",
    "sub%5c..%5c..%5csecret.txt",
    "..\\secret.txt",
    "%2f{secret}",
    "/{secret}",
    "hello.txt%00",
    "hello.txt%00.png",
    "outer-link.txt",
    "outer-dir/secret.txt",
    "./hello.txt",
    "sub",
    "sub/",
    "missing.txt",
    "",
]


@pytest.mark.parametrize("iface", INTERFACES)
@pytest.mark.parametrize("target", ESCAPES)
def test_no_path_leaves_the_directory(site, iface, target):
    app, root = site
    secret = str(root.parent / "secret.txt").lstrip("/")
    status, _, body = serve(app, iface, "GET", "/static/" + target.format(secret=secret))
    assert status == 404
    assert b"secret" not in body


def test_a_directory_that_is_not_one_is_refused(tmp_path):
    (tmp_path / "file").write_text("x")
    for directory in (tmp_path / "file", tmp_path / "missing"):
        with pytest.raises(ValueError, match="not a directory"):
            Application().static("/static", directory)


@pytest.mark.parametrize(
    ("name", "content_type"),
    [
        ("index.html", b"text/html; charset=utf-8"),
        ("app.js", b"text/javascript; charset=utf-8"),
        ("logo.PNG", b"image/png"),
        ("data.json", b"application/json"),
        ("bundle.tar.gz", b"application/gzip"),
        ("README", b"application/octet-stream"),
        ("archive.unknownext", b"application/octet-stream"),
    ],
)
def test_content_type_by_file_name(name, content_type):
    assert guess_content_type(name) == content_type


def test_file_content_measures_the_file_or_its_range(tmp_path):
    path = tmp_path / "data.bin"
    path.write_bytes(DATA)
    whole = FileContent(path)
    assert (whole.length, whole.file_path, whole.file_range) == (1024, str(path), None)
    assert whole.type == b"application/octet-stream"
    part = FileContent(str(path), "text/csv", (100, 200))
    assert (part.type, part.length, part.file_range) == (b"text/csv", 100, (100, 200))
    assert asyncio.run(part.read()) == DATA[100:200]
    for wrong in ((0, 1025), (10, 5), (-1, 3)):
        with pytest.raises(ValueError, match="not within"):
            FileContent(path, file_range=wrong)
    with pytest.raises(FileNotFoundError):
        FileContent(tmp_path / "missing.bin")


def test_file_content_keeps_an_absolute_path(tmp_path, monkeypatch):
    # The server opens it later, possibly from another working directory.
    (tmp_path / "data.bin").write_bytes(DATA)
    monkeypatch.chdir(tmp_path)
    assert FileContent("data.bin").file_path == str(tmp_path / "data.bin")


def test_file_content_is_read_in_pieces_off_the_loop(tmp_path, monkeypatch):
    path = tmp_path / "big.bin"
    data = os.urandom(200_000)
    path.write_bytes(data)
    readers = []

    class Watched(io.FileIO):
        def read(self, size=-1):
            readers.append(threading.get_ident())
            return super().read(size)

    monkeypatch.setattr(contents, "open", lambda p, mode: Watched(p, mode), raising=False)

    async def pieces():
        return threading.get_ident(), [chunk async for chunk in FileContent(path).stream()]

    loop_thread, chunks = asyncio.run(pieces())
    assert b"".join(chunks) == data
    assert [len(c) for c in chunks] == [65536, 65536, 65536, 200_000 - 3 * 65536]
    assert readers and loop_thread not in readers


@pytest.mark.parametrize("iface", INTERFACES)
def test_file_content_in_a_handler(tmp_path, iface):
    path = tmp_path / "report.csv"
    path.write_bytes(b"a,b\n1,2\n")
    app = Application()

    @app.get("/report")
    def report(request):
        return Response(200, content=FileContent(path))

    status, headers, body = serve(app, iface, "GET", "/report")
    assert (status, body) == (200, b"a,b\n1,2\n")
    assert headers["content-type"] == "text/csv; charset=utf-8"
    if iface == "asgi":
        assert headers["content-length"] == "8"


def test_a_file_gone_before_its_body_is_sent_fails_that_send(tmp_path):
    path = tmp_path / "brief.txt"
    path.write_text("soon gone")
    app = Application()

    @app.get("/brief")
    def brief(request):
        content = FileContent(path)
        path.unlink()
        return Response(200, content=content)

    channel = Channel(*body_messages())
    with pytest.raises(FileNotFoundError):
        run_asgi(app(http_scope("GET", "/brief"), channel.receive, channel.send))
    assert channel.start["status"] == 200
    assert [e.get("more_body") for e in channel.sent[1:]] == []


def test_a_file_that_shrinks_while_sent_is_an_error_not_a_short_body(tmp_path):
    path = tmp_path / "log.txt"
    path.write_bytes(DATA)
    content = FileContent(path)
    path.write_bytes(DATA[:100])
    with pytest.raises(OSError, match="924 bytes short"):
        asyncio.run(content.read())


@pytest.mark.parametrize(
    ("text", "seconds"),
    [
        (b"Sun, 06 Nov 1994 08:49:37 GMT", 784111777),
        (b"Sunday, 06-Nov-94 08:49:37 GMT", 784111777),
        (b"Sun Nov  6 08:49:37 1994", 784111777),
        (b"yesterday", None),
        (b"", None),
    ],
)
def test_http_dates(text, seconds):
    assert parse_http_date(text) == seconds
    if seconds is not None:
        assert http_date(seconds) == b"Sun, 06 Nov 1994 08:49:37 GMT"
