"""Forms: URL-encoded and multipart bodies, spooled parts, files(), the cached form."""

import asyncio
import tempfile

import pytest
import tidewell.messages as messages
from tidewell.contents import FileBuffer, FormPart, StreamedContent, StreamedFormPart
from tidewell.exceptions import BadRequest
from tidewell.messages import Request, _encode, _multipart_to_dict_streaming

run = asyncio.run
BOUNDARY = b"form-boundary"
MULTIPART = b"multipart/form-data; boundary=" + BOUNDARY


def multipart_body(*parts):
    """Encodes (name, file_name, data) parts; file_name None for a plain field."""
    out = []
    for name, file_name, data in parts:
        disposition = f'form-data; name="{name}"'
        if file_name is not None:
            disposition += f'; filename="{file_name}"'
        out.append(b"--" + BOUNDARY + b"\r\nContent-Disposition: " + disposition.encode())
        if file_name is not None:
            out.append(b"\r\nContent-Type: application/octet-stream")
        out.append(b"\r\n\r\n" + data + b"\r\n")
    out.append(b"--" + BOUNDARY + b"--\r\n")
    return b"".join(out)


class Body:
    """A content streaming `data` in chunks, counting how often the body is streamed."""

    def __init__(self, data, chunk=7):
        self.streams = 0

        async def chunks():
            self.streams += 1
            for i in range(0, len(data), chunk):
                yield data[i : i + chunk]

        self.content = StreamedContent(None, chunks)


async def drain(aiterable):
    return [item async for item in aiterable]


def form_request(data, content_type=MULTIPART, chunk=7):
    headers = [(b"content-type", content_type)] if content_type is not None else []
    r = Request("POST", b"/", headers)
    body = Body(data, chunk)
    r.content = body.content
    return r, body


SAMPLE = multipart_body(
    ("tag", None, b"one"),
    ("tag", None, b"two"),
    ("doc", "r\u00e9sum\u00e9.txt", b"0123456789"),
)


def test_multipart_form_collects_parts_by_name_in_order():
    r, body = form_request(SAMPLE)
    form = run(r.form(simplify_fields=False))
    assert list(form) == ["tag", "doc"]
    assert [p.name for p in form["tag"]] == [b"tag", b"tag"]
    assert [p.read() for p in form["tag"]] == [b"one", b"two"]
    (doc,) = form["doc"]
    assert (doc.file_name, doc.size) == ("r\u00e9sum\u00e9.txt".encode(), 10)
    assert doc.data.read() == b"0123456789"  # rewound to its start
    assert run(r.form(simplify_fields=False)) is form
    assert body.streams == 1


def test_simplified_form_has_text_fields_and_file_buffers():
    r, body = form_request(SAMPLE)
    form = run(r.form())
    assert form["tag"] == ["one", "two"]
    assert isinstance(form["doc"], FileBuffer) and form["doc"].read() == b"0123456789"
    assert run(r.form())["tag"] == ["one", "two"]
    assert body.streams == 1


@pytest.mark.parametrize("size, on_disk", [(0, False), (1048576, False), (1048577, True)])
def test_parts_spool_to_disk_past_one_mebibyte(size, on_disk):
    r, _ = form_request(multipart_body(("up", "f.bin", b"x" * size)), chunk=65536)
    (part,) = run(r.files())
    assert part.size == size
    assert part.data._rolled is on_disk
    assert len(part.data.read()) == size


def test_files_filters_by_file_name_and_field():
    data = multipart_body(
        ("a", None, b"plain"), ("a", "1.txt", b"1"), ("b", "2.txt", b"2"), ("c", "", b"none")
    )
    r, body = form_request(data)
    assert [p.read() for p in run(r.files())] == [b"1", b"2"]
    assert run(r.files("a")) == run(r.files(b"a"))
    assert [p.read() for p in run(r.files("a"))] == [b"1"]
    assert run(r.files("missing")) == []
    assert run(r.files("")) == run(r.files())
    assert body.streams == 1


@pytest.mark.parametrize(
    "content_type, form",
    [
        (None, None),
        (b"multipart/form-data", None),  # no parameters: not taken as a form
        (b"text/plain", None),
        (b"multipart/form-data; charset=utf-8", {}),  # no boundary: a form without parts
    ],
)
def test_without_a_usable_multipart_type_no_part_is_read(content_type, form):
    r, body = form_request(SAMPLE, content_type)
    assert run(r.form()) == form
    assert run(r.multipart()) == []
    assert run(r.files()) == []
    assert run(drain(r.multipart_stream())) == []
    assert body.streams == 0


def test_multipart_stream_yields_parts_as_they_arrive():
    async def main(r):
        names = []
        async for part in r.multipart_stream():
            names.append((part.name, b"".join([c async for c in part.stream()])))
        return names

    r, _ = form_request(SAMPLE)
    assert run(main(r)) == [("tag", b"one"), ("tag", b"two"), ("doc", b"0123456789")]
    assert r._form_data is None


def test_urlencoded_form_is_parsed_each_time_and_not_cached():
    r, body = form_request(b"a=1&a=2&b=", b"application/x-www-form-urlencoded")
    assert run(r.form()) == {"a": ["1", "2"], "b": ""}
    assert run(r.form()) == {"a": ["1", "2"], "b": ""}
    assert r._form_data is None
    assert body.streams == 2
    cached = {"kept": []}
    r._form_data = cached
    assert run(r.form()) is cached


def test_a_content_type_that_is_not_bytes_is_refused():
    class Odd(Request):
        def content_type(self):
            return "multipart/form-data; boundary=x"

    r = Odd("POST", b"/", [])
    with pytest.raises(TypeError, match="Expected bytes, got str"):
        run(r.form())


@pytest.mark.parametrize("value, expected", [("na\u00efve", "na\u00efve".encode()), ("", None)])
def test_encode(value, expected):
    assert _encode(value) == expected
    assert _encode(None) is None


# --- failures leave no temporary file behind ---------------------------------------------


@pytest.fixture
def spooled(monkeypatch):
    made = []

    class Recording(tempfile.SpooledTemporaryFile):
        def __init__(self, *args, **kwargs):
            super().__init__(*args, **kwargs)
            made.append(self)

    monkeypatch.setattr(messages, "SpooledTemporaryFile", Recording)
    return made


def streamed_part(name, chunks):
    async def data():
        for chunk in chunks:
            if isinstance(chunk, Exception):
                raise chunk
            yield chunk

    return StreamedFormPart(name, None, None, None, data())


@pytest.mark.parametrize("fail_in_part", [False, True])
def test_collecting_that_fails_midway_closes_the_files_made(spooled, fail_in_part):
    async def parts():
        yield streamed_part("a", [b"first"])
        if fail_in_part:
            yield streamed_part("b", [b"half", BadRequest("truncated part")])
        raise BadRequest("no closing boundary")

    with pytest.raises(BadRequest):
        run(_multipart_to_dict_streaming(parts()))
    assert len(spooled) == (2 if fail_in_part else 1)
    assert all(f.closed for f in spooled)


def test_malformed_body_leaves_no_form_and_no_open_file(spooled):
    r, _ = form_request(SAMPLE[:-30])  # cut before the closing boundary
    with pytest.raises(BadRequest):
        run(r.form())
    assert r._form_data is None
    assert spooled and all(f.closed for f in spooled)


@pytest.mark.parametrize("finish", ["reset", "dispose"])
def test_reset_and_dispose_close_the_files_of_the_cached_form(finish):
    r, _ = form_request(SAMPLE)
    parts = run(r.multipart())
    assert not any(p.data.closed for p in parts)
    getattr(r, finish)()
    assert all(p.data.closed for p in parts)


def test_a_collected_part_is_a_form_part_with_its_encoded_fields():
    async def parts():
        yield StreamedFormPart("f", "n.txt", "text/plain", "utf-8", _chunks([b"ab", b"c"]))

    async def _chunks(items):
        for item in items:
            yield item

    form = run(_multipart_to_dict_streaming(parts(), spool_max_size=2))
    (part,) = form["f"]
    assert isinstance(part, FormPart)
    fields = (part.name, part.file_name, part.content_type, part.charset, part.size)
    assert fields == (b"f", b"n.txt", b"text/plain", b"utf-8", 3)
    assert part.data._rolled  # past the given threshold
