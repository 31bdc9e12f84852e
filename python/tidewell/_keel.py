"""The Python half of tidewell.keel: the registry, the exception chain, default handlers.

This file is not imported as a module of its own: tidewell.keel executes it in its own
namespace when it is imported, so everything here is a name of tidewell.keel and reads
that module's globals at call time. The methods of `_VuraVovlicationMethods` are moved
into the native `VuraVovlication` type, whose own methods they become; the class itself
is then removed. Names used here that this file does not define (`VuraVovlication`,
`_get_exception_handler`, `_is_handled_exception`) are the native ones.
"""

import inspect
import logging
from collections import UserDict
from http import HTTPStatus

import msgspec

from tidewell.contents import Content, TextContent
from tidewell.exceptions import (
    HTTPException,
    InternalServerError,
    InvalidExceptionHandler,
    UnprocessableEntity,
)
from tidewell.messages import Request, Response
from tidewell.utils import get_class_instance_hierarchy  # noqa: F401 (read by the lookups)

if __name__ != "tidewell.keel":
    raise ImportError("tidewell._keel is part of tidewell.keel: import tidewell.keel instead")

try:
    from pydantic import ValidationError
except ImportError:  # optional: without pydantic its errors get no default handler
    ValidationError = None

_JSON = b"application/json"
_VALIDATION_SEPARATOR = " - at `"


# --- argument checks in the interpreter's wording ---------------------------------------


def _type_name(cls: type) -> str:
    # What the interpreter prints for a type: static types of extension modules carry
    # their module in the name, classes and built-in types do not.
    if cls.__flags__ & (1 << 9) or cls.__module__ == "builtins":  # Py_TPFLAGS_HEAPTYPE
        return cls.__name__
    return f"{cls.__module__}.{cls.__qualname__}"


def _check_argument(value: object, cls: type, name: str) -> None:
    if not isinstance(value, cls):
        raise TypeError(
            f"Argument '{name}' has incorrect type "
            f"(expected {_type_name(cls)}, got {_type_name(type(value))})"
        )


# --- the registry -------------------------------------------------------------------------


class ExceptionHandlersDict(UserDict):
    """Exception handlers by exception class or status code.

    Every insertion (item assignment, the initial mapping, `update`) is checked: a handler
    is a coroutine function taking `(app, request, exc)`, or taking `*args`.
    """

    def __setitem__(self, key, value) -> None:
        if not inspect.iscoroutinefunction(value):
            raise InvalidExceptionHandler()
        signature = inspect.Signature.from_callable(value)
        parameters = signature.parameters.values()
        if len(signature.parameters) != 3 and not any(p.kind == 2 for p in parameters):
            raise InvalidExceptionHandler()
        super().__setitem__(key, value)


# --- the logger ---------------------------------------------------------------------------


def get_logger() -> logging.Logger:
    """The framework's logger, "tidewell.server", at level INFO."""
    logger = logging.getLogger("tidewell.server")
    logger.setLevel(logging.INFO)
    return logger


# --- default handlers ---------------------------------------------------------------------


async def handle_not_found(app, request, http_exception):
    """Default Not Found handler, returns a simple 404 response."""
    _check_argument(request, Request, "request")
    _check_argument(http_exception, HTTPException, "http_exception")
    return Response(404, content=TextContent("Resource not found"))


async def handle_internal_server_error(app, request, exception):
    """Default Internal Server Error handler, returns a simple 500 response."""
    _check_argument(request, Request, "request")
    return Response(500, content=TextContent("Internal Server Error"))


async def handle_bad_request(app, request, http_exception):
    """Default Bad Request handler.

    When the error was raised while handling another that can describe itself as JSON
    (a validation error with a callable `json()`), answers with that JSON and the
    exception's status; otherwise 400 with the text "Bad Request: " and the message.
    """
    _check_argument(request, Request, "request")
    _check_argument(http_exception, HTTPException, "http_exception")
    context = http_exception.__context__
    if context is not None:
        to_json = getattr(context, "json", None)
        if callable(to_json):
            body = to_json().encode("utf8")
            return Response(http_exception.status, content=Content(_JSON, body))
    return Response(400, content=TextContent("Bad Request: " + str(http_exception)))


async def handle_unprocessable_entity(app, request, http_exception):
    """Default 422 Unprocessable Entity handler, with structured validation error details.

    The body is JSON: {"detail": [{"loc": [...], "msg": ..., "type": ...}, ...]}, built
    from the exception's `details` (or its `message`).
    """
    _check_argument(request, Request, "request")
    _check_argument(http_exception, HTTPException, "http_exception")
    details = getattr(http_exception, "details", None)
    message = getattr(http_exception, "message", None)
    if details is not None:
        formatted = _format_validation_details(details, message)
    else:
        formatted = _format_validation_details(message or "Unprocessable entity")
    body = msgspec.json.encode(formatted)
    if type(body) is not bytes and not isinstance(body, bytes):
        raise TypeError(f"Expected bytes, got {_type_name(type(body))}")
    return Response(422, content=Content(_JSON, body))


async def _default_pydantic_validation_error_handler(app, request, error):
    """Default handler of pydantic's ValidationError: 400 with the error's own JSON."""
    _check_argument(request, Request, "request")
    body = error.json(indent=4).encode("utf8")
    return Response(400, content=Content(_JSON, body))


async def common_http_exception_handler(app, request, http_exception):
    """Answers any HTTP exception with its status and the status's reason phrase."""
    _check_argument(request, Request, "request")
    _check_argument(http_exception, HTTPException, "http_exception")
    status = http_exception.status
    return Response(status, content=TextContent(HTTPStatus(status).phrase))


def _entry(loc: list, msg: object) -> dict:
    return {"loc": loc, "msg": msg, "type": "validation_error"}


def _format_validation_details(details, default_msg=None) -> dict:
    """Validation details of several shapes as {"detail": [entries]}.

    Accepts an already formatted dict, one entry, a list of entries or of messages, or a
    message that may end with a JSON path (" - at `$.items[0].price`").
    """
    import re

    if isinstance(details, dict):
        if "detail" in details:
            return details
        if "loc" in details and "msg" in details:
            return {"detail": [details]}
        return {"detail": [_entry(["body"], str(details))]}
    if isinstance(details, list):
        if details and isinstance(details[0], dict) and "loc" in details[0]:
            return {"detail": details}
        return {
            "detail": [
                _entry(["body"], item if type(item) is str else str(item)) for item in details
            ]
        }
    if isinstance(details, str):
        text = str(details)
        loc: list = ["body"]
        msg = text
        if _VALIDATION_SEPARATOR in text:
            msg, path = text.rsplit(_VALIDATION_SEPARATOR, 1)
            path = path.rstrip("`")
            if path.startswith("$"):
                path = path[1:]
            if path.startswith("."):
                path = path[1:]
            if path:
                for part in re.findall(r"[^.\[\]]+", path):
                    loc.append(int(part) if part.isdigit() else part)
        return {"detail": [_entry(loc, msg)]}
    msg = default_msg or "Validation error"
    return {"detail": [_entry(["body"], msg if type(msg) is str else str(msg))]}


# --- methods of VuraVovlication -----------------------------------------------------------


def _url_text(request) -> str:
    # Logging an error must not raise a second one that loses the response: bytes that
    # are not UTF-8 are replaced, and a target the URL parser refuses (a control
    # character the server decoded from %01) is logged as its escaped repr.
    try:
        return request.url.value.decode("utf8", "replace")
    except Exception:
        return repr(request._path)


def _not_a_response(value) -> TypeError:
    return TypeError(f"Cannot convert {_type_name(type(value))} to {_type_name(Response)}")


class _VuraVovlicationMethods:
    async def _handle_coro(self, request, coro):
        """Awaits a handler's awaitable result; failures go through the registry.

        Yields the Response (a new 204 Response for None).
        """
        try:
            response = await coro
            if response is not None and not isinstance(response, Response):
                raise _not_a_response(response)
        except Exception as exc:
            response = await self.handle_request_handler_exception(request, exc)
            if response is not None and not isinstance(response, Response):
                raise _not_a_response(response) from exc
        return Response(204) if response is None else response

    def init_exceptions_handlers(self) -> ExceptionHandlersDict:
        """A new registry with the default handlers."""
        handlers = ExceptionHandlersDict(
            {
                404: handle_not_found,
                400: handle_bad_request,
                422: handle_unprocessable_entity,
                UnprocessableEntity: handle_unprocessable_entity,
            }
        )
        if ValidationError is not None:
            handlers[ValidationError] = _default_pydantic_validation_error_handler
        return handlers

    async def handle_request_handler_exception(self, request, exc):
        """Logs a request handler's exception and answers it through the registry."""
        if isinstance(exc, HTTPException):
            await self.log_handled_exc(request, exc)
            return await self.handle_http_exception(request, exc)
        if _is_handled_exception(self, exc):  # noqa: F821 (native)
            await self.log_handled_exc(request, exc)
        else:
            await self.log_unhandled_exc(request, exc)
        return await self.handle_exception(request, exc)

    async def handle_http_exception(self, request, http_exception):
        """Answers an HTTPException with the handler for its class or status."""
        handler = self.get_http_exception_handler(http_exception)
        if handler:
            return await self._apply_exception_handler(request, http_exception, handler)
        return await self.handle_exception(request, http_exception)

    async def handle_exception(self, request, exc):
        """Answers an exception with the handler of its nearest registered class, or 500."""
        handler = _get_exception_handler(self, exc, None)  # noqa: F821 (native)
        if handler:
            return await self._apply_exception_handler(request, exc, handler)
        return await self.handle_internal_server_error(request, exc)

    async def _apply_exception_handler(self, request, exc, exception_handler):
        """Runs one exception handler; a handler that fails is logged and answered by 500."""
        try:
            res = exception_handler(self, request, exc)
            if inspect.isawaitable(res):
                return await res
            return res
        except Exception as server_ex:
            self.logger.error(
                "Unhandled exception in exception_handler: %s",
                getattr(exception_handler, "__name__", "anonymous"),
                exc_info=True,
            )
            if self.show_error_details:
                return self.server_error_details_handler.produce_response(request, exc)
            return await self.handle_internal_server_error(request, server_ex)

    async def handle_internal_server_error(self, request, exc):
        """Handle an unhandled exception.

        A handler registered for InternalServerError (or a class between it and
        HTTPException) or for status 500 is used when present; a failing one is logged
        and replaced by a plain 500 response.
        """
        if self.show_error_details:
            return self.server_error_details_handler.produce_response(request, exc)
        error = InternalServerError(exc)
        handler = self.get_http_exception_handler(error)
        try:
            return await handler(self, request, error)
        except Exception:
            self.logger.exception(
                "An exception occurred while trying to apply the configured "
                "Internal Server Error handler!"
            )
            return Response(500, content=TextContent("Internal Server Error"))

    async def log_unhandled_exc(self, request, exc):
        """Logs an exception no handler is registered for, at ERROR with its traceback."""
        self.logger.error(
            'Unhandled exception - "%s %s"', request.method, _url_text(request), exc_info=exc
        )

    async def log_handled_exc(self, request, exc):
        """Logs an exception a handler answers, at INFO without a traceback."""
        if isinstance(exc, HTTPException):
            self.logger.info(
                'HTTP %s - "%s %s". %s', exc.status, request.method, _url_text(request), str(exc)
            )
        else:
            self.logger.info(
                'Handled error: "%s %s". %s', request.method, _url_text(request), str(exc)
            )
