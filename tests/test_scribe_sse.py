"""Framing server-sent events."""

import pytest
from tidewell.contents import ServerSentEvent, TextServerSentEvent
from tidewell.scribe import _NEW_LINES_RX, write_sse


@pytest.mark.parametrize(
    ("event", "expected"),
    [
        (TextServerSentEvent("hello"), b"data: hello\n\n"),
        (ServerSentEvent({"a": 1}), b'data: {"a":1}\n\n'),
        (
            TextServerSentEvent("x", id="a\r\nb", event="c\nd", retry=3000),
            b"id: ab\nevent: cd\ndata: x\nretry: 3000\n\n",
        ),
        (TextServerSentEvent("", comment="one\ntwo"), b": one\n: two\n\n"),
        (TextServerSentEvent("", comment="one\r\n"), b": one\n: \n\n"),
        (TextServerSentEvent("", comment="a\r\r\nb"), b": a\n: \n: b\n\n"),
        (TextServerSentEvent("", retry=-1), b"\n"),
        (TextServerSentEvent("", retry=0), b"retry: 0\n\n"),
        (TextServerSentEvent("", id="", event="", comment=""), b"\n"),
        (TextServerSentEvent("", id="a\rb", event="c\rd"), b"id: ab\nevent: cd\n\n"),
        (TextServerSentEvent("two\nlines"), b"data: two\ndata: lines\n\n"),
        (
            TextServerSentEvent("d", id="7", event="tick", comment="note", retry=10),
            b"id: 7\n: note\nevent: tick\ndata: d\nretry: 10\n\n",
        ),
        (
            TextServerSentEvent("caf\xe9 \u2603", id="\u00e9"),
            "id: \u00e9\ndata: caf\xe9 \u2603\n\n".encode(),
        ),
    ],
)
def test_event_blocks(event, expected):
    assert write_sse(event) == expected


LINES = ["a\rb", "a\r\nb\nc", "\r\r\n\n", "x\r", "caf\xe9\r\u2603\nz", "plain"]


@pytest.mark.parametrize("text", LINES)
def test_one_line_break_rule_for_every_field(text):
    # What a reader takes for a line break (CR LF, LF, a lone CR) splits the comment and
    # the data alike, and is removed from the id and the event name.
    parts = _NEW_LINES_RX.split(text)
    block = write_sse(TextServerSentEvent(text, id=text, event=text, comment=text)).decode()
    joined = "".join(parts)
    expected = (
        f"id: {joined}\n"
        + "".join(f": {part}\n" for part in parts)
        + f"event: {joined}\n"
        + "".join(f"data: {part}\n" for part in parts)
        + "\n"
    )
    assert block == expected
    assert _NEW_LINES_RX.pattern == "\r\n|\r|\n"


class Returning(ServerSentEvent):
    def __init__(self, value):
        super().__init__(1)
        self.value = value

    def write_data(self):
        return self.value


@pytest.mark.parametrize(
    ("value", "error", "message"),
    [
        (None, AttributeError, "'NoneType' object has no attribute 'encode'"),
        (5, AttributeError, "'int' object has no attribute 'encode'"),
        ("\ud800", UnicodeEncodeError, "surrogates not allowed"),
    ],
)
def test_bad_data_text(value, error, message):
    with pytest.raises(error, match=message):
        write_sse(Returning(value))


def test_overridden_write_data_is_used():
    assert write_sse(Returning("custom")) == b"data: custom\n\n"


@pytest.mark.parametrize("bad", [None, "data: x", object()])
def test_event_must_be_an_event(bad):
    with pytest.raises(TypeError, match="Argument 'event' has incorrect type"):
        write_sse(bad)
