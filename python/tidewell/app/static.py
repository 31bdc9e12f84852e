"""Files served from a directory: `Application.static(prefix, directory)`.

Each GET or HEAD below the prefix names a file by the rest of its path. The answer carries
an ETag and a Last-Modified date, honours the conditional headers (304), one byte range
(206, or 416 when it starts past the end) and If-Range. A path that leaves the directory in
any way, or that names no regular file, is a 404.
"""

from __future__ import annotations

import calendar
import os
import stat
import time
from collections.abc import Callable
from email.utils import parsedate_tz
from typing import Any

from tidewell.contents import FileContent, guess_content_type
from tidewell.exceptions import NotFound
from tidewell.messages import Response

__all__ = ["http_date", "parse_http_date", "static_files_handler"]

_DAYS = (b"Mon", b"Tue", b"Wed", b"Thu", b"Fri", b"Sat", b"Sun")
_MONTHS = (b"Jan", b"Feb", b"Mar", b"Apr", b"May", b"Jun",
           b"Jul", b"Aug", b"Sep", b"Oct", b"Nov", b"Dec")  # fmt: skip

# Path segments that would step out of (or stay on) a directory rather than name an entry
# in it; an empty one comes from a leading or doubled slash.
_NOT_NAMES = frozenset(("", ".", ".."))

# A Range header that cannot be served: the file has no byte where it starts.
_UNSATISFIABLE = (-1, -1)


def http_date(seconds: int) -> bytes:
    """The IMF-fixdate of a Unix time: b"Sun, 06 Nov 1994 08:49:37 GMT"."""
    t = time.gmtime(seconds)
    return b"%s, %02d %s %04d %02d:%02d:%02d GMT" % (
        _DAYS[t.tm_wday], t.tm_mday, _MONTHS[t.tm_mon - 1], t.tm_year,
        t.tm_hour, t.tm_min, t.tm_sec,
    )  # fmt: skip


def parse_http_date(value: bytes) -> int | None:
    """The Unix time of an HTTP date in any of its three forms; None for anything else."""
    try:
        parsed = parsedate_tz(value.decode("latin-1"))
        if parsed is None:
            return None
        return calendar.timegm((*parsed[:6], 0, 1, 0)) - (parsed[9] or 0)
    except (TypeError, ValueError, IndexError, OverflowError):
        return None


def _resolve(root: str, tail: Any) -> str | None:
    """The real path of the file `tail` names below `root` (which ends with a separator),
    or None when the name is not a plain relative path or leads outside the directory.

    Each segment is checked before the file system sees it, and the resolved path (its
    symbolic links followed) is checked again: a link inside the directory may point
    anywhere in it, never out of it.
    """
    if type(tail) is not str or "\\" in tail or "\x00" in tail:
        return None
    for segment in tail.split("/"):
        if segment in _NOT_NAMES:
            return None
    real = os.path.realpath(root + tail)
    return real if real.startswith(root) else None


def _etag_listed(values: list[Any], etag: bytes) -> bool:
    # If-None-Match compares weakly: W/"x" and "x" are the same validator.
    for value in values:
        for item in bytes(value).split(b","):
            item = item.strip()
            if item == b"*" or item.removeprefix(b"W/") == etag:
                return True
    return False


def _not_modified(request: Any, etag: bytes, modified: int) -> bool:
    if request.get_first_header(b"if-none-match") is not None:
        # All of them: a client may split its list over several headers.
        return _etag_listed(request.get_headers(b"if-none-match"), etag)
    # If-Modified-Since only counts when no If-None-Match came: an ETag is the finer test.
    since = request.get_first_header(b"if-modified-since")
    if since is None:
        return False
    since_time = parse_http_date(since)
    return since_time is not None and modified <= since_time


def _if_range_holds(request: Any, etag: bytes, modified: int) -> bool:
    """Whether a Range applies: no If-Range, or one that names this very version. An ETag
    compares strongly (a weak one never matches), a date must equal Last-Modified."""
    value = request.get_first_header(b"if-range")
    if value is None:
        return True
    value = bytes(value).strip()
    if value.startswith((b'"', b"W/")):
        return value == etag
    return parse_http_date(value) == modified


def _byte_range(value: Any, size: int) -> tuple[int, int] | None:
    """The (start, end) span, end exclusive, of a single `bytes=a-b`, `a-` or `-n` range;
    `_UNSATISFIABLE` when it starts past the end; None to serve the whole file (no byte
    range, a malformed one, or several, which this server does not split into parts)."""
    unit, _, ranges = bytes(value).partition(b"=")
    if unit.strip().lower() != b"bytes" or b"," in ranges:
        return None
    first, dash, last = ranges.partition(b"-")
    first = first.strip()
    last = last.strip()
    if not dash or not (first or last):
        return None
    if (first and not first.isdigit()) or (last and not last.isdigit()):
        return None
    try:
        if not first:
            suffix = int(last)
            if suffix == 0 or size == 0:
                return _UNSATISFIABLE
            return (max(size - suffix, 0), size)
        start = int(first)
        end = int(last) + 1 if last else size
    except ValueError:  # more digits than int() takes
        return None
    if last and end <= start:  # a-b with b before a: malformed
        return None
    if start >= size:
        return _UNSATISFIABLE
    return (start, min(end, size))


def _answer(request: Any, path: str, info: os.stat_result) -> Response:
    size = info.st_size
    modified = info.st_mtime_ns // 1_000_000_000
    etag = b'"%x-%x"' % (info.st_mtime_ns, size)
    headers = [(b"etag", etag), (b"last-modified", http_date(modified))]
    if _not_modified(request, etag, modified):
        return Response(304, headers)
    headers.append((b"accept-ranges", b"bytes"))
    status = 200
    span = None
    length = size
    ranges = request.get_first_header(b"range")
    if ranges is not None and _if_range_holds(request, etag, modified):
        span = _byte_range(ranges, size)
        if span is _UNSATISFIABLE:
            headers.append((b"content-range", b"bytes */%d" % size))
            return Response(416, headers)
        if span is not None:
            status = 206
            length = span[1] - span[0]
            headers.append((b"content-range", b"bytes %d-%d/%d" % (span[0], span[1] - 1, size)))
    # Declared here, not left to the writers: granian sends a file without it (chunked),
    # and a HEAD answer has no body to measure.
    headers.append((b"content-length", b"%d" % length))
    content_type = guess_content_type(path)
    if request.method == "HEAD":
        # Headers only, the same as GET's, and no file opened: every server sends a
        # response without content as it is.
        headers.append((b"content-type", content_type))
        return Response(status, headers)
    return Response(status, headers, FileContent._of_stat(path, content_type, size, span))


def static_files_handler(directory: str | os.PathLike[str]) -> Callable[[Any], Response]:
    """The handler of a `prefix/*` route that serves the files below `directory`."""
    root = os.path.realpath(directory)
    if not os.path.isdir(root):
        raise ValueError(f"Cannot serve files from {os.fspath(directory)!r}: not a directory")
    root = os.path.join(root, "")  # with its trailing separator: /srv/a never matches /srv/ab

    def serve_static_file(request: Any) -> Response:
        # The path's resolution and the stat run on the event loop: they read metadata the
        # kernel keeps cached for a directory in use, which costs less than a hop to a
        # thread and back. The file's content is read off the loop (FileContent.stream).
        path = _resolve(root, request.route_values.get("tail"))
        if path is None:
            raise NotFound()
        try:
            info = os.stat(path)
        except OSError:
            raise NotFound() from None
        if not stat.S_ISREG(info.st_mode):
            raise NotFound()
        return _answer(request, path, info)

    return serve_static_file
