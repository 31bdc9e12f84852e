"""The Python half of tidewell.messages: reading bodies, text, JSON, forms and multipart.

This file is not imported as a module of its own: tidewell.messages executes it in its own
namespace when it is imported, so everything here is a name of tidewell.messages and reads
that module's globals at call time (replacing `json_settings`, `encodings_settings`,
`msgspec` or `JSONDecodeError` there replaces the behaviour). The methods of the
`_MessageMethods`, `_RequestMethods` and `_ResponseMethods` holders are moved into the
native types, whose own methods they become; the holders are then removed.

Operations call one another through the message (`self.read_raw()`), so a subclass that
redefines one changes the ones built on it.
"""

import asyncio
from collections import defaultdict
from json.decoder import JSONDecodeError
from tempfile import SpooledTemporaryFile

import msgspec

from tidewell.contents import (
    ASGIContent,
    FormPart,
    RSGIContent,
    _closing,
    parse_www_form_urlencoded,
)
from tidewell.exceptions import (
    BadRequestFormat,
    FailedRequestError,
    MessageAborted,
)
from tidewell.settings.encodings import encodings_settings
from tidewell.settings.json import json_settings

if __name__ != "tidewell.messages":
    raise ImportError(
        "tidewell._bodies is part of tidewell.messages: import tidewell.messages instead"
    )

_BUILTIN_TYPES = frozenset((Message, Request, Response))  # noqa: F821 (native)
_EMPTY_VIEW = memoryview(b"")
_BUFFERS = (bytes, bytearray, memoryview)
_MULTIPART = b"multipart/form-data;"
_URLENCODED = b"application/x-www-form-urlencoded"
_SPOOL_MAX_SIZE = 1024 * 1024


def _expected(cls: type, value: object) -> TypeError:
    return TypeError(f"Expected {cls.__name__}, got {type(value).__name__}")


async def _read_stream(request):
    async for _ in request.content.stream():
        pass


async def _call_soon(coro):
    """Returns the output of a coroutine if its result is immediately available,
    otherwise None."""
    task = asyncio.create_task(coro)
    asyncio.get_event_loop().call_soon(task.cancel)
    try:
        return await task
    except asyncio.CancelledError:
        return None


def _encode(value):
    return value.encode("utf8") if value else None


def _close_parts(data) -> None:
    for parts in data.values():
        for part in parts:
            part.data.close()


async def _multipart_to_dict_streaming(stream_iter, spool_max_size=_SPOOL_MAX_SIZE):
    data = defaultdict(list)
    spooled_file = None
    try:
        async for part in stream_iter:
            key = part.name
            spooled_file = SpooledTemporaryFile(max_size=spool_max_size, mode="w+b")
            total_size = 0
            async with _closing(part.stream()) as chunks:
                async for chunk in chunks:
                    spooled_file.write(chunk)
                    total_size += len(chunk)
            spooled_file.seek(0)
            data[key].append(
                FormPart(
                    name=_encode(part.name),
                    data=spooled_file,
                    file_name=_encode(part.file_name),
                    content_type=_encode(part.content_type),
                    size=total_size,
                    charset=_encode(part.charset),
                )
            )
            spooled_file = None
    except BaseException:
        # A body that fails midway (malformed, client gone) leaves no temporary file
        # waiting for the collector.
        if spooled_file is not None:
            spooled_file.close()
        _close_parts(data)
        raise
    return dict(data)


def _content_type_bytes(message):
    value = message.content_type()
    if value is not None and not isinstance(value, bytes):
        raise _expected(bytes, value)
    return value


class _MessageMethods:
    # _content_for_read (native) resolves the content, making an RSGIContent over the
    # protocol on first use, and refuses a declared length over the content's max_size.

    async def read(self):
        content = _content_for_read(self)  # noqa: F821 (native)
        if content is None:
            return None
        return await content.read()

    async def read_raw(self):
        content = _content_for_read(self)  # noqa: F821 (native)
        if content is None:
            return b""
        return await content.read()

    async def read_buffer(self):
        created = not self.content
        content = _content_for_read(self)  # noqa: F821 (native)
        if content is None:
            return _EMPTY_VIEW
        # A content made here over the protocol is known to have read_buffer.
        if created or hasattr(content, "read_buffer"):
            return await content.read_buffer()
        raw = await content.read()
        if raw is None:
            return _EMPTY_VIEW
        if isinstance(raw, _BUFFERS):
            return memoryview(raw)
        return memoryview(bytes(raw))

    async def read_detached(self):
        raw = await self.read_raw()
        return b"" if raw is None else bytes(raw)

    def detach_raw(self):
        content = self.content
        if not content:
            return b""
        data = getattr(content, "_data", None)
        if data is not None:
            return bytes(data)
        body = getattr(content, "body", None)
        if body is not None:
            return bytes(body)
        return b""

    async def stream(self):
        content = self.content
        if content is None and self.scope_protocol is not None:
            content = self.content = RSGIContent(self.scope_protocol)
        if content:
            async with _closing(content.stream()) as chunks:
                async for chunk in chunks:
                    yield chunk
        else:
            yield None

    async def text(self):
        body = await self.read()
        if body is None:
            return ""
        charset = self.charset
        try:
            return str(body, charset)
        except UnicodeDecodeError as error:
            return encodings_settings.decode(body, error)
        except LookupError as error:
            # A charset nobody knows is the client's error, as much as bytes that do not
            # decode with a known one.
            raise BadRequestFormat(f"Unknown charset {charset!r}", error) from error

    async def json(self, loads=None):
        if not self.declares_json():
            return None
        if type(self) in _BUILTIN_TYPES:
            # read_raw inlined: only a subclass can redefine it.
            content = _content_for_read(self)  # noqa: F821 (native)
            raw = b"" if content is None else await content.read()
        else:
            raw = await self.read_raw()
        if raw is None or len(raw) == 0:
            return None
        if loads is None and json_settings.has_custom_loads:
            loads = json_settings.loads
        if loads is None:
            try:
                return msgspec.json.decode(raw)
            except msgspec.DecodeError as error:
                _raise_json_error(self, error)
        try:
            if isinstance(raw, _BUFFERS):
                charset = self.charset
                try:
                    text = str(raw, charset)
                except LookupError as error:
                    raise ValueError(f"unknown charset {charset!r}") from error
            else:
                text = raw
            return loads(text)
        except (JSONDecodeError, UnicodeDecodeError, ValueError) as error:
            _raise_json_error(self, error)

    async def form(self, simplify_fields=True):
        content_type_value = _content_type_bytes(self)
        if not content_type_value:
            return None
        if self._form_data is not None:
            if _MULTIPART in content_type_value and simplify_fields:
                from tidewell.contents import simplify_multipart_data

                return simplify_multipart_data(self._form_data)
            return self._form_data
        if _URLENCODED in content_type_value:
            text = await self.text()
            if text is not None and not isinstance(text, str):
                raise _expected(str, text)
            return parse_www_form_urlencoded(text)
        if _MULTIPART in content_type_value:
            async with _closing(self.multipart_stream()) as parts:
                self._form_data = await _multipart_to_dict_streaming(parts)
            if simplify_fields:
                from tidewell.contents import simplify_multipart_data

                return simplify_multipart_data(self._form_data)
            return self._form_data
        return None

    async def multipart_stream(self):
        content_type_value = _content_type_bytes(self)
        if not content_type_value or _MULTIPART not in content_type_value:
            return
        from tidewell.multipart import get_boundary_from_header, parse_multipart_async

        try:
            boundary = get_boundary_from_header(content_type_value)
        except (ValueError, IndexError):
            return
        async with (
            _closing(self.stream()) as chunks,
            _closing(parse_multipart_async(chunks, boundary)) as parts,
        ):
            async for part in parts:
                yield part

    async def multipart(self):
        items = []
        data = await self.form(simplify_fields=False)
        if data:
            for values in data.values():
                items.extend(values)
        return items

    async def files(self, name=None):
        if isinstance(name, str):
            name = name.encode("utf8")
        data = await self.multipart()
        if data is None:
            return []
        if name:
            return [part for part in data if part.file_name and part.name == name]
        return [part for part in data if part.file_name]


def _raise_json_error(message, error):
    content_type = message.content_type()
    if content_type and b"json" in content_type:
        raise BadRequestFormat(
            f"Declared Content-Type is {content_type.decode('utf8')} "
            "but the content cannot be parsed as JSON.",
            error,
        ) from error
    raise BadRequestFormat("Cannot parse content as JSON", error) from error


class _RequestMethods:
    async def is_disconnected(self):
        # A request without a body (a GET) keeps its ASGI channel: the content over it is
        # made here, so a long response can watch for the client leaving.
        if not self.content:
            _content_for_read(self)  # noqa: F821 (native)
        if not isinstance(self.content, ASGIContent):
            raise TypeError(
                "This method is only supported when a request is bound to an instance of "
                "ASGIContent and to an ASGI request/response cycle."
            )
        if self._is_disconnected is None:
            self._is_disconnected = False
        if self._is_disconnected is True:
            return True
        try:
            await _call_soon(_read_stream(self))
        except MessageAborted:
            self._is_disconnected = True
        return self._is_disconnected


class _ResponseMethods:
    async def raise_for_status(self):
        if 200 <= self.status < 300:
            return None
        text = await self.text()
        raise FailedRequestError(self.status, text)
