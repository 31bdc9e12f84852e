"""The framework's exceptions.

`HTTPException` and its subclasses are answered with their `status` by the application's
exception handlers; the plain `Exception` subclasses at the end report misuse of the
framework itself.
"""

from __future__ import annotations

from http import HTTPStatus


def _phrase(status: int) -> str:
    try:
        return HTTPStatus(status).phrase
    except ValueError:
        return f"HTTP {status}"


def _rebuild(cls: type, args: tuple, state: dict) -> BaseException:
    exc = cls.__new__(cls, *args)
    exc.args = args
    exc.__dict__.update(state)
    return exc


class HTTPException(Exception):
    """An error answered with an HTTP status; `str(exc)` is the message."""

    def __init__(self, status: int, message: str | None = None) -> None:
        if message is None:
            message = _phrase(status)
        super().__init__(message)
        self.status = status

    def __reduce__(self):
        # The constructors take other arguments than the message kept in args, so an
        # exception is rebuilt from its args and attributes, not by calling it again.
        return (_rebuild, (type(self), self.args, self.__dict__))


class BadRequest(HTTPException):
    def __init__(self, message: str | None = None) -> None:
        super().__init__(400, message)


class BadRequestFormat(BadRequest):
    """A body that does not parse in its declared format; keeps the parser's error."""

    def __init__(self, message: str, error: BaseException | None = None) -> None:
        super().__init__(message)
        self.inner_exception = error


class NotFound(HTTPException):
    def __init__(self, message: str | None = None) -> None:
        super().__init__(404, message)


class ContentTooLarge(HTTPException):
    """413: a request body larger than the application reads into memory (`limit`)."""

    def __init__(self, limit: int) -> None:
        super().__init__(413, f"The request body is larger than {limit} bytes")
        self.limit = limit


class UnsupportedMediaType(HTTPException):
    def __init__(self, message: str | None = None) -> None:
        super().__init__(415, message)


class UnprocessableEntity(HTTPException):
    """422; `details` carries structured validation errors for the default handler."""

    def __init__(self, message: str | None = None, details: object = None) -> None:
        super().__init__(422, message)
        self.message = message
        self.details = details


class InternalServerError(HTTPException):
    """500 wrapping the unhandled error that caused it (`source_error`)."""

    def __init__(self, source_error: BaseException | None = None) -> None:
        super().__init__(500)
        self.source_error = source_error


class FailedRequestError(HTTPException):
    """A response whose status is not 2xx; `data` is its body text."""

    def __init__(self, status: int, data: object) -> None:
        super().__init__(status, f"The response status code does not indicate success: {status}")
        self.data = data


class InvalidExceptionHandler(Exception):
    def __init__(self, message: str | None = None) -> None:
        super().__init__(
            message or "Exception handlers must be coroutine functions taking (app, request, exc)."
        )


class InvalidArgument(Exception):
    pass


class InvalidOperation(Exception):
    pass


class MessageAborted(Exception):
    def __init__(self, message: str | None = None) -> None:
        super().__init__(
            message or "The client closed the connection before the message was complete."
        )
