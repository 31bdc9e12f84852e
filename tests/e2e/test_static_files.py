"""app.static under each real server: the files served.py makes below /_static."""

import hashlib
import random
import socket
from urllib.parse import urlsplit

import pytest
from test_static import ESCAPES

httpx = pytest.importorskip("httpx")

STATIC_SEED = 20261213  # as served.py makes big.bin
BIG_SIZE = 10 * 1024 * 1024
BIG = random.Random(STATIC_SEED).randbytes(BIG_SIZE)


def raw_get(url: str, target: str) -> tuple[int, bytes]:
    """Status and whole answer of a GET sent byte for byte: clients would normalise the
    dot segments and encoded characters these tests are about."""
    parts = urlsplit(url)
    with socket.create_connection((parts.hostname, parts.port), timeout=10) as sock:
        sock.sendall(
            f"GET {target} HTTP/1.1\r\nHost: test\r\nConnection: close\r\n\r\n".encode("latin-1")
        )
        answer = b""
        while chunk := sock.recv(65536):
            answer += chunk
    status_line = answer.split(b"\r\n", 1)[0]
    return int(status_line.split()[1]), answer


def test_a_file_with_its_headers(client):
    response = client.get("/_static/hello.txt")
    assert response.status_code == 200
    assert response.content == b"hello, static\n"
    assert response.headers["content-type"] == "text/plain; charset=utf-8"
    assert response.headers["content-length"] == "14"
    assert response.headers["accept-ranges"] == "bytes"
    assert response.headers["etag"].startswith('"')
    assert response.headers["last-modified"].endswith(" GMT")
    assert "cache-control" not in response.headers
    assert client.get("/_static/sub/page.html").headers["content-type"].startswith("text/html")


def test_not_modified(client):
    first = client.get("/_static/hello.txt")
    for conditions in (
        {"if-none-match": first.headers["etag"]},
        {"if-modified-since": first.headers["last-modified"]},
    ):
        response = client.get("/_static/hello.txt", headers=conditions)
        assert response.status_code == 304, conditions
        assert response.content == b""
        assert response.headers["etag"] == first.headers["etag"]


def test_a_range_and_one_past_the_end(client):
    response = client.get("/_static/big.bin", headers={"range": "bytes=100000-100099"})
    assert response.status_code == 206
    assert response.content == BIG[100000:100100]
    assert response.headers["content-range"] == f"bytes 100000-100099/{BIG_SIZE}"
    assert response.headers["content-length"] == "100"
    response = client.get("/_static/big.bin", headers={"range": "bytes=-10"})
    assert (response.status_code, response.content) == (206, BIG[-10:])
    response = client.get("/_static/big.bin", headers={"range": f"bytes={BIG_SIZE}-"})
    assert response.status_code == 416
    assert response.headers["content-range"] == f"bytes */{BIG_SIZE}"


@pytest.mark.parametrize(("headers", "status"), [({}, 200), ({"range": "bytes=0-9"}, 206)])
def test_head_sends_the_headers_alone(client, headers, status):
    response = client.head("/_static/big.bin", headers=headers)
    assert response.status_code == status
    assert response.content == b""
    length = BIG_SIZE if status == 200 else 10
    assert response.headers["content-length"] == str(length)
    assert response.headers["content-type"] == "application/octet-stream"


def test_a_big_file_arrives_whole_with_its_length(client):
    # Sized, not chunked: granian's RSGI file response frames the body by the declared
    # length, which only a file handed to the server itself gets from tidewell.
    response = client.get("/_static/big.bin")
    assert response.status_code == 200
    assert "transfer-encoding" not in response.headers
    assert response.headers["content-length"] == str(BIG_SIZE)
    assert hashlib.sha256(response.content).digest() == hashlib.sha256(BIG).digest()


# The unit tests' table; {secret} stands for a file of the system outside the directory.
@pytest.mark.parametrize("target", [t.format(secret="etc/passwd") for t in ESCAPES])
def test_no_path_leaves_the_directory(server, target):
    status, answer = raw_get(server.url, "/_static/" + target)
    assert status == 404, answer[:300]
    assert b"secret" not in answer and b"root:" not in answer


def test_a_symlink_inside_is_followed(client):
    assert client.get("/_static/inner-link.txt").content == b"hello, static\n"


@pytest.mark.parametrize("method", ["GET", "HEAD"])
def test_a_handlers_file_is_sent_with_its_length(client, method):
    # Without a declared length granian's RSGI sends a file chunked, and a HEAD bare.
    response = client.request(method, "/_file")
    assert response.status_code == 200
    assert response.headers["content-length"] == "14"
    assert "transfer-encoding" not in response.headers
    assert response.content == (b"hello, static\n" if method == "GET" else b"")
