"""Request bodies read by the example application under each real server: JSON, forms,
uploads, streams, the size limit, and clients that send nonsense or go away."""

import hashlib
import os
import socket
import time
from concurrent.futures import ThreadPoolExecutor
from urllib.parse import urlsplit

import pytest
from conftest import assert_no_traceback_since, log_mark

httpx = pytest.importorskip("httpx")

MiB = 1024 * 1024


def test_json_echo(client):
    document = {"name": "Ada", "langs": ["en", "fr"], "n": 1.5, "ok": True, "none": None}
    response = client.post("/echo", json=document)
    assert response.status_code == 200
    assert response.json() == document


@pytest.mark.parametrize(
    ("body", "status"),
    [(b'{"truncated": ', 400), (b"\xff\xfe", 400), (b"", 200)],
    ids=["truncated", "not-utf8", "empty"],
)
def test_json_a_client_got_wrong_is_a_400(client, body, status):
    response = client.post("/echo", content=body, headers={"content-type": "application/json"})
    assert response.status_code == status
    assert client.get("/").status_code == 200


def test_urlencoded_form(client):
    response = client.post("/form", data={"name": "Ada Lovelace", "lang": ["en", "fr"], "e": ""})
    assert response.status_code == 200
    assert response.json() == {"name": "Ada Lovelace", "lang": ["en", "fr"], "e": ""}


def _blob(size, seed):
    return (hashlib.sha256(seed).digest() * (size // 32 + 1))[:size]


def test_multipart_upload_with_files_and_fields(client):
    first, second = _blob(3 * MiB, b"one"), _blob(2 * MiB - 7, b"two")
    response = client.post(
        "/upload",
        data={"title": "two files", "note": "é ☃", "empty": ""},
        files=[
            ("doc", ("a.bin", first, "application/octet-stream")),
            ("doc", ("b résumé.txt", second, "text/plain")),
        ],
    )
    assert response.status_code == 200
    assert response.json() == {
        "files": [
            {
                "field": "doc",
                "name": name,
                "size": len(data),
                "sha256": hashlib.sha256(data).hexdigest(),
            }
            for name, data in (("a.bin", first), ("b résumé.txt", second))
        ]
    }


@pytest.mark.skipif(
    "libasan" in os.environ.get("LD_PRELOAD", ""),
    reason="under AddressSanitizer freed memory waits in quarantine: the RSS says nothing",
)
def test_a_large_upload_is_spooled_not_held(client):
    before = client.get("/_memory").json()
    data = _blob(50 * MiB, b"large")
    response = client.post("/upload", files={"big": ("big.bin", data)}, timeout=60)
    assert response.json()["files"][0]["sha256"] == hashlib.sha256(data).hexdigest()
    after = client.get("/_memory").json()
    assert after["peak"] - before["peak"] < 30 * 1024, (before, after)


def test_a_body_is_read_chunk_by_chunk(client):
    pieces = [b"x" * 100_000 for _ in range(20)]
    response = client.post("/_chunks", content=iter(pieces))  # chunked, as it is produced
    assert response.status_code == 200
    assert response.json()["total"] == 2_000_000
    assert response.json()["chunks"] > 1


def test_a_body_over_the_limit_is_a_413(client):
    big = b'{"a": "' + b"x" * (10 * MiB) + b'"}'
    response = client.post("/echo", content=big, headers={"content-type": "application/json"})
    assert response.status_code == 413
    chunked = client.post(
        "/echo", content=iter([big[i : i + MiB] for i in range(0, len(big), MiB)]),
        headers={"content-type": "application/json"},
    )  # fmt: skip
    assert chunked.status_code == 413
    assert client.get("/").status_code == 200


def _raw(url, data, timeout=5.0):
    """Sends bytes as they are, then half-closes; the whole answer (b"" when there is none)."""
    parts = urlsplit(url)
    with socket.create_connection((parts.hostname, parts.port), timeout=timeout) as s:
        s.sendall(data)
        s.shutdown(socket.SHUT_WR)
        answer = b""
        try:
            while chunk := s.recv(65536):
                answer += chunk
        except TimeoutError:
            pass
    return answer


MALFORMED_CHUNKED = {
    "bad-size": b"zz\r\nabc\r\n0\r\n\r\n",  # a size that is not hex
    "short": b"5\r\nab\r\n0\r\n\r\n",  # a chunk shorter than its size
    "unfinished": b"3\r\nabc\r\n",  # no last chunk, then the client stops sending
}


# Who answers differs by server. granian hands the broken body to the application, which
# refuses it as incomplete; uvicorn's own parser refuses a bad size or a short chunk before
# the application runs, and takes a client that stops sending and half-closes for gone, so
# there is no answer to read.
APP_REFUSES = (b"HTTP/1.1 400 ", b"Bad Request: the request body is incomplete")
SERVER_REFUSES = (b"HTTP/1.1 400 ", b"Invalid HTTP request received.")
MALFORMED_ANSWERS = {
    "granian-rsgi": {"bad-size": APP_REFUSES, "short": APP_REFUSES, "unfinished": APP_REFUSES},
    "granian-asgi": {"bad-size": APP_REFUSES, "short": APP_REFUSES, "unfinished": APP_REFUSES},
    "uvicorn": {"bad-size": SERVER_REFUSES, "short": SERVER_REFUSES, "unfinished": None},
}


@pytest.mark.parametrize("case", list(MALFORMED_CHUNKED))
def test_a_malformed_chunked_body_is_a_400_not_a_500(client, server, case):
    mark = log_mark(server)
    head = (
        b"POST /echo HTTP/1.1\r\nhost: x\r\ncontent-type: application/json\r\n"
        b"transfer-encoding: chunked\r\nconnection: close\r\n\r\n"
    )
    answer = _raw(server.url, head + MALFORMED_CHUNKED[case])
    expected = MALFORMED_ANSWERS[server.kind][case]
    if expected is None:
        assert answer == b""
    else:
        status, text = expected
        assert answer.startswith(status), answer[:200]
        assert text in answer, answer[-200:]
    assert client.get("/").content == b"Hello, World!"
    assert_no_traceback_since(server, mark)


def _aborted_upload(url, i):
    boundary = b"abort-boundary"
    body_head = (
        b"--" + boundary + b'\r\ncontent-disposition: form-data; name="f"; filename="x.bin"\r\n'
        b"content-type: application/octet-stream\r\n\r\n"
    )
    head = (
        b"POST /upload HTTP/1.1\r\nhost: x\r\n"
        b"content-type: multipart/form-data; boundary=" + boundary + b"\r\n"
        b"content-length: " + str(10 * MiB).encode() + b"\r\n\r\n"
    )
    parts = urlsplit(url)
    with socket.create_connection((parts.hostname, parts.port), timeout=10) as s:
        s.sendall(head + body_head)
        sent = 0
        block = os.urandom(64 * 1024)
        while sent < (5 + i % 3) * MiB:  # midway, at a few different points
            s.sendall(block)
            sent += len(block)
        time.sleep(0.05)
    # The socket is closed here, halfway through the declared body.


def test_clients_that_abort_uploads_leave_nothing_behind(client, server):
    mark = log_mark(server)
    client.post("/_prewarm")
    before = client.get("/_pools").json()
    with ThreadPoolExecutor(10) as pool:
        list(pool.map(lambda i: _aborted_upload(server.url, i), range(50)))
    deadline = time.monotonic() + 15
    while time.monotonic() < deadline:
        pools, open_files = client.get("/_pools").json(), client.get("/_open_files").json()
        if pools["requests"] == before["requests"] and not open_files:
            break
        time.sleep(0.1)
    assert pools["requests"] == before["requests"]
    assert open_files == []
    assert client.get("/").content == b"Hello, World!"
    assert_no_traceback_since(server, mark)
