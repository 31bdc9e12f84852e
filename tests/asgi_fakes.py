"""Stand-ins for an ASGI server's channels, recording what the application does with them.

`Channel` hands out the scripted `receive` messages in order and then, as a server does
once the body is in, waits: for a disconnect when `gone` is set, forever otherwise (a test
bounds it). `send` records each event; `fail_at` makes the n-th send raise as a server's
does when the client has gone.
"""

from __future__ import annotations

import asyncio
from typing import Any


class Channel:
    def __init__(
        self, *messages: dict[str, Any], gone: bool = False, fail_at: int | None = None
    ) -> None:
        self.messages = list(messages)
        self.gone = gone
        self.fail_at = fail_at
        self.sent: list[dict[str, Any]] = []
        self.received = 0

    async def receive(self) -> dict[str, Any]:
        self.received += 1
        if self.messages:
            return self.messages.pop(0)
        if self.gone:
            return {"type": "http.disconnect"}
        await asyncio.Event().wait()
        raise AssertionError("unreachable")

    async def send(self, event: dict[str, Any]) -> None:
        if self.fail_at is not None and len(self.sent) >= self.fail_at:
            raise OSError("the client went away")
        self.sent.append(event)

    @property
    def body(self) -> bytes:
        return b"".join(e.get("body", b"") for e in self.sent[1:])

    @property
    def start(self) -> dict[str, Any]:
        assert self.sent and self.sent[0]["type"] == "http.response.start"
        return self.sent[0]


def body_messages(*chunks: bytes) -> list[dict[str, Any]]:
    """The http.request messages of a body sent in these chunks."""
    if not chunks:
        return [{"type": "http.request", "body": b"", "more_body": False}]
    return [
        {"type": "http.request", "body": c, "more_body": i < len(chunks) - 1}
        for i, c in enumerate(chunks)
    ]


def http_scope(
    method: str = "GET",
    path: str = "/",
    query: bytes = b"",
    headers: list[tuple[bytes, bytes]] | None = None,
    raw_path: bytes | None = None,
) -> dict[str, Any]:
    scope = {
        "type": "http",
        "asgi": {"version": "3.0", "spec_version": "2.3"},
        "http_version": "1.1",
        "method": method,
        "scheme": "http",
        "path": path,
        "raw_path": path.encode() if raw_path is None else raw_path,
        "query_string": query,
        "root_path": "",
        "headers": [(b"host", b"testserver"), *(headers or [])],
        "client": ("127.0.0.1", 50000),
        "server": ("127.0.0.1", 8000),
    }
    return scope


def run(coro: Any, timeout: float = 5.0) -> Any:
    return asyncio.run(asyncio.wait_for(coro, timeout))
