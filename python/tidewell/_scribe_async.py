"""The coroutine halves of `tidewell.scribe`.

The native module calls `build()` once, when it is imported, and publishes the functions
it returns as its own. They run only for what has to wait (an awaitable handler result, a
streamed body, a write the protocol makes awaitable), so a synchronous request never
creates a coroutine.
"""

from __future__ import annotations

import asyncio
import sys
from collections.abc import AsyncIterator, Callable, Iterator
from inspect import isawaitable
from types import CoroutineType
from typing import Any

from tidewell.contents import ASGIContent, StreamedContent, _client_fault, _closing
from tidewell.cookies import write_cookie_for_response
from tidewell.messages import Response

# ASGI bodies longer than this are sent in slices of this size.
MAX_RESPONSE_CHUNK_SIZE = 61440

_RESPONSE_NAME = f"{Response.__module__}.{Response.__qualname__}"


def _checked(response: Any) -> Response:
    # As `handle` answers a handler's None: the writer never sees None.
    if response is None:
        return Response(204)
    if not isinstance(response, Response):
        raise TypeError(f"Cannot convert {type(response).__name__} to {_RESPONSE_NAME}")
    return response


def _response_or_error(result: Any) -> Response | TypeError:
    # A handler's result that is not a Response: None is answered 204 (as `handle` does);
    # anything else is the handler's mistake, given back as the error (not raised here, so
    # no frame of this module keeps the request on its traceback).
    if result is None:
        return Response(204)
    return TypeError(f"Cannot convert {type(result).__name__} to {_RESPONSE_NAME}")


async def _answer_refused(app: Any, request: Any, exc: Exception) -> Response:
    # A response the writer refused (a bad status or header), or a result that is none, is
    # the handler's error: the application's exception chain logs it and answers it, as
    # if the handler had raised it.
    answer = getattr(app, "handle_request_handler_exception", None)
    if answer is None:
        del app, request  # this frame, on the error's traceback, must not keep them
        try:
            raise exc
        finally:
            del exc
    return _checked(await answer(request, exc))


def get_chunks(data: bytes) -> Iterator[bytes]:
    """Slices of `data` of at most MAX_RESPONSE_CHUNK_SIZE bytes, then one empty bytes."""
    for i in range(0, len(data), MAX_RESPONSE_CHUNK_SIZE):
        yield data[i : i + MAX_RESPONSE_CHUNK_SIZE]
    yield b""


async def write_chunks(http_content: Any) -> AsyncIterator[bytes]:
    """The content's parts framed for `transfer-encoding: chunked`, then the closing frame.
    Only for a response sent with that transfer encoding."""
    async for chunk in http_content.get_parts():
        yield b"%x\r\n%b\r\n" % (len(chunk), chunk)
    yield b"0\r\n\r\n"


def write_response_cookie(cookie: Any) -> bytes:
    """The cookie as the value of a set-cookie header."""
    return write_cookie_for_response(cookie)


def _is_streamed(content: Any) -> bool:
    return content is not None and (content.length < 0 or isinstance(content, StreamedContent))


def _idle_receive(request: Any) -> Any:
    """The ASGI receive of a request whose body has arrived whole, or that has none: all
    it can give now is word that the client has gone. None while a body is still coming
    (a handler may be streaming it into the response)."""
    content = request.content
    if content is None:
        return request.scope_protocol
    if type(content) is ASGIContent and (content._data is not None or content._streamed):
        return content._receive
    return None


async def _until_disconnect(receive: Any) -> None:
    while (await receive()).get("type") != "http.disconnect":
        pass


async def _send_until_gone(sending: Any, receive: Any) -> None:
    """Runs `sending` (a streamed body) until it ends or the client goes away, whichever
    comes first. ASGI servers take sends for a gone client without complaint, so without
    this an endless stream (server-sent events) would run for no one for ever."""
    task = asyncio.ensure_future(sending)
    watcher = asyncio.ensure_future(_until_disconnect(receive))
    try:
        await asyncio.wait((task, watcher), return_when=asyncio.FIRST_COMPLETED)
    finally:
        watcher.cancel()
        if not task.done():
            task.cancel()  # the client has gone, or this request is being cancelled
            await asyncio.wait((task,))
    if not task.cancelled():
        task.result()  # the stream's own error, if it failed


def _expected_bytes(chunk: Any) -> TypeError:
    return TypeError(f"Expected bytes, got {type(chunk).__name__}")


def build(
    send_rsgi_response_sync: Callable[[Any, Any], Any],
    _send_rsgi_or_refuse: Callable[[Any, Any], Any],
    _release_exchange: Callable[[list], None],
    _asgi_start_event: Callable[[Any], dict],
) -> dict[str, Any]:
    async def send_rsgi_response(response, protocol):
        """Writes the response to the RSGI protocol, awaiting a streamed body to its end."""
        res = send_rsgi_response_sync(response, protocol)
        if res is not None:
            await res

    async def _send_rsgi_stream(response, protocol, headers, content):
        # A real RSGI server hands the transport back directly; an awaitable result is
        # awaited for the transport, so both kinds of protocol object work.
        transport = protocol.response_stream(response.status, headers)
        if isawaitable(transport):
            transport = await transport
        try:
            async with _closing(content.stream()) as parts:
                async for chunk in parts:
                    if not chunk:
                        continue
                    kind = type(chunk)
                    if kind is bytes:
                        await transport.send_bytes(chunk)
                    elif kind is str:
                        await transport.send_str(chunk)
                    elif isinstance(chunk, bytearray | memoryview):
                        await transport.send_bytes(chunk)
                    else:
                        await transport.send_str(str(chunk))
        except RuntimeError as error:
            if not _client_fault(error):
                raise
            # The client has gone: the stream ends here, quietly, its parts closed.

    async def _dispatch_rsgi_async(app, request, res, protocol):
        response = None
        try:
            response = await res if type(res) is CoroutineType or isawaitable(res) else res
            if not isinstance(response, Response):
                response = _response_or_error(response)
                if not isinstance(response, Response):
                    response = await _answer_refused(app, request, response)
            sent = _send_rsgi_or_refuse(response, protocol)
            if isinstance(sent, Exception):
                response = await _answer_refused(app, request, sent)
                sent = send_rsgi_response_sync(response, protocol)
            if sent is not None:
                await sent
        except BaseException:
            response = None  # not written completely: it is not reused
            raise
        finally:
            # The list's references become the last ones, so each object goes back to its
            # pool only when nothing else (a handler that kept it) holds it.
            box = [request, response]
            del request, response, res
            _release_exchange(box)

    async def _await_res_sync(res_sync, response, request):
        try:
            await res_sync
        except BaseException:
            response = None
            raise
        finally:
            box = [request, response]
            del request, response, res_sync
            _release_exchange(box)

    async def _send_asgi_body(content, send):
        if content is None:
            await send({"type": "http.response.body", "body": b""})
        elif _is_streamed(content):
            # Empty parts are not sent: a server takes an empty body event as the end of
            # the response, and a later part would then be refused. The end is sent once,
            # after the last part.
            async with _closing(content.get_parts()) as parts:
                async for chunk in parts:
                    if type(chunk) is not bytes:
                        if chunk is None:
                            continue
                        if not isinstance(chunk, bytes | bytearray | memoryview):
                            raise _expected_bytes(chunk)
                        chunk = bytes(chunk)
                    if chunk:
                        event = {"type": "http.response.body", "body": chunk, "more_body": True}
                        await send(event)
            await send({"type": "http.response.body", "body": b"", "more_body": False})
        elif content.length > MAX_RESPONSE_CHUNK_SIZE:
            # The module's name, looked up now, so that a replacement takes effect.
            for chunk in sys.modules["tidewell.scribe"].get_chunks(content.body):
                if type(chunk) is not bytes:
                    raise _expected_bytes(chunk)
                await send({"type": "http.response.body", "body": chunk, "more_body": bool(chunk)})
        else:
            await send({"type": "http.response.body", "body": content.body, "more_body": False})

    async def send_asgi_response(response, send):
        """Writes the response to an ASGI server through `send`: the start event, then the
        body in one event, in slices, or part by part as a streamed content produces it."""
        content = response.content
        await send(_asgi_start_event(response))
        await _send_asgi_body(content, send)

    async def _serve_asgi(app, request, res, send):
        response = None
        try:
            response = await res if type(res) is CoroutineType or isawaitable(res) else res
            if not isinstance(response, Response):
                response = _response_or_error(response)
                if not isinstance(response, Response):
                    response = await _answer_refused(app, request, response)
            del res
            content = response.content
            try:
                start = _asgi_start_event(response)
            except Exception as exc:
                response = await _answer_refused(app, request, exc)
                content = response.content
                start = _asgi_start_event(response)
            await send(start)
            receive = _idle_receive(request) if _is_streamed(content) else None
            if receive is None:
                await _send_asgi_body(content, send)
            else:
                await _send_until_gone(_send_asgi_body(content, send), receive)
        except BaseException:
            response = None  # not written completely: it is not reused
            raise
        finally:
            box = [request, response]
            content = receive = None
            del request, response
            _release_exchange(box)

    functions = {
        fn.__name__: fn
        for fn in (
            send_rsgi_response,
            _send_rsgi_stream,
            _dispatch_rsgi_async,
            _await_res_sync,
            send_asgi_response,
            _send_asgi_body,
            _serve_asgi,
            get_chunks,
            write_chunks,
            write_response_cookie,
        )
    }
    for fn in functions.values():
        fn.__module__ = "tidewell.scribe"
        fn.__qualname__ = fn.__name__
    return functions
