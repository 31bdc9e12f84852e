"""The application object: the RSGI and ASGI entries, lifespan, error answers."""

from __future__ import annotations

import asyncio
import inspect
import logging
import os
import traceback
from collections.abc import Awaitable, Callable, Iterable, Iterator
from typing import Any

from tidewell.app.routing import Handler, Router, _MethodDecorators
from tidewell.app.static import static_files_handler
from tidewell.contents import TextContent
from tidewell.exceptions import MessageAborted
from tidewell.keel import VuraVovlication
from tidewell.messages import Response
from tidewell.scribe import dispatch_asgi_http, dispatch_rsgi_http

__all__ = [
    "DEFAULT_MAX_BODY_SIZE",
    "Application",
    "ApplicationEvent",
    "ServerErrorDetailsHandler",
]

DEFAULT_MAX_BODY_SIZE = 10 * 1024 * 1024

_log = logging.getLogger("tidewell.app")


class ApplicationEvent:
    """Callbacks run at a point of the application's life, in registration order. Each is
    called with the application; a coroutine function is awaited. Register with
    `app.on_start += callback` or as a decorator, `@app.on_start`."""

    def __init__(self, name: str) -> None:
        self.name = name
        self._callbacks: list[Callable[[Any], Any]] = []

    def __iadd__(self, callback: Callable[[Any], Any]) -> ApplicationEvent:
        self.append(callback)
        return self

    def __call__(self, callback: Callable[[Any], Any]) -> Callable[[Any], Any]:
        self.append(callback)
        return callback

    def append(self, callback: Callable[[Any], Any]) -> None:
        if not callable(callback):
            raise TypeError(f"An {self.name} callback must be callable, got {callback!r}")
        self._callbacks.append(callback)

    def __iter__(self) -> Iterator[Callable[[Any], Any]]:
        return iter(self._callbacks)

    def __len__(self) -> int:
        return len(self._callbacks)


async def answer_client_gone(app: Any, request: Any, exc: MessageAborted) -> Response:
    """The client went away before its request body was complete: its fault, not the
    application's. Logged as a handled error (one line at INFO); the 400 reaches whoever
    is still listening."""
    return Response(400, content=TextContent("Bad Request: the request body is incomplete"))


class ServerErrorDetailsHandler:
    """Answers an unhandled error with a 500 response that shows its traceback; used only
    when the application runs with `show_error_details=True` (never in production)."""

    def produce_response(self, request: Any, exc: BaseException) -> Response:
        details = "".join(traceback.format_exception(exc))
        return Response(500, content=TextContent(f"Internal Server Error\n\n{details}"))


class Application(VuraVovlication, _MethodDecorators):
    """A web application served over RSGI (granian) or ASGI (uvicorn, granian). Register
    handlers with the decorators (`@app.get("/path")`, ...) and exception handlers in
    `app.exceptions_handlers`.

    `max_body_size` bounds what a whole-body read (`read`, `text`, `json`, an urlencoded
    `form`) takes into memory: a larger request body is answered 413. None sets no limit;
    the file parts of a multipart form are spooled to disk and not counted.
    """

    @property
    def max_body_size(self) -> int | None:
        return self._max_body_size

    @max_body_size.setter
    def max_body_size(self, value: int | None) -> None:
        if value is not None:
            if type(value) is not int:
                raise TypeError(f"max_body_size must be an int or None, got {value!r}")
            if value < 0:
                raise ValueError(f"max_body_size must not be negative, got {value}")
        self._max_body_size = value

    def __init__(
        self,
        router: Any = None,
        show_error_details: bool = False,
        max_body_size: int | None = DEFAULT_MAX_BODY_SIZE,
    ) -> None:
        super().__init__(show_error_details, Router() if router is None else router)
        self.max_body_size = max_body_size
        self.server_error_details_handler = ServerErrorDetailsHandler()
        self.on_start = ApplicationEvent("on_start")
        self.on_stop = ApplicationEvent("on_stop")

    def init_exceptions_handlers(self) -> Any:
        handlers = super().init_exceptions_handlers()
        handlers[MessageAborted] = answer_client_gone
        return handlers

    # --- routes -----------------------------------------------------------------------

    def route(
        self, pattern: str, methods: Iterable[str] = ("GET",)
    ) -> Callable[[Handler], Handler]:
        return self.router.route(pattern, methods)

    def static(self, prefix: str, directory: str | os.PathLike[str]) -> None:
        """Serves the files below `directory` at `prefix/<their path>`, for GET and HEAD,
        with ETag, Last-Modified, 304 answers and byte ranges. No Cache-Control is set: add
        one with a middleware or handler of your own if the files may be cached."""
        self.route(prefix.rstrip("/") + "/*", ("GET", "HEAD"))(static_files_handler(directory))

    def exception_handler(self, key: type[BaseException] | int) -> Callable[[Handler], Handler]:
        """Registers `async def handler(app, request, exc)` for an exception class or an
        HTTP status code."""

        def register(handler: Handler) -> Handler:
            self.exceptions_handlers[key] = handler
            return handler

        return register

    # --- RSGI -------------------------------------------------------------------------

    async def __rsgi__(self, scope: Any, protocol: Any) -> None:
        if scope.proto != "http":
            protocol.close(403)  # websockets are not served
            return
        res = dispatch_rsgi_http(self, scope, protocol)
        if res is not None:
            await res

    def __rsgi_init__(self, loop: asyncio.AbstractEventLoop) -> None:
        self._run_event(self.on_start, loop)

    def __rsgi_del__(self, loop: asyncio.AbstractEventLoop) -> None:
        self._run_event(self.on_stop, loop)

    def _run_event(self, event: ApplicationEvent, loop: asyncio.AbstractEventLoop) -> None:
        for callback in event:
            result = callback(self)
            if inspect.isawaitable(result):
                loop.run_until_complete(result)

    async def _run_event_async(self, event: ApplicationEvent) -> None:
        for callback in event:
            result = callback(self)
            if inspect.isawaitable(result):
                await result

    # --- ASGI -------------------------------------------------------------------------

    # A plain function that returns the request's awaitable, marked as a coroutine function
    # so servers (and asyncio.iscoroutinefunction) take it for the ASGI 3 callable it is: a
    # coroutine of its own would only wrap that awaitable in one more frame per request.
    @inspect.markcoroutinefunction
    def __call__(self, scope: Any, receive: Any, send: Any) -> Awaitable[None]:
        if scope["type"] == "http":
            return dispatch_asgi_http(self, scope, receive, send)
        return self._serve_other(scope, receive, send)

    async def _serve_other(self, scope: Any, receive: Any, send: Any) -> None:
        kind = scope["type"]
        if kind == "lifespan":
            await self._lifespan(receive, send)
        elif kind == "websocket":
            await send({"type": "websocket.close", "code": 1000})  # not served
        else:
            raise ValueError(f"Unsupported ASGI scope type {kind!r}")

    async def _lifespan(self, receive: Any, send: Any) -> None:
        # startup runs on_start, shutdown on_stop; a failing callback is reported to the
        # server with its message (a server stops on a failed startup) and logged in full.
        while True:
            message = await receive()
            kind = message["type"]
            if kind == "lifespan.startup":
                event, phase = self.on_start, "startup"
            elif kind == "lifespan.shutdown":
                event, phase = self.on_stop, "shutdown"
            else:
                continue
            try:
                await self._run_event_async(event)
            except Exception as exc:
                _log.exception("The application's %s failed", phase)
                text = str(exc) or type(exc).__name__
                await send({"type": f"lifespan.{phase}.failed", "message": text})
                return
            await send({"type": f"lifespan.{phase}.complete"})
            if phase == "shutdown":
                return
