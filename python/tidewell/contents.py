"""Bodies of requests and responses.

The types with a body in memory (`Content`, `TextContent`, `HTMLContent`, `JSONContent`)
and the server-sent event types are native (`tidewell._contents`); the streamed bodies,
the request bodies bound to a server and the form types are defined here on top of them.
"""

from __future__ import annotations

import asyncio
import io
import mimetypes
import os
import secrets
from collections.abc import AsyncIterable, AsyncIterator, Callable, Iterable, Mapping, Sequence
from contextlib import AbstractAsyncContextManager, aclosing, nullcontext
from functools import lru_cache, partial
from typing import Any, BinaryIO
from urllib.parse import urlencode

from tidewell._contents import (
    Content,
    HTMLContent,
    JSONContent,
    ServerSentEvent,
    TextContent,
    TextServerSentEvent,
    parse_www_form_urlencoded,
)
from tidewell.exceptions import BadRequest, ContentTooLarge, InvalidOperation, MessageAborted
from tidewell.settings.encodings import encodings_settings

__all__ = [
    "ASGIContent",
    "Content",
    "FileBuffer",
    "FileContent",
    "FormContent",
    "FormPart",
    "HTMLContent",
    "JSONContent",
    "MultiPartFormData",
    "RSGIContent",
    "ServerSentEvent",
    "StreamedContent",
    "StreamedFormPart",
    "TextContent",
    "TextServerSentEvent",
    "parse_www_form_urlencoded",
    "simplify_multipart_data",
]

# Files are streamed to the client in pieces of this size.
_FILE_READ_SIZE = 64 * 1024
_FINISHED = "The request is finished; its body can no longer be read."


class StreamedContent(Content):
    """A body produced while it is sent: `data_provider()` returns an async iterable of
    bytes, called afresh for each `stream()`. `data_length` is -1 when unknown."""

    __slots__ = ("_data_provider",)

    def __init__(
        self,
        content_type: bytes | None,
        data_provider: Callable[[], AsyncIterable[bytes]],
        data_length: int = -1,
    ) -> None:
        if not callable(data_provider):
            raise TypeError(
                f"data_provider must be a callable returning an async iterable, "
                f"got {type(data_provider).__name__}"
            )
        self.type = content_type
        self.length = data_length
        self._data_provider = data_provider

    def stream(self) -> AsyncIterator[bytes]:
        return aiter(self._data_provider())

    def get_parts(self) -> AsyncIterator[bytes]:
        return self.stream()

    async def read(self) -> bytes:
        return b"".join([chunk async for chunk in self.stream()])


# Compressed files are served as what they are, not as what they hold: sent without a
# content-encoding, a .gz must not claim to be its inner type.
_ENCODED_TYPES = {
    "gzip": b"application/gzip",
    "bzip2": b"application/x-bzip2",
    "xz": b"application/x-xz",
}


@lru_cache(maxsize=256)
def _type_of_suffix(suffix: str) -> bytes:
    guessed, encoding = mimetypes.guess_type("f" + suffix, strict=False)
    if encoding is not None:
        return _ENCODED_TYPES.get(encoding, b"application/octet-stream")
    if guessed is None:
        return b"application/octet-stream"
    kind = guessed.encode("ascii")
    if kind.startswith(b"text/"):
        return kind + b"; charset=utf-8"
    return kind


def guess_content_type(path: str) -> bytes:
    """The content type of a file by its name: `mimetypes`' guess, with `charset=utf-8`
    for text; application/octet-stream when the name says nothing."""
    return _type_of_suffix(os.path.splitext(path)[1].lower())


class FileContent(StreamedContent):
    """A body that is a file, read when the response is sent.

    The type comes from the file name unless `content_type` is given; `length` is the
    file's size, or that of `file_range` = (start, end), end exclusive, when set (the body
    of a 206). An RSGI server sends the file itself (`file_path`); under ASGI it is read
    in pieces off the event loop. The file is opened only as the body is sent: one that is
    gone by then fails that send with `FileNotFoundError`.
    """

    __slots__ = ("file_path", "file_range")

    def __init__(
        self,
        path: str | os.PathLike[str],
        content_type: bytes | str | None = None,
        file_range: tuple[int, int] | None = None,
    ) -> None:
        # Absolute: the server may open it from another working directory.
        file_path = os.path.abspath(os.fsdecode(os.fspath(path)))
        # A handler names a file it means to send; one stat now gives the length the
        # response declares.
        self._set(file_path, content_type, os.stat(file_path).st_size, file_range)

    @classmethod
    def _of_stat(
        cls, path: str, content_type: bytes | None, size: int, file_range: tuple[int, int] | None
    ) -> FileContent:
        # For callers that have stat'ed the file already (the static files' handler).
        content = cls.__new__(cls)
        content._set(path, content_type, size, file_range)
        return content

    def _set(
        self,
        path: str,
        content_type: bytes | str | None,
        size: int,
        file_range: tuple[int, int] | None,
    ) -> None:
        if content_type is None:
            content_type = guess_content_type(path)
        elif isinstance(content_type, str):
            content_type = content_type.encode("latin-1")
        if file_range is not None:
            start, end = file_range
            if not 0 <= start <= end <= size:
                raise ValueError(f"The range {file_range!r} is not within the file's {size} bytes")
            file_range = (start, end)
            size = end - start
        self.type = content_type
        self.length = size
        self.file_path = path
        self.file_range = file_range
        self._data_provider = None

    async def stream(self) -> AsyncIterator[bytes]:  # type: ignore[override]
        # The open and the reads go to the loop's executor, so a disk that makes them wait
        # never stalls the other requests. Each trip there and back costs more than reading
        # 64 KiB from the page cache: four pieces a trip made a 10 MiB file about twice as
        # cheap as one, as cheap as a thread of its own reading ahead, which would cost a
        # thread per transfer and a way to stop it when the client goes.
        loop = asyncio.get_running_loop()
        start, end = self.file_range or (0, self.length)
        file = await loop.run_in_executor(None, _open_at, self.file_path, start)
        try:
            remaining = end - start
            while remaining > 0:
                pieces = await loop.run_in_executor(None, _read_pieces, file, remaining)
                if not pieces:
                    raise OSError(
                        f"The file {self.file_path!r} ended {remaining} bytes short of the "
                        "length its response declared: it changed while it was sent."
                    )
                for piece in pieces:
                    remaining -= len(piece)
                    yield piece
        finally:
            file.close()


_PIECES_PER_TRIP = 4


def _open_at(path: str, start: int) -> BinaryIO:
    file = open(path, "rb")  # closed by the stream that opened it
    if start:
        file.seek(start)
    return file


def _read_pieces(file: BinaryIO, remaining: int) -> list[bytes]:
    """Up to _PIECES_PER_TRIP pieces of the file, none past `remaining` bytes."""
    pieces = []
    while remaining > 0 and len(pieces) < _PIECES_PER_TRIP:
        piece = file.read(min(_FILE_READ_SIZE, remaining))
        if not piece:
            break
        pieces.append(piece)
        remaining -= len(piece)
    return pieces


# A request body can be streamed once: the server hands each chunk over and keeps none.
_CONSUMED = (
    "The request body was already consumed by stream(); call read() before stream() to keep it."
)

# granian ends a request body it cannot read to its end with `RSGIProtocolClosed`
# ("RSGI transport is closed"): when the client closes the connection mid-body, and also
# when a chunked body is malformed, so the two cannot be told apart. Matched by class
# name: tidewell does not import the server.
_TRANSPORT_CLOSED = frozenset({"RSGIProtocolClosed"})


def _closing(iterator: Any) -> AbstractAsyncContextManager[Any]:
    """`async with _closing(parts) as parts:` closes an async generator on the spot. One
    left suspended (a body that failed midway, a stream whose client went away) keeps its
    frame, and the request in it, until the event loop finalises it; closed at once, the
    request goes back to its pool at once."""
    return aclosing(iterator) if hasattr(iterator, "aclose") else nullcontext(iterator)


def _client_fault(error: Exception) -> bool:
    """Whether a server's error met while reading the body is the client's doing."""
    return type(error).__name__ in _TRANSPORT_CLOSED


_CUT_SHORT = (
    "The request body ended early: the client closed the connection or sent a malformed body."
)


def _aborted(error: Exception) -> MessageAborted:
    # Made here and raised by the caller: an exception kept in a local of a frame on its
    # own traceback would hold that frame, and the request in the frames below, in a
    # cycle that only the garbage collector ends, so the request would miss its pool.
    return MessageAborted(f"{_CUT_SHORT[:-1]} ({error}).")


async def _protocol_chunks(protocol: Any) -> AsyncIterator[bytes]:
    """The body's chunks from an RSGI protocol (its iterator obtained once), empty ones
    left out. granian's iterator raises nothing when a body breaks off (the client gone,
    a malformed chunked body): a whole body ends with one empty chunk, a broken one with
    two. The second is taken for what it is, so a cut body never reads as a whole one."""
    empty = False
    async for chunk in protocol:
        if chunk:
            empty = False
            yield chunk
        elif empty:
            raise MessageAborted(_CUT_SHORT)
        else:
            empty = True


async def _gather(chunks: AsyncIterable[bytes], limit: int | None) -> bytes:
    """The chunks joined, refused with `ContentTooLarge` as soon as they pass `limit`.
    A body of one chunk is returned as it came, without a copy."""
    first: bytes | None = None
    parts: list[bytes] | None = None
    total = 0
    async for chunk in chunks:
        if not chunk:
            continue
        if limit is not None:
            total += len(chunk)
            if total > limit:
                raise ContentTooLarge(limit)
        if first is None:
            first = chunk
        elif parts is None:
            parts = [first, chunk]
        else:
            parts.append(chunk)
    if parts is not None:
        return b"".join(parts)
    return b"" if first is None else first


class ASGIContent(StreamedContent):
    """A request body arriving through an ASGI `receive` channel.

    `stream()` relays the body as it arrives; `read()` reads it whole (at most `max_size`
    bytes when that is set) and keeps it in `_data`, after which `stream()` yields that
    without touching the channel again.
    """

    __slots__ = ("_data", "_receive", "_streamed", "max_size")

    def __init__(self, receive: Callable[[], Any], max_size: int | None = None) -> None:
        self.length = -1
        self.max_size = max_size
        self._receive: Callable[[], Any] | None = receive
        self._data: bytes | None = None
        self._streamed = False  # the channel delivered the whole body to a stream()

    async def stream(self) -> AsyncIterator[bytes]:  # type: ignore[override]
        if self._data is not None:
            if self._data:
                yield self._data
            return
        receive = self._receive
        if receive is None:
            raise InvalidOperation(_FINISHED)
        while True:
            message = await receive()
            kind = message.get("type")
            if kind == "http.request":
                body = message.get("body", b"")
                if body:
                    yield body
                if not message.get("more_body", False):
                    self._streamed = True
                    return
            elif kind == "http.disconnect":
                raise MessageAborted()

    async def read(self) -> bytes:
        if self._data is None:
            if self._receive is None:
                raise InvalidOperation(_FINISHED)
            if self._streamed:
                # The channel has nothing more to give: reading again would wait for
                # the client to hang up.
                raise InvalidOperation(_CONSUMED)
            chunks = self.stream()
            try:
                self._data = await _gather(chunks, self.max_size)
            except ContentTooLarge:
                await chunks.aclose()  # type: ignore[attr-defined]
                raise
        return self._data

    def dispose(self) -> None:
        self._receive = None
        self._data = None


class RSGIContent(StreamedContent):
    """A request body read from an RSGI protocol object: whole with `await protocol()`
    when no `max_size` bounds it or its declared `length` (the request's content-length,
    set by the message before a read) is within it; otherwise chunk by chunk, stopping
    at `max_size`. `stream()` goes chunk by chunk.

    The protocol's chunk iterator can be obtained only once, so the body can be streamed
    once; `read()` after a stream raises `InvalidOperation` rather than wait on a body
    that is gone. A body cut short (the client gone, a malformed chunked body) raises
    `MessageAborted`, whichever way it is read.
    """

    __slots__ = ("_data", "_protocol", "_taken", "max_size")

    def __init__(self, protocol: Any, max_size: int | None = None) -> None:
        self.length = -1
        self.max_size = max_size
        self._protocol = protocol
        self._data: bytes | None = None
        self._taken = False  # the protocol's chunk iterator was obtained

    def _bound(self) -> Any:
        if self._protocol is None:
            raise InvalidOperation(_FINISHED)
        if self._taken:
            raise InvalidOperation(_CONSUMED)
        return self._protocol

    async def read(self) -> bytes:
        data = self._data
        if data is None:
            protocol = self._bound()
            try:
                if self.max_size is None or 0 <= self.length <= self.max_size:
                    # Whole: the server holds the body to its declared length and reports
                    # a body cut short, which its chunk iterator would not.
                    data = await protocol()
                else:
                    self._taken = True
                    chunks = _protocol_chunks(protocol)
                    try:
                        data = await _gather(chunks, self.max_size)
                    finally:
                        await chunks.aclose()
            except Exception as error:
                if not _client_fault(error):
                    raise
                raise _aborted(error) from error
            self._data = data = b"" if data is None else data
        return data

    async def read_buffer(self) -> memoryview:
        return memoryview(await self.read())

    async def stream(self) -> AsyncIterator[bytes]:  # type: ignore[override]
        if self._data is not None:
            if self._data:
                yield self._data
            return
        protocol = self._bound()
        self._taken = True
        chunks = _protocol_chunks(protocol)
        try:
            async for chunk in chunks:
                yield chunk
        except Exception as error:
            if not _client_fault(error):
                raise
            raise _aborted(error) from error
        finally:
            await chunks.aclose()

    def dispose(self) -> None:
        self._protocol = None
        self._data = None


class FormContent(Content):
    """An application/x-www-form-urlencoded body from a dict or a list of pairs; a dict
    value that is a list gives the field once per item."""

    __slots__ = ()

    def __init__(self, data: Mapping[str, Any] | Sequence[tuple[str, Any]]) -> None:
        body = urlencode(data, doseq=True).encode("ascii")
        super().__init__(b"application/x-www-form-urlencoded", body)


class FormPart:
    """One part of a multipart form: `data` is bytes or a file object (then also `file`)."""

    __slots__ = ("charset", "content_type", "data", "file", "file_name", "name", "size")

    def __init__(
        self,
        name: bytes,
        data: bytes | BinaryIO,
        file_name: bytes | None = None,
        content_type: bytes | None = None,
        size: int | None = None,
        charset: bytes | None = None,
    ) -> None:
        self.name = name
        self.data = data
        self.file_name = file_name
        self.content_type = content_type
        self.charset = charset
        is_bytes = isinstance(data, bytes | bytearray | memoryview)
        self.file: BinaryIO | None = None if is_bytes else data  # type: ignore[assignment]
        if size is None and is_bytes:
            size = len(data)  # type: ignore[arg-type]
        self.size = size

    def read(self) -> bytes:
        """The whole data of the part (a file is read from its start)."""
        if self.file is None:
            return bytes(self.data)  # type: ignore[arg-type]
        self.file.seek(0)
        return self.file.read()

    def __repr__(self) -> str:
        return (
            f"<FormPart name={self.name!r} file_name={self.file_name!r} "
            f"content_type={self.content_type!r} size={self.size!r}>"
        )


def _text(value: bytes | str | None) -> str | None:
    if value is None or isinstance(value, str):
        return value
    return bytes(value).decode("utf-8", "replace")


class FileBuffer:
    """An uploaded file of a simplified form: the part's metadata as str and its file."""

    __slots__ = ("charset", "content_type", "file", "file_name", "name", "size")

    def __init__(self, part: FormPart) -> None:
        self.name = _text(part.name)
        self.file_name = _text(part.file_name)
        self.content_type = _text(part.content_type)
        self.charset = _text(part.charset)
        self.size = part.size
        if part.file is not None:
            self.file: BinaryIO = part.file
            # A cached form is simplified again on each call: every FileBuffer over the
            # same upload starts at its beginning.
            try:
                self.file.seek(0)
            except (AttributeError, OSError, ValueError):
                pass  # not seekable, or already closed: handed over as it is
        else:
            self.file = io.BytesIO(bytes(part.data))  # type: ignore[arg-type]

    def read(self, n: int = -1) -> bytes:
        return self.file.read(n)

    def seek(self, pos: int, whence: int = io.SEEK_SET) -> int:
        return self.file.seek(pos, whence)

    def close(self) -> None:
        self.file.close()

    def __enter__(self) -> FileBuffer:
        return self

    def __exit__(self, *exc_info: object) -> None:
        self.close()

    def __repr__(self) -> str:
        return (
            f"<FileBuffer name={self.name!r} file_name={self.file_name!r} "
            f"content_type={self.content_type!r} size={self.size!r}>"
        )


class StreamedFormPart:
    """A part of a multipart body as the parser reads it: `stream()` yields its data as
    it arrives, and must be read to its end before the next part is requested."""

    __slots__ = ("charset", "content_type", "data_stream", "file_name", "name")

    def __init__(
        self,
        name: str | None,
        file_name: str | None,
        content_type: str | None,
        charset: str | None,
        data_stream: AsyncIterable[bytes],
    ) -> None:
        self.name = name
        self.file_name = file_name
        self.content_type = content_type
        self.charset = charset
        self.data_stream = data_stream

    def stream(self) -> AsyncIterator[bytes]:
        return aiter(self.data_stream)

    async def read(self) -> bytes:
        """The whole part in memory; for small fields."""
        return b"".join([chunk async for chunk in self.stream()])

    def __repr__(self) -> str:
        return (
            f"<StreamedFormPart name={self.name!r} file_name={self.file_name!r} "
            f"content_type={self.content_type!r}>"
        )


def _field_text(part: FormPart) -> str:
    data = part.read()
    charset = _text(part.charset) or "utf-8"
    try:
        return data.decode(charset)
    except LookupError:
        raise BadRequest(
            f"The form field {_text(part.name)!r} declares an unknown charset {charset!r}."
        ) from None
    except UnicodeDecodeError as error:
        return encodings_settings.decode(data, error)


def simplify_multipart_data(form: dict[Any, list[FormPart]] | None) -> dict[Any, Any] | None:
    """Parts with a file name become `FileBuffer`s, the others text decoded with their
    charset (UTF-8 when none); a name with one value maps to it, with several to the list."""
    if form is None:
        return None
    result: dict[Any, Any] = {}
    for key, parts in form.items():
        values = [FileBuffer(part) if part.file_name else _field_text(part) for part in parts]
        result[key] = values[0] if len(values) == 1 else values
    return result


# --- writing multipart forms ----------------------------------------------------------


def _quote_param(value: bytes | str) -> bytes:
    # What browsers do: a quote or line break inside a name would end the header early.
    if isinstance(value, str):
        value = value.encode("utf-8")
    return value.replace(b'"', b"%22").replace(b"\r", b"%0D").replace(b"\n", b"%0A")


def _part_head(part: FormPart, boundary: bytes) -> bytes:
    head = [b"--", boundary, b'\r\nContent-Disposition: form-data; name="', _quote_param(part.name)]
    if part.file_name is not None:
        head += [b'"; filename="', _quote_param(part.file_name)]
    head.append(b'"\r\n')
    content_type = part.content_type
    if isinstance(content_type, str):
        content_type = content_type.encode("latin-1")
    charset = part.charset
    if isinstance(charset, str):
        charset = charset.encode("ascii")
    if content_type is None and part.file_name is not None:
        content_type = b"application/octet-stream"
    if charset and (content_type is None or b"charset" not in content_type.lower()):
        content_type = (content_type or b"text/plain") + b"; charset=" + charset
    if content_type:
        head += [b"Content-Type: ", content_type.replace(b"\r", b"").replace(b"\n", b""), b"\r\n"]
    head.append(b"\r\n")
    return b"".join(head)


async def _write_multipart(parts: list[FormPart], boundary: bytes) -> AsyncIterator[bytes]:
    for part in parts:
        yield _part_head(part, boundary)
        if part.file is None:
            if part.data:
                yield bytes(part.data)  # type: ignore[arg-type]
        else:
            file = part.file
            if file.seekable():
                file.seek(0)
            while chunk := file.read(_FILE_READ_SIZE):
                yield chunk
        yield b"\r\n"
    yield b"--" + boundary + b"--\r\n"


def _known_length(parts: list[FormPart], boundary: bytes) -> int:
    """The encoded size when every part's data is in memory; -1 (streamed) otherwise."""
    total = len(boundary) + 6  # the closing delimiter line
    for part in parts:
        if part.file is not None:
            return -1
        total += len(_part_head(part, boundary)) + len(part.data) + 2  # type: ignore[arg-type]
    return total


class MultiPartFormData(StreamedContent):
    """A multipart/form-data body written from `FormPart`s, with a random boundary. Its
    length is known when every part's data is bytes; parts with files are streamed."""

    __slots__ = ("boundary", "parts")

    def __init__(self, parts: Iterable[FormPart]) -> None:
        self.parts = list(parts)
        self.boundary = secrets.token_hex(16).encode("ascii")
        super().__init__(
            b"multipart/form-data; boundary=" + self.boundary,
            partial(_write_multipart, self.parts, self.boundary),
            _known_length(self.parts, self.boundary),
        )
