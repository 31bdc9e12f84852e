"""Multipart parsing: `parse_multipart_async` against the streaming parsers users would
pick instead, on the same bodies fed in the same chunks.

Bodies:
- form: a 10 MiB upload (one file part of random bytes) and three small text fields,
  in chunks of 64 KiB;
- near-boundary: one 1 MiB field made of almost-delimiters, the worst case for a
  delimiter search, in chunks of 64 KiB, twice: CR LF "--" and the boundary minus its
  last byte, over and over (every CR starts a partial match); and the whole delimiter
  with one byte in its middle changed (every candidate passes a first-and-last-byte
  filter and fails only in the middle);
- login form (for reference, no target): four short fields in one chunk, where the cost
  per part (headers, objects) is all there is.

What each row does per body (every row counts the bytes of part data it is handed and
the parts it sees; before timing, every row must report the same counts):
- tidewell: `async for part in parse_multipart_async(chunks, boundary)` and
  `async for data in part.stream()`, with the chunks from an async generator; the
  coroutine is driven by hand (it never suspends), so no event loop cost is counted.
- multipart (2.x): `PushMultipartParser(boundary).parse(chunk)` per chunk, iterating
  its events, then `close()`.
- python-multipart: `MultipartParser(boundary, callbacks).write(chunk)` per chunk and
  `finalize()`; the data callback adds `end - start` without slicing the buffer (what a
  user must do to get bytes is not counted against it).
- streaming-form-data: `StreamingFormDataParser(headers)` with a counting target
  registered for every field, `data_received(chunk)` per chunk.
- bytes.find (search only): `chunk.find(delimiter)` over every chunk, repeated after
  each match: the interpreter's search alone, which a parser built on it cannot beat.

Figures are medians of several passes in MB/s (MiB/s), each pass parsing the body over
and over for about 20 ms; passes of all rows are interleaved in rounds, and a ratio
(tidewell's speed over the row's) is the median of the ratios within each round, so load
on the shared machine hits both sides alike.
"""

from __future__ import annotations

import random
import sys
from collections.abc import Callable
from importlib.metadata import version

import interleaved
from tidewell.multipart import parse_multipart_async

CHUNK = 64 * 1024
ROUNDS = 9
PASS_SECONDS = 0.02  # each timed pass repeats its parse until it lasts about this long
BOUNDARY = b"----FormBoundary7MA4YWxkTrZu0gW"
TARGET_FASTEST = 1.0  # at least as fast as the fastest peer
TARGET_PYTHON_MULTIPART = 2.0


def part(name: str, data: bytes, file_name: str | None = None) -> bytes:
    disposition = f'form-data; name="{name}"'
    head = f"Content-Disposition: {disposition}"
    if file_name:
        head += f'; filename="{file_name}"\r\nContent-Type: application/octet-stream'
    return b"--" + BOUNDARY + b"\r\n" + head.encode() + b"\r\n\r\n" + data + b"\r\n"


def form_body() -> tuple[bytes, list[str]]:
    rng = random.Random(7)
    fields = [("title", b"A holiday picture"), ("album", b"2024"), ("public", b"yes")]
    body = b"".join(part(n, v) for n, v in fields)
    body += part("upload", rng.randbytes(10 * 1024 * 1024), "picture.jpg")
    return body + b"--" + BOUNDARY + b"--\r\n", [n for n, _ in fields] + ["upload"]


def near_boundary_body(unit: bytes) -> tuple[bytes, list[str]]:
    data = (unit * (1024 * 1024 // len(unit) + 1))[: 1024 * 1024]
    return part("notes", data) + b"--" + BOUNDARY + b"--\r\n", ["notes"]


def login_body() -> tuple[bytes, list[str]]:
    fields = [
        ("username", b"alice"),
        ("password", b"correct horse battery staple"),
        ("remember", b"on"),
        ("csrf_token", b"4bf0c1e2d3a49f5e6b7c8d9e0f1a2b3c4d5e6f7a"),
    ]
    body = b"".join(part(n, v) for n, v in fields) + b"--" + BOUNDARY + b"--\r\n"
    return body, [n for n, _ in fields]


def chunked(body: bytes) -> list[bytes]:
    return [body[i : i + CHUNK] for i in range(0, len(body), CHUNK)]


# --- the rows ------------------------------------------------------------------------


def run_tidewell(chunks: list[bytes], names: list[str]) -> tuple[int, int]:
    async def source():
        for chunk in chunks:
            yield chunk

    async def consume() -> tuple[int, int]:
        parts = size = 0
        async for p in parse_multipart_async(source(), BOUNDARY):
            parts += 1
            async for data in p.stream():
                size += len(data)
        return parts, size

    coro = consume()
    try:
        coro.send(None)
    except StopIteration as done:
        return done.value
    raise RuntimeError("the parse suspended")


def run_multipart(chunks: list[bytes], names: list[str]) -> tuple[int, int]:
    from multipart import MultipartSegment, PushMultipartParser

    parts = size = 0
    with PushMultipartParser(BOUNDARY) as parser:
        for chunk in chunks:
            for event in parser.parse(chunk):
                if isinstance(event, MultipartSegment):
                    parts += 1
                elif event:
                    size += len(event)
    return parts, size


def run_python_multipart(chunks: list[bytes], names: list[str]) -> tuple[int, int]:
    from python_multipart.multipart import MultipartParser

    counts = [0, 0]

    def on_part_begin() -> None:
        counts[0] += 1

    def on_part_data(data: bytes, start: int, end: int) -> None:
        counts[1] += end - start

    parser = MultipartParser(
        BOUNDARY, callbacks={"on_part_begin": on_part_begin, "on_part_data": on_part_data}
    )
    for chunk in chunks:
        parser.write(chunk)
    parser.finalize()
    return counts[0], counts[1]


def run_streaming_form_data(chunks: list[bytes], names: list[str]) -> tuple[int, int]:
    from streaming_form_data import StreamingFormDataParser
    from streaming_form_data.targets import BaseTarget

    counts = [0, 0]

    class Count(BaseTarget):
        def on_start(self) -> None:
            counts[0] += 1

        def on_data_received(self, chunk: bytes) -> None:
            counts[1] += len(chunk)

    parser = StreamingFormDataParser(
        headers={"Content-Type": "multipart/form-data; boundary=" + BOUNDARY.decode()}
    )
    for name in names:
        parser.register(name, Count())
    for chunk in chunks:
        parser.data_received(chunk)
    return counts[0], counts[1]


def run_find(chunks: list[bytes], names: list[str]) -> tuple[int, int]:
    delim = b"\r\n--" + BOUNDARY
    found = 0
    for chunk in chunks:
        i = chunk.find(delim)
        while i >= 0:
            found += 1
            i = chunk.find(delim, i + 1)
    return found, 0


Parse = Callable[[list[bytes], list[str]], tuple[int, int]]  # (parts, bytes) of a body
ROWS: list[tuple[str, Parse]] = [
    ("tidewell", run_tidewell),
    (f"multipart {version('multipart')}", run_multipart),
    (f"python-multipart {version('python-multipart')}", run_python_multipart),
    (f"streaming-form-data {version('streaming-form-data')}", run_streaming_form_data),
    ("bytes.find (search only)", run_find),
]
PEERS = [name for name, _ in ROWS[1:4]]


def looped(fn: Parse, chunks: list[bytes], names: list[str]) -> interleaved.Run:
    def run(loops: int) -> None:
        for _ in range(loops):
            fn(chunks, names)

    return run


def measure(body: bytes, names: list[str]) -> tuple[dict[str, float], dict[str, float]]:
    chunks = chunked(body)
    expected = (len(names), None)
    for name, fn in ROWS[:4]:
        parts, size = fn(chunks, names)
        if expected[1] is None:
            expected = (parts, size)
        if (parts, size) != expected:
            sys.exit(f"{name} read {parts} parts / {size} bytes, expected {expected}")
    mb = len(body) / (1024 * 1024)
    timed = {name: looped(fn, chunks, names) for name, fn in ROWS}
    ns, ratios = interleaved.measure(timed, 1, ROUNDS, PASS_SECONDS)
    # tidewell's speed over a row's is the row's time over tidewell's, the first row's.
    return (
        {name: mb / (ns[name] * 1e-9) for name, _ in ROWS},
        {name: ratios[name] for name, _ in ROWS[1:]},
    )


def report(title: str, body: bytes, names: list[str], target: bool = True) -> bool:
    speeds, ratios = measure(body, names)
    size = f"{len(body) / 2**20:.1f} MiB" if len(body) > 2**20 else f"{len(body)} bytes"
    print(f"\n{title}: {size} in {CHUNK // 1024} KiB chunks")
    print(f"  {'parser':<28}{'MB/s':>10}{'tidewell / row':>17}")
    for name, _ in ROWS:
        ratio = f"{ratios[name]:.2f}x" if name in ratios else ""
        print(f"  {name:<28}{speeds[name]:>10.0f}{ratio:>17}")
    if not target:
        return True
    fastest = min(ratios[name] for name in PEERS)
    vs_pm = next(ratios[name] for name in PEERS if name.startswith("python-multipart"))
    ok = fastest >= TARGET_FASTEST and vs_pm >= TARGET_PYTHON_MULTIPART
    print(
        f"  against the fastest peer {fastest:.2f}x (target >= {TARGET_FASTEST}x), "
        f"against python-multipart {vs_pm:.2f}x (target >= {TARGET_PYTHON_MULTIPART}x): "
        f"{'met' if ok else 'MISSED'}"
    )
    return ok


def main() -> int:
    print(__doc__.split("\n\n")[0])
    ok = report("form", *form_body())
    unit = b"\r\n--" + BOUNDARY[:-1]
    ok = (
        report("near-boundary field, delimiter minus its last byte", *near_boundary_body(unit))
        and ok
    )
    unit = b"\r\n--" + BOUNDARY[:10] + b"X" + BOUNDARY[11:]
    ok = (
        report(
            "near-boundary field, delimiter with a middle byte changed", *near_boundary_body(unit)
        )
        and ok
    )
    report("login form", *login_body(), target=False)
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
