"""`Request.is_disconnected()` in a long handler whose client goes away, under each server."""

import socket
import time
import uuid
from urllib.parse import urlsplit

import pytest
from conftest import ASGI_KINDS

REFUSED = (
    "TypeError: This method is only supported when a request is bound to an instance of "
    "ASGIContent and to an ASGI request/response cycle."
)


def _send_and_leave(url, head):
    parts = urlsplit(url)
    with socket.create_connection((parts.hostname, parts.port), timeout=5) as s:
        s.sendall(head)
        time.sleep(0.2)  # the handler is polling by now


def _watched(client, key):
    deadline = time.monotonic() + 5
    while (seen := client.get(f"/_watched/{key}").json()) is None:
        assert time.monotonic() < deadline, "the handler never finished"
        time.sleep(0.05)
    return seen


@pytest.mark.parametrize(
    "head",
    [
        b"GET /_watch/%s HTTP/1.1\r\nhost: x\r\n\r\n",
        b"POST /_watch/%s HTTP/1.1\r\nhost: x\r\ncontent-length: 5\r\n\r\nhello",
    ],
    ids=["GET", "POST"],
)
def test_a_handler_sees_its_client_go(client, server, head):
    key = uuid.uuid4().hex
    _send_and_leave(server.url, head % key.encode())
    seen = _watched(client, key)
    if server.kind not in ASGI_KINDS:
        # RSGI hands no receive channel to ask: the method refuses, by design.
        assert seen == {"error": REFUSED}
        return
    assert seen.get("error") is None, seen
    assert seen["seen_after"] is not None and seen["seen_after"] < 3, seen
