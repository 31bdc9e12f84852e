"""Message: the raw header list, key and value kinds, lazy extraction from a scope, content
type and body questions, parse_charset."""

import re
import weakref

import pytest
from rsgi_fakes import Scope
from tidewell import messages
from tidewell.contents import Content, StreamedContent, TextContent
from tidewell.headers import Headers
from tidewell.messages import Message, Request, parse_charset


def raw(message):
    """The raw header list itself (the headers view shares it)."""
    return message.headers.values


# --- construction ------------------------------------------------------------------------


def test_constructor_copies_the_list_and_interns_known_bytes_names():
    given = [(b"content-type", b"a"), [b"x", b"y"], ("Str-Name", 1), (b"X-Custom", b"v"), 42]
    m = Message(given)
    stored = raw(m)
    assert stored == given and stored is not given
    other = Message([(b"content-type", b"b")])
    assert stored[0][0] is raw(other)[0][0]  # the core's one shared object
    assert stored[3][0] == b"X-Custom"  # unknown names keep their case
    assert stored[1] is given[1] and stored[4] == 42  # other elements copied as they are


@pytest.mark.parametrize(
    ("args", "error", "message"),
    [
        ((), TypeError, "missing 1 required positional argument: 'headers'"),
        (("x",), TypeError, "Argument 'headers' has incorrect type"),
        (([(type("B", (bytes,), {})(b"n"), b"v")],), TypeError, "Argument 'name'"),
    ],
)
def test_constructor_errors(args, error, message):
    with pytest.raises(error, match=message):
        Message(*args)


def test_a_message_without_headers_or_scope_is_empty():
    m = Message(None)
    assert m.get_first_header("x") is None
    assert m.get_headers(b"x") == []
    assert raw(m) == []


def test_new_instance_fields_are_none_and_messages_are_weakly_referenceable():
    m = Message.__new__(Message)
    assert (m.content, m.scope_protocol, m._form_data, m.context, m._headers) == (None,) * 5
    ref = weakref.ref(m)
    assert ref() is m
    del m
    assert ref() is None


# --- lookups -------------------------------------------------------------------------------

HEADERS = [
    (b"content-type", b"text/plain"),
    (b"X-Text", "caf\xe9"),
    ("X-Str-Name", b"v"),
    (b"x-number", 5),
    (b"x-none", None),
]


@pytest.mark.parametrize(
    ("key", "expected"),
    [
        ("Content-Type", "text/plain"),
        (b"CONTENT-TYPE", b"text/plain"),
        (b"x-text", b"caf\xe9"),  # str value as Latin-1 bytes
        ("x-text", "caf\xe9"),
        (b"x-str-name", b"v"),  # a str name found by a bytes key
        ("X-STR-NAME", "v"),  # a bytes value decoded as Latin-1
        (b"x-number", b"5"),
        ("x-number", "5"),
        (b"x-none", None),
        (b"missing", None),
    ],
)
def test_values_come_back_in_the_kind_of_the_key(key, expected):
    assert Message(HEADERS).get_first_header(key) == expected


def test_odd_keys_and_names_compare_by_their_string_form():
    m = Message([(5, b"five"), ("\u212a-Header", b"kelvin")])
    assert m.get_first_header(5) == "five"
    assert m.get_first_header("5") == "five"
    # KELVIN SIGN lower-cases to an ASCII k
    assert m.get_first_header("k-header") == "kelvin"
    assert m.get_first_header(b"k-header") == b"kelvin"  # the stored name decides the rule
    with pytest.raises(UnicodeEncodeError):
        m.get_first_header("\u20ac")


def test_get_headers_and_single_header():
    m = Message([(b"a", b"1"), (b"b", b"2"), (b"A", b"3")])
    assert m.get_headers("a") == ["1", "3"]
    assert m.get_single_header(b"b") == b"2"
    with pytest.raises(
        ValueError, match=r"^Headers contains more than one header with the given key$"
    ):
        m.get_single_header(b"a")
    with pytest.raises(
        ValueError, match=r"^Headers does not contain one header with the given key$"
    ):
        m.get_single_header(b"c")


def test_add_header_keeps_a_str_name_and_interns_a_bytes_one():
    m = Message(None)
    m.add_header("X-Trace", "1")
    m.add_header(b"content-type", b"x")
    assert raw(m)[0] == ("X-Trace", "1")
    assert raw(m)[1][0] is raw(Message([(b"content-type", b"")]))[0][0]
    assert m.has_header(b"x-trace") is True
    assert m.has_header("nope") is False


def test_duplicates_removed_and_set_moves_the_header_to_the_end():
    m = Message([(b"a", b"1"), (b"b", b"2"), (b"A", b"3")])
    m.set_header("a", "new")
    assert raw(m) == [(b"b", b"2"), ("a", "new")]
    m.add_header(b"b", b"again")
    m.remove_header(b"B")
    assert raw(m) == [("a", "new")]


def test_a_failing_scan_leaves_the_list_unchanged():
    m = Message([(b"a", b"1"), (b"x",), (b"a", b"2")])
    before = list(raw(m))
    with pytest.raises(ValueError, match="not enough values to unpack"):
        m.remove_header(b"a")
    assert raw(m) == before
    with pytest.raises(ValueError, match="not enough values to unpack"):
        m.has_header(b"nope")
    assert m.get_first_header(b"a") == b"1"  # found before the odd element


def test_headers_view_shares_the_raw_list():
    m = Message([(b"a", b"1")])
    view = m.headers
    assert isinstance(view, Headers) and m.headers is view
    m.add_header(b"b", b"2")
    assert view.get_first(b"b") == b"2"
    view.add(b"c", b"3")
    assert m.get_first_header(b"c") == b"3"
    with pytest.raises(TypeError, match="Expected Headers, got list"):
        m._headers = []
    m._headers = None
    assert m.headers is not view and m.headers.values is view.values


# --- lazy extraction from a scope ---------------------------------------------------------


class ItemsReturningNone:
    def items(self):
        return None


@pytest.mark.parametrize(
    ("headers", "expected"),
    [
        ({"Host": "h", "x-n": "1"}, [(b"Host", "h"), (b"x-n", "1")]),  # items(), str names
        ([(b"host", b"h"), [b"X", b"1"]], [(b"host", b"h"), (b"X", b"1")]),  # iterated
        ((("host", b"h"),), [(b"host", b"h")]),
        (iter([(7, "seven")]), [(b"7", "seven")]),  # other names through str()
        ({"caf\xe9": "1"}, [(b"caf\xe9", "1")]),  # Latin-1
        (ItemsReturningNone(), []),
        (None, []),
    ],
)
def test_headers_are_extracted_from_the_scope_on_first_use(headers, expected):
    scope = Scope()
    scope.headers = headers
    req = messages.acquire_request("GET", "/", "", None, scope)
    assert raw(req) == expected
    if expected and expected[0][0] == b"host":
        assert raw(req)[0][0] is raw(Message([(b"host", b"")]))[0][0]
    messages.release_request(req)


def test_extraction_happens_once_and_only_when_needed():
    calls = []

    class Counting(dict):
        def items(self):
            calls.append(1)
            return super().items()

    scope = Scope(headers=Counting(host="h"))
    req = messages.acquire_request("GET", "/", "", None, scope)
    req.path  # noqa: B018  (no header operation)
    assert calls == []
    assert req.get_first_header(b"host") == b"h"
    assert req.get_first_header(b"host") == b"h"
    assert calls == [1]
    messages.release_request(req)


def test_extraction_errors_propagate():
    class Broken:
        def items(self):
            raise RuntimeError("server gone")

    req = messages.acquire_request("GET", "/", "", None, Scope(headers=Broken()))
    with pytest.raises(RuntimeError, match="server gone"):
        req.get_first_header(b"host")
    req.scope = Scope(headers=[("only-a-name",)])
    with pytest.raises(IndexError):
        req.get_first_header(b"host")


def test_an_asgi_scope_dict_is_not_a_header_source():
    req = Request("GET", b"/", None)
    req._headers = None
    req.scope = {"headers": [(b"host", b"h")]}
    assert req.get_first_header(b"host") is None  # its headers went to the constructor


def test_recycled_tuples_never_leak_into_a_list_someone_holds():
    scope = Scope(headers={"host": "one", "a": "1"})
    req = messages.acquire_request("GET", "/", "", None, scope)
    kept = req.headers.values
    kept_pairs = list(kept)
    messages.release_request(req)
    again = messages.acquire_request("GET", "/", "", None, Scope(headers={"host": "two"}))
    assert again.get_first_header(b"host") == b"two"
    assert kept == kept_pairs == [(b"host", "one"), (b"a", "1")]
    messages.release_request(again)


# --- content type and body -----------------------------------------------------------------


@pytest.mark.parametrize(
    ("content", "headers", "content_type"),
    [
        (TextContent("x"), [(b"content-type", b"ignored")], b"text/plain; charset=utf-8"),
        (Content(b"", b""), [(b"Content-Type", "text/html")], b"text/html"),
        (Content(None, b""), [], None),
        (None, [("content-type", "a/b")], b"a/b"),
    ],
)
def test_content_type(content, headers, content_type):
    assert Message(headers).with_content(content).content_type() == content_type


@pytest.mark.parametrize(
    ("content_type", "asked", "expected"),
    [
        (b"application/vnd.api+json; charset=utf-8", "JSON", True),
        (b"application/problem+json", b"json", True),
        (b"text/plain", b"json", False),
        (b"TEXT/XML", "xml", True),
        (b"text/\xc0", "\xe0", True),  # Latin-1 letters lower-cased as text
        (b"text/plain", 5, False),
        (b"text/plain5", 5, True),
    ],
)
def test_declares_content_type(content_type, asked, expected):
    m = Message([(b"content-type", content_type)])
    assert m.declares_content_type(asked) is expected


def test_declares_json_and_xml():
    assert Message([(b"content-type", b"application/problem+json")]).declares_json() is True
    assert Message(None).declares_json() is False
    assert Message([(b"content-type", b"application/atom+XML")]).declares_xml() is True


async def _empty():
    if False:
        yield b""


@pytest.mark.parametrize(
    ("content", "expected"),
    [
        (None, False),
        (Content(b"a", b""), False),
        (TextContent("x"), True),
        (StreamedContent(b"a", _empty), True),  # unknown length (-1)
    ],
)
def test_has_body(content, expected):
    assert Message(None).with_content(content).has_body() is expected


def test_with_content_returns_the_message_and_checks_the_type():
    m = Message(None)
    assert m.with_content(TextContent("a")) is m
    with pytest.raises(TypeError, match="Argument 'content' has incorrect type"):
        m.with_content(b"raw")
    with pytest.raises(TypeError, match="Expected Content, got str"):
        m.content = "x"


@pytest.mark.parametrize(
    ("content_type", "charset"),
    [
        (None, "utf8"),
        (b"text/plain", "utf8"),
        (b"text/html; charset=ISO-8859-1", "ISO-8859-1"),
        (b'text/html; charset="utf-8"', "utf8"),
        (b"text/html; CHARSET=latin_1; x=y", "latin_1"),
    ],
)
def test_charset(content_type, charset):
    headers = [(b"content-type", content_type)] if content_type else None
    assert Message(headers).charset == charset


def test_charset_of_a_content_type_that_is_not_bytes():
    class TextType(Message):
        def content_type(self):
            return "text/plain; charset=x"

    with pytest.raises(TypeError, match="Expected bytes, got str"):
        TextType(None).charset  # noqa: B018


def test_body_buffer():
    class Buffered(Content):
        @property
        def body_buffer(self):
            return memoryview(self.body)

    empty = Message(None).body_buffer
    assert isinstance(empty, memoryview) and bytes(empty) == b""
    assert Message(None).with_content(TextContent("x")).body_buffer is empty
    assert bytes(Message(None).with_content(Buffered(b"t", b"abc")).body_buffer) == b"abc"


# --- parse_charset -------------------------------------------------------------------------


@pytest.mark.parametrize(
    ("value", "expected"),
    [
        (b"text/plain; charset=utf-8", "utf-8"),
        (b"text/plain;charset=UTF-8", "UTF-8"),
        (b"text/plain; CharSet=x_y-z; q=1", "x_y-z"),
        (b"text/plain; charset=", None),
        (b'text/plain; charset="utf-8"', None),
        (b"charset=; charset=ok", "ok"),
        (b"text/plain", None),
        (b"", None),
    ],
)
def test_parse_charset(value, expected):
    assert parse_charset(value) == expected
    match = messages._charset_rx.search(value)
    assert (match.group(1).decode() if match else None) == expected


def test_parse_charset_argument_errors():
    with pytest.raises(
        TypeError, match=r"^Argument 'value' has incorrect type \(expected bytes, got str\)$"
    ):
        parse_charset("charset=x")
    with pytest.raises(TypeError, match="expected string or bytes-like object"):
        parse_charset(None)


def test_parse_charset_follows_a_replaced_expression():
    original = messages._charset_rx
    messages._charset_rx = re.compile(rb"cs=(\w+)")
    try:
        assert parse_charset(b"text/plain; cs=abc") == "abc"
        assert parse_charset(b"text/plain; charset=abc") is None
    finally:
        messages._charset_rx = original
    assert parse_charset(b"text/plain; charset=abc") == "abc"


# --- code that runs in the middle of an operation ------------------------------------------
# Names, values and contents whose __str__, __eq__ or __bool__ change the message while an
# operation reads it: each operation ends in an answer or an exception, never a crash (the
# ASan build turns a use of freed memory into a failure).


class Hostile:
    """A header name or value whose __str__ and __eq__ first change the message."""

    def __init__(self, text, act):
        self.text, self.act = text, act

    def __str__(self):
        self.act()
        return self.text

    def __eq__(self, other):
        self.act()
        return self is other

    __hash__ = object.__hash__


MESSAGE_ACTS = {
    "clear": lambda m: raw(m).clear(),
    "append": lambda m: raw(m).append((b"x-key", b"late")),
    "replace": lambda m: m.reset(),  # a new raw list; the old one is dropped
}

HEADER_OPERATIONS = {
    "get_headers": lambda m: m.get_headers(b"x-key"),
    "get_first_header": lambda m: m.get_first_header("X-Key"),
    "get_single_header": lambda m: m.get_single_header(b"x-key"),
    "has_header": lambda m: m.has_header(b"x-key"),
    "remove_header": lambda m: m.remove_header(b"x-key"),
    "set_header": lambda m: m.set_header(b"x-key", b"new"),
    "cookies": lambda m: m.get_cookies(),
}


def hostile_headers(where, act):
    if where == "name":
        return [(Hostile("x-other", act), b"0"), (b"x-key", b"1"), (b"x-key", b"2")]
    return [(b"x-key", Hostile("v", act)), (b"x-key", b"2")]  # a value read as text


@pytest.mark.parametrize("operation", HEADER_OPERATIONS)
@pytest.mark.parametrize("act", MESSAGE_ACTS)
@pytest.mark.parametrize("where", ["name", "value"])
def test_header_operations_survive_names_and_values_that_change_the_list(operation, act, where):
    r = messages.Response(200)
    for name, value in hostile_headers(where, lambda: MESSAGE_ACTS[act](r)):
        r.add_header(name, value)
    try:
        HEADER_OPERATIONS[operation](r)
    except (ValueError, TypeError):
        pass  # a list that changed under the scan may hold no match or an odd element
    assert isinstance(raw(r), list)


class Swapping(Content):
    """A content whose __bool__ replaces the message's content (dropping itself)."""

    def __bool__(self):
        self.message.content = self.replacement
        del self.message
        return True


CONTENT_READS = {
    "has_body": lambda m: m.has_body(),
    "content_type": lambda m: m.content_type(),
    "charset": lambda m: m.charset,
    "body_buffer": lambda m: m.body_buffer,
    "declares_json": lambda m: m.declares_json(),
}


@pytest.mark.parametrize("read", CONTENT_READS)
@pytest.mark.parametrize("replacement", [None, TextContent("other")])
def test_content_reads_survive_a_content_that_replaces_itself(read, replacement):
    m = Message([(b"content-type", b"text/html")])
    content = Swapping(b"application/json", b"body")
    content.message, content.replacement = m, replacement
    m.content = content
    del content  # the message holds the only reference
    CONTENT_READS[read](m)
    assert m.content is replacement


def test_query_parameter_names_that_replace_the_query():
    r = messages.acquire_request("GET", "/", b"&".join([b"a=1&b=2"] * 50), None, None)

    def act():
        r._raw_query = b"other=1"

    assert r.get_query_param(Hostile("b", act)) == "2"  # the query as it was when asked
    assert r.get_query_params(Hostile("a", act)) == []
