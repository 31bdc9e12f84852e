"""Streaming multipart/form-data parser.

The parser holds at most one chunk plus a delimiter's length of lookbehind while it reads
part data (a part header block, at most 16 KiB, is the only thing it accumulates), so a
field of any size passes through in chunks as the server delivers them.

The delimiter (CR LF "--" boundary) is searched natively (`_scan_delimiter`, a vector
filter on its first and last bytes); a chunk without a delimiter and without a possible
start of one at its end is handed on as it is, without a copy.
"""

from __future__ import annotations

import re
from collections.abc import AsyncIterable, AsyncIterator

from tidewell._contents import _scan_delimiter
from tidewell.contents import StreamedFormPart
from tidewell.exceptions import BadRequest, InvalidOperation

__all__ = ["get_boundary_from_header", "parse_multipart_async"]

MAX_HEADER_SIZE = 16 * 1024
MAX_PARTS = 1000
# RFC 2046 caps a boundary at 70 characters; a little more is tolerated from sloppy
# clients, but not without bound, since the parser keeps a boundary's length of lookbehind.
MAX_BOUNDARY_LENGTH = 200

_NO_CLOSING_BOUNDARY = "The multipart body ended before its closing boundary."
_WAIT = object()

# A parameter of a header value: name, then a quoted string (backslash escapes for
# quote and backslash only, so that Windows paths in file names survive) or a token.
_PARAM_RX = re.compile(r';\s*([^\s;=]+)\s*(?:=\s*("(?:[^"\\]|\\.)*"|[^;]*))?')


def _params(value: str) -> tuple[str, dict[str, str]]:
    """The main value and the parameters (names lower-cased) of a header value."""
    semi = value.find(";")
    if semi < 0:
        return value.strip(), {}
    params: dict[str, str] = {}
    for m in _PARAM_RX.finditer(value, semi):
        raw = m.group(2)
        if raw is None:
            continue
        raw = raw.strip()
        if len(raw) >= 2 and raw[0] == '"' and raw[-1] == '"':
            raw = raw[1:-1]
            if "\\" in raw:
                raw = raw.replace('\\"', '"').replace("\\\\", "\\")
        params.setdefault(m.group(1).lower(), raw)
    return value[:semi].strip(), params


def _check_boundary(boundary: bytes | str) -> bytes:
    if isinstance(boundary, str):
        boundary = boundary.encode("latin-1")
    elif not isinstance(boundary, bytes):
        raise TypeError(f"The boundary must be bytes, got {type(boundary).__name__}")
    if not boundary:
        raise ValueError("The multipart boundary is empty.")
    if len(boundary) > MAX_BOUNDARY_LENGTH:
        raise ValueError(f"The multipart boundary is longer than {MAX_BOUNDARY_LENGTH} bytes.")
    if b"\r" in boundary or b"\n" in boundary:
        raise ValueError("The multipart boundary contains a line break.")
    return boundary


def get_boundary_from_header(value: bytes) -> bytes:
    """The `boundary` parameter of a multipart content type, quoted or not."""
    text = value.decode("latin-1") if isinstance(value, bytes | bytearray) else str(value)
    boundary = _params(text)[1].get("boundary")
    if boundary is None:
        raise ValueError("The content type has no boundary parameter.")
    return _check_boundary(boundary.encode("latin-1"))


def _header_text(raw: bytes) -> str:
    # Browsers send names and file names as raw UTF-8; anything else is taken byte for
    # byte rather than refused or mangled.
    try:
        return raw.decode("utf-8")
    except UnicodeDecodeError:
        return raw.decode("latin-1")


def _form_name(value: str) -> str:
    # Browsers write a quote or a line break inside a name as %22, %0D or %0A.
    if "%" in value:
        value = value.replace("%0A", "\n").replace("%0D", "\r").replace("%22", '"')
    return value


def _extended_value(value: str) -> str:
    """An RFC 5987 value: charset'language'percent-encoded bytes."""
    from urllib.parse import unquote_to_bytes

    try:
        charset, _language, encoded = value.split("'", 2)
        return unquote_to_bytes(encoded).decode(charset or "utf-8")
    except (ValueError, LookupError) as error:
        raise BadRequest(
            f"A multipart part has a malformed filename* parameter: {value!r}"
        ) from error


# The header block almost every client sends, parsed in one match: a form-data
# disposition with a name and maybe a file name (no escapes), maybe a content type
# without parameters. Anything else goes through the general parser.
_COMMON_HEADERS_RX = re.compile(
    rb'(?i:content-disposition):[ \t]*form-data[ \t]*;[ \t]*name="([^"\\\r\n%]*)"'
    rb'(?:[ \t]*;[ \t]*filename="([^"\\\r\n%]*)")?[ \t]*'
    rb"(?:\r\n(?i:content-type):[ \t]*([^;\r\n]*?)[ \t]*)?"
)


def _parse_headers(block: bytes) -> tuple[str, str | None, str | None, str | None]:
    """Name, file name, content type and charset of a part from its header block."""
    m = _COMMON_HEADERS_RX.fullmatch(block)
    if m is not None:
        name, file_name, content_type = m.groups()
        return (
            _header_text(name),
            None if file_name is None else _header_text(file_name),
            None if content_type is None else _header_text(content_type),
            None,
        )
    headers: dict[bytes, bytes] = {}
    last: bytes | None = None
    for line in block.split(b"\r\n") if block else ():
        if line[:1] in (b" ", b"\t") and last is not None:
            headers[last] += b" " + line.strip()  # a folded header continues the previous
            continue
        name, colon, value = line.partition(b":")
        if not colon or not name.strip():
            raise BadRequest(f"A multipart part has a malformed header line: {line[:100]!r}")
        last = name.strip().lower()
        headers.setdefault(last, value.strip())
    disposition = headers.get(b"content-disposition")
    if disposition is None:
        raise BadRequest("A multipart part has no Content-Disposition header.")
    kind, params = _params(_header_text(disposition))
    if kind.lower() != "form-data":
        raise BadRequest(f"A multipart part's Content-Disposition is {kind!r}, not form-data.")
    name = params.get("name")
    if name is None:
        raise BadRequest("A multipart part has no name in its Content-Disposition header.")
    file_name = params.get("filename")
    extended = params.get("filename*")
    if extended is not None:
        file_name = _extended_value(extended)
    elif file_name is not None:
        file_name = _form_name(file_name)
    content_type = charset = None
    raw_type = headers.get(b"content-type")
    if raw_type is not None:
        content_type = _header_text(raw_type)
        charset = _params(content_type)[1].get("charset")
    return _form_name(name), file_name, content_type, charset


class _Reader:
    """The state of one parse: the unread data and where the current part stands."""

    __slots__ = ("_buf", "_delim", "_next_chunk", "_part", "_pos")

    def __init__(self, chunks: AsyncIterable[bytes | None], boundary: bytes) -> None:
        self._next_chunk = aiter(chunks).__anext__
        self._delim = b"\r\n--" + boundary
        # A CR LF in front lets the first boundary, at the very start of the body, be
        # found like every later delimiter.
        self._buf = b"\r\n"
        self._pos = 0
        # The number of the part whose data comes next; 0 before the first part and
        # while the parser itself skips data.
        self._part = 0

    async def _more(self) -> bool:
        """Appends the next chunk to the unread data; False at the end of the body."""
        while True:
            try:
                chunk = await self._next_chunk()
            except StopAsyncIteration:
                return False
            if chunk:
                break
        if type(chunk) is not bytes:
            if isinstance(chunk, str):
                raise TypeError("Multipart body chunks must be bytes, got str")
            chunk = bytes(chunk)
        buf, pos = self._buf, self._pos
        self._buf = buf[pos:] + chunk if pos < len(buf) else chunk
        self._pos = 0
        return True

    def _scan(self) -> tuple[bytes, bool]:
        """Part data up to the next delimiter, and whether the delimiter was found. When
        it was not, the data stops before any end of the buffer that could begin one."""
        buf, pos = self._buf, self._pos
        i = _scan_delimiter(buf, self._delim, pos)
        if i >= 0:
            self._pos = i + len(self._delim)
            return buf[pos:i], True
        keep = -1 - i
        if keep == len(buf):
            data = buf[pos:] if pos else buf
            self._buf = b""
        else:
            data = buf[pos:keep]
            self._buf = buf[keep:]
        self._pos = 0
        return data, False

    async def skip_data(self, eof_message: str) -> None:
        """Discards data up to and including the next delimiter."""
        self._part = 0
        while not self._scan()[1]:
            if not await self._more():
                raise BadRequest(eof_message)

    def next_headers_now(self) -> bytes | object | None:
        """After a delimiter, the next part's header block when the buffer holds all of
        it with no transport padding (the usual case), None after the closing
        delimiter, else _WAIT for the general path."""
        buf, pos = self._buf, self._pos
        if buf.startswith(b"\r\n", pos):
            j = buf.find(b"\r\n\r\n", pos, pos + MAX_HEADER_SIZE + 6)
            if j >= 0:
                self._pos = j + 4
                return buf[pos + 2 : j]
        elif buf.startswith(b"--", pos):
            return None
        return _WAIT

    async def next_headers(self) -> bytes | None:
        """next_headers_now() when it cannot answer from the buffer alone."""
        if not await self.after_delimiter():
            return None
        return await self.read_headers()

    async def after_delimiter(self) -> bool:
        """True when a part follows the delimiter just read, False after the last one."""
        while len(self._buf) - self._pos < 2:
            if not await self._more():
                raise BadRequest(_NO_CLOSING_BOUNDARY)
        if self._buf.startswith(b"--", self._pos):
            return False
        while (j := self._buf.find(b"\r\n", self._pos)) < 0:
            if len(self._buf) - self._pos > MAX_HEADER_SIZE:
                raise BadRequest("A multipart boundary line is malformed.")
            if not await self._more():
                raise BadRequest(_NO_CLOSING_BOUNDARY)
        if self._buf[self._pos : j].strip(b" \t"):
            raise BadRequest("A multipart boundary line is malformed: text follows the boundary.")
        self._pos = j + 2
        return True

    async def read_headers(self) -> bytes:
        """The header block of a part, without its closing empty line."""
        # The search starts at the CR LF that ended the boundary line, so a part without
        # headers (CR LF right away) is found by the same search.
        self._pos -= 2
        scan = self._pos
        while (j := self._buf.find(b"\r\n\r\n", scan)) < 0:
            held = len(self._buf) - self._pos
            if held > MAX_HEADER_SIZE + 4:
                break
            if not await self._more():
                raise BadRequest(_NO_CLOSING_BOUNDARY)
            scan = max(0, held - 3)
        start = self._pos + 2
        if j < 0 or j - start > MAX_HEADER_SIZE:
            raise BadRequest(f"A multipart part's headers are larger than {MAX_HEADER_SIZE} bytes.")
        self._pos = j + 4
        return self._buf[start:j]

    async def part_data(self, number: int) -> AsyncIterator[bytes]:
        while True:
            if self._part != number:
                raise InvalidOperation(
                    "This multipart part was skipped: read each part's stream() before "
                    "asking for the next part."
                )
            data, found = self._scan()
            if found:
                self._part = 0
                if data:
                    yield data
                return
            if data:
                yield data
                if self._part != number:
                    raise InvalidOperation("The parser moved past this multipart part.")
            if not await self._more():
                raise BadRequest(_NO_CLOSING_BOUNDARY)


async def parse_multipart_async(
    chunks: AsyncIterable[bytes | None], boundary: bytes
) -> AsyncIterator[StreamedFormPart]:
    """The parts of a multipart/form-data body, in order, as `StreamedFormPart`s.

    A part's data not read when the next part is requested is skipped. Malformed input
    raises `BadRequest` saying what is wrong.
    """
    reader = _Reader(chunks, _check_boundary(boundary))
    await reader.skip_data("The multipart body does not contain the boundary of its content type.")
    count = 0
    while True:
        block = reader.next_headers_now()
        if block is _WAIT:
            block = await reader.next_headers()
        if block is None:
            return
        count += 1
        if count > MAX_PARTS:
            raise BadRequest(f"The multipart form has more than {MAX_PARTS} parts.")
        name, file_name, content_type, charset = _parse_headers(block)  # type: ignore[arg-type]
        reader._part = count
        yield StreamedFormPart(name, file_name, content_type, charset, reader.part_data(count))
        if reader._part == count:
            await reader.skip_data(_NO_CLOSING_BOUNDARY)
