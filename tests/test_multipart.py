import asyncio
import tracemalloc

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st
from tidewell._contents import _scan_delimiter
from tidewell.exceptions import BadRequest, InvalidOperation
from tidewell.multipart import get_boundary_from_header, parse_multipart_async

BOUNDARY = b"XyZ-boundary"

# Every feature the parser handles, in one body: a preamble, a plain field, a file with a
# content type and charset, RFC 5987 and browser-escaped names, a folded header, transport
# padding after a boundary, an empty part, data full of almost-delimiters, an epilogue.
REFERENCE = (
    b"preamble to ignore\r\n--XyZ-boundary\r\n"
    b'Content-Disposition: form-data; name="title"\r\n\r\n'
    b"Hello\r\n"
    b"--XyZ-boundary  \t\r\n"
    b'content-disposition: form-data; name="doc"; filename="a \\"b\\".txt"\r\n'
    b"Content-Type: text/plain; charset=latin-1\r\n\r\n"
    b"caf\xe9\r\n--XyZ-boundar\r\n-\r\n"
    b"--XyZ-boundary\r\n"
    b'Content-Disposition: form-data; name="na%22me";\r\n'
    b" filename*=UTF-8''r%C3%A9sum%C3%A9.pdf; filename=\"resume.pdf\"\r\n\r\n"
    b"\r\n"
    b"--XyZ-boundary\r\n"
    b'Content-Disposition: form-data; name="empty"\r\n\r\n'
    b"\r\n--XyZ-boundary--\r\nepilogue to ignore"
)
REFERENCE_PARTS = [
    ("title", None, None, None, b"Hello"),
    (
        "doc",
        'a "b".txt',
        "text/plain; charset=latin-1",
        "latin-1",
        b"caf\xe9\r\n--XyZ-boundar\r\n-\r\n"[:-2],
    ),
    ('na"me', "résumé.pdf", None, None, b""),
    ("empty", None, None, None, b""),
]


async def feed(chunks):
    for chunk in chunks:
        yield chunk


def parse(chunks, boundary=BOUNDARY):
    async def go():
        parts = []
        async for part in parse_multipart_async(feed(chunks), boundary):
            data = b"".join([chunk async for chunk in part.stream()])
            parts.append((part.name, part.file_name, part.content_type, part.charset, data))
        return parts

    return asyncio.run(go())


def body_of(*parts, boundary=BOUNDARY):
    out = b""
    for headers, data in parts:
        out += b"--" + boundary + b"\r\n" + headers + b"\r\n\r\n" + data + b"\r\n"
    return out + b"--" + boundary + b"--\r\n"


def field(name, data=b""):
    return (b'Content-Disposition: form-data; name="' + name + b'"', data)


@pytest.mark.parametrize(
    ("header", "boundary"),
    [
        (b"multipart/form-data; boundary=abc", b"abc"),
        (b'multipart/form-data; boundary="a b;c"', b"a b;c"),
        (b"multipart/form-data;charset=utf-8;BOUNDARY=----x  ", b"----x"),
        (b'multipart/form-data; xboundary=no; boundary="yes"', b"yes"),
    ],
)
def test_get_boundary_from_header(header, boundary):
    assert get_boundary_from_header(header) == boundary


@pytest.mark.parametrize(
    ("header", "message"),
    [
        (b"multipart/form-data", "no boundary"),
        (b"multipart/form-data; charset=utf-8", "no boundary"),
        (b"multipart/form-data; boundary=", "empty"),
        (b'multipart/form-data; boundary=""', "empty"),
        (b"multipart/form-data; boundary=" + b"x" * 201, "longer than 200"),
    ],
)
def test_get_boundary_from_header_refuses(header, message):
    with pytest.raises(ValueError, match=message):
        get_boundary_from_header(header)


def test_reference_body():
    assert parse([REFERENCE]) == REFERENCE_PARTS
    # str boundaries and chunks of every bytes-like kind, with gaps, work the same.
    chunks = [None, bytearray(REFERENCE[:50]), b"", memoryview(REFERENCE[50:])]
    assert parse(chunks, BOUNDARY.decode()) == REFERENCE_PARTS


@pytest.mark.parametrize("size", [1, 2, 7])
def test_every_split_position(size):
    # Two chunks split at every byte (size 1), and small fixed chunks everywhere.
    if size == 1:
        for i in range(len(REFERENCE) + 1):
            assert parse([REFERENCE[:i], REFERENCE[i:]]) == REFERENCE_PARTS, i
    else:
        chunks = [REFERENCE[i : i + size] for i in range(0, len(REFERENCE), size)]
        assert parse(chunks) == REFERENCE_PARTS


def test_body_starting_right_at_the_boundary_and_empty_form():
    assert parse([body_of(field(b"a", b"1"))]) == [("a", None, None, None, b"1")]
    assert parse([b"--XyZ-boundary--"]) == []


def test_raw_utf8_and_latin1_header_values():
    body = body_of(
        (b'Content-Disposition: form-data; name="\xc3\xa9"; filename="\xe9.txt"', b"x"),
    )
    assert parse([body]) == [("é", "é.txt", None, None, b"x")]


@pytest.mark.parametrize(
    ("body", "message"),
    [
        (b"", "does not contain the boundary"),
        (b"no boundary here at all", "does not contain the boundary"),
        (body_of(field(b"a", b"1"))[:-20], "ended before its closing boundary"),
        (b"--XyZ-boundary\r\n", "ended before its closing boundary"),
        (
            b'--XyZ-boundary\r\nContent-Disposition: form-data; name="a"\r\n',
            "ended before its closing boundary",
        ),
        (b"--XyZ-boundary", "ended before its closing boundary"),
        (b"--XyZ-boundaryX\r\n", "text follows the boundary"),
        (body_of((b"Content-Type: text/plain", b"x")), "no Content-Disposition header"),
        (body_of((b"", b"x")), "no Content-Disposition header"),
        (
            body_of((b'Content-Disposition: form-data; filename="a.txt"', b"x")),
            "no name in its Content-Disposition",
        ),
        (
            body_of((b'Content-Disposition: attachment; name="a"', b"x")),
            "'attachment', not form-data",
        ),
        (
            body_of((b'Content-Disposition: form-data; name="a"\r\nno colon', b"x")),
            "malformed header line",
        ),
        (
            body_of((b"Content-Disposition: form-data; name=a; filename*=nocharset", b"x")),
            "malformed filename\\*",
        ),
        (
            body_of((b"Content-Disposition: form-data; name=a; filename*=x-nope''a", b"x")),
            "malformed filename\\*",
        ),
        (
            body_of((b'Content-Disposition: form-data; name="a"\r\nX-Big: ' + b"x" * 16400, b"x")),
            "larger than 16384",
        ),
        (body_of(*[field(b"f")] * 1001), "more than 1000 parts"),
    ],
)
def test_malformed_bodies_raise_bad_request(body, message):
    for chunks in ([body], [body[i : i + 1000] for i in range(0, len(body), 1000)]):
        with pytest.raises(BadRequest, match=message):
            parse(chunks)


def test_limits_are_inclusive():
    header = b'Content-Disposition: form-data; name="a"\r\nX-Pad: '
    header += b"x" * (16384 - len(header))
    assert len(header) == 16384
    assert parse([body_of((header, b"ok"))]) == [("a", None, None, None, b"ok")]
    assert len(parse([body_of(*[field(b"f")] * 1000)])) == 1000


def test_unread_parts_are_skipped_and_cannot_be_read_later():
    body = body_of(field(b"a", b"1" * 100_000), field(b"b", b"2"), field(b"c", b"3" * 70_000))
    chunks = [body[i : i + 4096] for i in range(0, len(body), 4096)]

    async def go():
        seen = []
        async for part in parse_multipart_async(feed(chunks), BOUNDARY):
            seen.append(part)
            if part.name == "c":
                async for _ in part.stream():
                    break  # a partly read part is skipped as well
        with pytest.raises(InvalidOperation, match="skipped"):
            await seen[0].read()
        return [part.name for part in seen]

    assert asyncio.run(go()) == ["a", "b", "c"]


def test_large_field_is_streamed_not_held():
    # 100 MiB of one field, fed in 1 MiB chunks that all share one object.
    mib = bytes(range(256)) * 4096
    count = 100

    async def chunks():
        yield b'--XyZ-boundary\r\nContent-Disposition: form-data; name="big"\r\n\r\n'
        for _ in range(count):
            yield mib
        yield b"\r\n--XyZ-boundary--\r\n"

    async def go():
        total = largest = 0
        async for part in parse_multipart_async(chunks(), BOUNDARY):
            async for data in part.stream():
                total += len(data)
                largest = max(largest, len(data))
        return total, largest

    tracemalloc.start()
    try:
        total, largest = asyncio.run(go())
        peak = tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()
    assert total == count * len(mib)
    assert largest <= len(mib) + len(BOUNDARY) + 4
    assert peak < 8 * len(mib)


# --- the native delimiter search -------------------------------------------------------


def reference_scan(buf, delim, start):
    i = buf.find(delim, start)
    if i >= 0:
        return i
    for k in range(max(start, len(buf) - len(delim) + 1), len(buf)):
        if delim.startswith(buf[k:]):
            return -1 - k
    return -1 - len(buf)


@settings(max_examples=400, deadline=None)
@given(
    data=st.lists(
        st.sampled_from([b"\r", b"\n", b"-", b"a", b"b", b"\r\n--ab", b"\r\n--a"]), max_size=120
    ),
    start=st.integers(0, 200),
    delim=st.sampled_from([b"\r\n--ab", b"\r\n--a", b"\r\n--" + b"ab" * 40]),
)
def test_scan_delimiter_agrees_with_find(data, start, delim):
    buf = b"".join(data)
    start = min(start, len(buf))
    assert _scan_delimiter(buf, delim, start) == reference_scan(buf, delim, start)


@pytest.mark.parametrize(
    ("args", "error"),
    [
        ((b"x", b"--ab", 0), ValueError),
        ((b"x", b"\r\n\r", 0), ValueError),
        ((b"x", b"\r\n--a", 2), ValueError),
        (("x", b"\r\n--a", 0), TypeError),
    ],
)
def test_scan_delimiter_refuses_bad_arguments(args, error):
    with pytest.raises(error):
        _scan_delimiter(*args)


# --- arbitrary input -------------------------------------------------------------------


def outcome(chunks):
    """The parse result, or BadRequest's message; any other exception fails the test."""
    try:
        return parse(chunks)
    except BadRequest as error:
        return str(error)


def split(body, cuts):
    points = sorted({min(c, len(body)) for c in cuts})
    return [body[a:b] for a, b in zip([0, *points], [*points, len(body)], strict=True)]


@settings(max_examples=300, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(
    data=st.binary(max_size=400)
    | st.lists(
        st.sampled_from(
            [
                b"--XyZ-boundary",
                b"\r\n",
                b"--",
                b"Content-Disposition: form-data; name=",
                b'"a"',
                b"x",
                b";",
            ]
        ),
        max_size=40,
    ).map(b"".join),
    cuts=st.lists(st.integers(0, 400), max_size=5),
)
def test_arbitrary_bytes_give_parts_or_bad_request(data, cuts):
    assert outcome(split(data, cuts)) == outcome([data])


@settings(max_examples=300, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(
    edits=st.lists(
        st.tuples(
            st.sampled_from(["flip", "insert", "delete"]),
            st.integers(0, len(REFERENCE) - 1),
            st.binary(min_size=1, max_size=3),
        ),
        min_size=1,
        max_size=4,
    ),
    cuts=st.lists(st.integers(0, len(REFERENCE)), max_size=4),
)
def test_mutated_bodies_give_parts_or_bad_request(edits, cuts):
    body = bytearray(REFERENCE)
    for kind, at, value in edits:
        at = min(at, len(body))
        if kind == "flip" and at < len(body):
            body[at] = value[0]
        elif kind == "insert":
            body[at:at] = value
        else:
            del body[at : at + len(value)]
    body = bytes(body)
    assert outcome(split(body, cuts)) == outcome([body])
