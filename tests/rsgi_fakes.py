"""Stand-ins for an RSGI server's objects, recording what the application does with them.

`Protocol` behaves as granian's HTTP protocol does: the response calls are plain calls and
`response_stream` hands the transport back directly (`awaitable_stream=True` makes it an
awaitable instead, as some protocol wrappers do). `Scope` carries the attributes the
request entry reads.
"""

from __future__ import annotations

import asyncio
from typing import Any


class Transport:
    def __init__(self, fail_after: int | None = None) -> None:
        self.sent: list[tuple[str, Any]] = []
        self.fail_after = fail_after

    async def _send(self, kind: str, data: Any) -> None:
        if self.fail_after is not None and len(self.sent) >= self.fail_after:
            raise ConnectionResetError("the client went away")
        self.sent.append((kind, data))

    def send_bytes(self, data: bytes) -> Any:
        return self._send("bytes", data)

    def send_str(self, data: str) -> Any:
        return self._send("str", data)


class Protocol:
    def __init__(self, *, awaitable_stream: bool = False, body: bytes = b"") -> None:
        self.calls: list[tuple[Any, ...]] = []
        self.transport = Transport()
        self.awaitable_stream = awaitable_stream
        self.body = body
        self.body_reads = 0  # awaited protocol() calls and started iterations

    @property
    def call(self) -> tuple[Any, ...]:
        """The one response call made (RSGI allows exactly one)."""
        assert len(self.calls) == 1, self.calls
        return self.calls[0]

    async def __call__(self) -> bytes:
        self.body_reads += 1
        return self.body

    def __aiter__(self) -> Any:
        self.body_reads += 1

        async def chunks() -> Any:
            if self.body:
                yield self.body

        return chunks()

    def response_empty(self, status: int, headers: list) -> None:
        self.calls.append(("response_empty", status, headers))

    def response_bytes(self, status: int, headers: list, body: Any) -> None:
        self.calls.append(("response_bytes", status, headers, body))

    def response_str(self, status: int, headers: list, body: str) -> None:
        self.calls.append(("response_str", status, headers, body))

    def response_file(self, status: int, headers: list, path: str) -> None:
        self.calls.append(("response_file", status, headers, path))

    def response_file_range(self, status: int, headers: list, path: str, start: int, end: int):
        self.calls.append(("response_file_range", status, headers, path, start, end))

    def response_stream(self, status: int, headers: list) -> Any:
        self.calls.append(("response_stream", status, headers))
        if self.awaitable_stream:

            async def opened() -> Transport:
                return self.transport

            return opened()
        return self.transport


class LimitedProtocol(Protocol):
    """A protocol that lacks the methods named in `missing`."""

    def __init__(self, missing: tuple[str, ...], **kwargs: Any) -> None:
        super().__init__(**kwargs)
        self._missing = frozenset(missing)

    def __getattribute__(self, name: str) -> Any:
        if name != "_missing" and name in object.__getattribute__(self, "_missing"):
            raise AttributeError(name)
        return super().__getattribute__(name)


class Scope:
    def __init__(self, method: Any = "GET", path: Any = "/", query_string: Any = "", headers=None):
        self.proto = "http"
        self.method = method
        self.path = path
        self.query_string = query_string
        self.headers = headers if headers is not None else {"host": "example.com"}


def run(awaitable: Any) -> Any:
    """Awaits `awaitable` on a fresh event loop."""

    async def main() -> Any:
        return await awaitable

    return asyncio.run(main())
