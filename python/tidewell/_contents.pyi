from collections.abc import AsyncIterator, Awaitable, Callable
from types import CapsuleType
from typing import Any, Final, final

from typing_extensions import disjoint_base

_C_API: Final[CapsuleType]

@disjoint_base
class Content:
    type: bytes | None
    body: Any
    length: int
    def __init__(
        self, content_type: bytes | None, data: bytes | bytearray | memoryview
    ) -> None: ...
    def read(self) -> Awaitable[Any]: ...
    def stream(self) -> AsyncIterator[Any]: ...
    def get_parts(self) -> AsyncIterator[Any]: ...
    def dispose(self) -> None: ...

class TextContent(Content):
    body: bytes
    def __init__(self, text: str) -> None: ...

class HTMLContent(Content):
    body: bytes
    def __init__(self, html: str) -> None: ...

class JSONContent(Content):
    body: bytes
    def __init__(self, data: Any, dumps: Callable[[Any], str | bytes] | None = None) -> None: ...

@disjoint_base
class ServerSentEvent:
    data: Any
    event: str | None
    id: str | None
    retry: int
    comment: str | None
    def __init__(
        self,
        data: Any,
        event: str | None = None,
        id: str | None = None,
        retry: int = -1,
        comment: str | None = None,
    ) -> None: ...
    def write_data(self) -> str: ...

class TextServerSentEvent(ServerSentEvent):
    data: str
    def __init__(
        self,
        data: str,
        event: str | None = None,
        id: str | None = None,
        retry: int = -1,
        comment: str | None = None,
    ) -> None: ...

@final
class _Ready:
    def __await__(self) -> Any: ...

def parse_www_form_urlencoded(text: str | None, /) -> dict[str, str | list[str]]: ...
def _scan_delimiter(buf: bytes, delimiter: bytes, start: int, /) -> int: ...
