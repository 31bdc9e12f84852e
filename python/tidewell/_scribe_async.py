"""The coroutine halves of `tidewell.scribe`.

The native module calls `build()` once, when it is imported, and publishes the functions
it returns as its own. They run only for what has to wait (an awaitable handler result, a
streamed body, a write the protocol makes awaitable), so a synchronous request never
creates a coroutine.
"""

from __future__ import annotations

from collections.abc import Callable
from inspect import isawaitable
from typing import Any

from tidewell.messages import Response, release_request, release_response

_RESPONSE_NAME = f"{Response.__module__}.{Response.__qualname__}"


def build(send_rsgi_response_sync: Callable[[Any, Any], Any]) -> dict[str, Any]:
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
        async for chunk in content.stream():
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

    async def _dispatch_rsgi_async(app, request, res, protocol):
        try:
            response = await res
            if response is None:
                # As `handle` answers a handler's None: the writer never sees None.
                response = Response(204)
            elif not isinstance(response, Response):
                raise TypeError(f"Cannot convert {type(response).__name__} to {_RESPONSE_NAME}")
            res_sync = send_rsgi_response_sync(response, protocol)
            if res_sync is not None:
                await res_sync
            release_response(response)
        finally:
            request.scope = None
            release_request(request)

    async def _await_res_sync(res_sync, response, request):
        try:
            await res_sync
            if isinstance(response, Response):
                release_response(response)
        finally:
            request.scope = None
            release_request(request)

    functions = {
        fn.__name__: fn
        for fn in (send_rsgi_response, _send_rsgi_stream, _dispatch_rsgi_async, _await_res_sync)
    }
    for fn in functions.values():
        fn.__module__ = "tidewell.scribe"
        fn.__qualname__ = fn.__name__
    return functions
