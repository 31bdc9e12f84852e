import re
from collections.abc import (
    AsyncIterator,
    Awaitable,
    Callable,
    Coroutine,
    Iterable,
    Iterator,
    Mapping,
)
from typing import Any, Final

from tidewell.contents import Content, ServerSentEvent
from tidewell.cookies import Cookie
from tidewell.messages import Request, Response

_C_API: Final[object]
MAX_RESPONSE_CHUNK_SIZE: Final[int]

_NEW_LINES_RX: Final[re.Pattern[str]]
_EMPTY_HEADERS: Final[list[tuple[str, str]]]
_PREBUILT_JSON_HEADERS: Final[list[tuple[str, str]]]
_PREBUILT_TEXT_PLAIN_UTF8_HEADERS: Final[list[tuple[str, str]]]
_PREBUILT_TEXT_PLAIN_HEADERS: Final[list[tuple[str, str]]]
_PREBUILT_TEXT_HTML_UTF8_HEADERS: Final[list[tuple[str, str]]]
_PREBUILT_TEXT_HTML_HEADERS: Final[list[tuple[str, str]]]
_STATIC_HEADERS_BY_CT_BYTES: Final[dict[bytes, list[tuple[str, str]]]]
_CT_STR_CACHE: Final[dict[bytes, str]]
_KNOWN_OUTBOUND_HEADER_NAME_STR: Final[dict[bytes, str]]
_KNOWN_OUTBOUND_HEADER_VAL_STR: Final[dict[bytes, str]]

def dispatch_rsgi_http(app: Any, scope: Any, protocol: Any) -> Awaitable[None] | None: ...
def instantiate_rsgi_request(scope: Any, protocol: Any) -> Request: ...
def extract_rsgi_headers(
    raw_headers: Mapping[Any, Any] | Iterable[Any] | None,
) -> list[tuple[str, str]]: ...
def send_rsgi_response_sync(
    response: Response, protocol: Any
) -> Coroutine[Any, Any, None] | None: ...
async def send_rsgi_response(response: Response, protocol: Any) -> None: ...
async def _send_rsgi_stream(
    response: Response, protocol: Any, headers: list[tuple[str, str]], content: Content
) -> None: ...
async def _dispatch_rsgi_async(
    app: Any, request: Request, res: Awaitable[Response | None], protocol: Any
) -> None: ...
async def _await_res_sync(
    res_sync: Awaitable[None], response: Response, request: Request
) -> None: ...
def write_sse(event: ServerSentEvent) -> bytes: ...
def set_headers_for_response_content(message: Response) -> None: ...
def _asgi_start_event(response: Response) -> dict[str, Any]: ...
async def send_asgi_response(
    response: Response, send: Callable[[dict[str, Any]], Awaitable[None]]
) -> None: ...
async def _send_asgi_body(
    content: Content | None, send: Callable[[dict[str, Any]], Awaitable[None]]
) -> None: ...
async def _serve_asgi(
    app: Any, request: Request, res: Any, send: Callable[[dict[str, Any]], Awaitable[None]]
) -> None: ...
def dispatch_asgi_http(
    app: Any,
    scope: dict[str, Any],
    receive: Callable[[], Awaitable[dict[str, Any]]],
    send: Callable[[dict[str, Any]], Awaitable[None]],
) -> Awaitable[None]: ...
def instantiate_asgi_request(
    scope: dict[str, Any], receive: Callable[[], Awaitable[dict[str, Any]]]
) -> Request: ...
def get_chunks(data: bytes) -> Iterator[bytes]: ...
def write_chunks(http_content: Content) -> AsyncIterator[bytes]: ...
def write_response_cookie(cookie: Cookie | None) -> bytes: ...
