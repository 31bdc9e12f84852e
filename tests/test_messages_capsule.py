"""The native tables of tidewell.messages as keel and scribe see them, through the probe."""

import pytest
from tidewell import messages
from tidewell.contents import TextContent
from tidewell.messages import Message, Request, Response

probe = pytest.importorskip("_messages_probe")


def test_capsule_layout():
    assert probe.types() == (Message, Request, Response)
    _, message, request, response, functions = probe.table_sizes()
    assert (message, request, response, functions) == (20, 25, 22, 11)
    assert type(messages._C_API).__name__ == "PyCapsule"


@pytest.mark.parametrize(
    ("args", "message"),
    [
        (
            (99, 0),
            "tidewell.messages._C_API has ABI version 1 but this module was built for version 99",
        ),
        ((1, 1 << 20), "holds"),
    ],
)
def test_capsule_mismatch_is_an_import_error(args, message):
    with pytest.raises(ImportError, match=message):
        probe.import_with(*args)
    assert probe.import_with(1, 0) is True


def test_fields_read_through_the_layout():
    r = Request("GET", b"/", [(b"a", b"1")])
    r.context = "ctx"
    fields = probe.fields(r)
    assert fields["method"] is r.method and fields["context"] == "ctx"
    assert fields["_raw_headers"] is r.headers.values
    assert fields["arena"] == (0, 0, 0)
    resp = Response(418, content=TextContent("t"))
    assert probe.fields(resp)["status"] == 418
    assert probe.fields(resp)["content"] is resp.content


# --- Message entries -----------------------------------------------------------------------


def test_header_entries():
    m = Message([(b"a", b"1"), (b"B", "2")])
    assert probe.message("get_headers", m, "A") == ["1"]
    assert probe.message("get_first_header", m, b"b") == b"2"
    assert probe.message("get_single_header", m, "b") == "2"
    assert probe.message("has_header", m, b"a") is True
    assert probe.message("_has_header", m, b"zz") is False
    probe.message("add_header", m, b"c", b"3")
    probe.message("_add_header", m, "D", 4)
    probe.message("_add_header_if_missing", m, b"c", b"ignored")
    probe.message("_add_header_if_missing", m, b"e", b"5")
    probe.message("set_header", m, b"a", b"x")
    assert m.headers.values == [(b"B", "2"), (b"c", b"3"), ("D", 4), (b"e", b"5"), (b"a", b"x")]
    tuples = probe.message("get_headers_tuples", m, "E")
    assert tuples == [(b"e", b"5")] and tuples[0] is m.headers.values[3]
    probe.message("remove_header", m, b"c")
    probe.message("remove_headers", m, [(b"e", b"5"), ("D", 4)])
    assert m.headers.values == [(b"B", "2"), (b"a", b"x")]


@pytest.mark.parametrize(
    ("headers", "error", "message"),
    [
        (None, TypeError, "^'NoneType' object is not iterable$"),
        ([("x", 1), "y"], TypeError, "Expected tuple, got str"),
        ([(b"nope", b"")], ValueError, r"list.remove\(x\): x not in list"),
        ((), TypeError, "Argument 'headers' has incorrect type"),
    ],
)
def test_remove_headers_errors(headers, error, message):
    m = Message([("x", 1)])
    with pytest.raises(error, match=message):
        probe.message("remove_headers", m, headers)
    assert m.headers.values == [("x", 1)]  # checked before anything is removed


def test_remove_headers_with_the_raw_list_itself():
    m = Message([(b"a", b"1"), (b"b", b"2")])
    probe.message("remove_headers", m, m.headers.values)
    assert m.headers.values == []


def test_ensure_raw_headers_and_content_entries():
    m = Message.__new__(Message)
    assert probe.fields(m)["_raw_headers"] is None
    probe.message("_ensure_raw_headers", m)
    assert probe.fields(m)["_raw_headers"] == []
    assert probe.message("with_content", m, TextContent("x")) is m
    assert probe.message("content_type", m) == b"text/plain; charset=utf-8"
    assert probe.message("has_body", m) is True
    assert probe.message("declares_content_type", m, "TEXT") is True
    assert probe.message("declares_json", m) is False
    assert probe.message("declares_xml", m) is False


def test_init_prop():
    class Mine(Message):
        pass

    m = Mine(None)
    probe.message("init_prop", m, "extra", 1)
    probe.message("init_prop", m, "extra", 2)  # present: left alone
    probe.message("init_prop", m, "context", "c")  # a field that reads None is present
    assert (m.extra, m.context) == (1, None)

    class Failing(Message):
        @property
        def boom(self):
            raise KeyError("boom")

    with pytest.raises(KeyError):
        probe.message("init_prop", Failing(None), "boom", 1)


# --- dispatching -----------------------------------------------------------------------------


class Redefined(Request):
    seen: list

    def get_headers(self, key):
        type(self).seen.append(("get_headers", key))
        return ["only"]

    def get_first_header(self, key):
        type(self).seen.append(("get_first_header", key))
        return b"text/plain; charset=latin-1" if key == b"content-type" else None

    def has_header(self, key):
        return "truthy"

    def has_body(self):
        return 0

    def reset(self):
        type(self).seen.append(("reset",))

    def get_query_param(self, name, default=None):
        return (name, default)


def test_dispatching_entries_call_redefinitions():
    Redefined.seen = []
    r = Redefined("GET", b"/", None)
    assert probe.request("get_single_header", r, "x") == "only"  # through get_headers
    assert probe.request("content_type", r) == b"text/plain; charset=latin-1"
    assert r.charset == "latin-1"  # the property reads the native entry too
    assert probe.request("has_header", r, b"x") is True  # a truth value
    assert probe.request("_has_header", r, b"x") is False  # native only: never dispatches
    assert probe.request("has_body", r) is False
    assert probe.request("get_query_param", r, "q") == ("q", None)
    assert probe.request("get_query_param", r, "q", "d") == ("q", "d")
    messages.release_request(r)
    assert Redefined.seen == [
        ("get_headers", "x"),
        ("get_first_header", b"content-type"),
        ("get_first_header", b"content-type"),
        ("reset",),
    ]
    messages._REQ_FREELIST.remove(r)


def test_helpers_read_headers_through_the_table():
    class Origin(Request):
        def get_first_header(self, key):
            return b"o" if key.lower() in (b"origin", b"access-control-request-method") else None

    r = Origin("OPTIONS", b"/", None)
    assert probe.function("is_cors_request", r) is True
    assert probe.function("is_cors_preflight_request", r) is True


@pytest.mark.parametrize(
    ("method", "result", "message"),
    [
        ("get_headers", 5, "Expected list, got int"),
        ("get_query_params", "x", "Expected list, got str"),
        ("with_content", "x", "Expected tidewell.messages.Message, got str"),
    ],
)
def test_redefinition_results_are_checked(method, result, message):
    cls = type("Wrong", (Request,), {method: lambda self, *a: result})
    r = cls("GET", b"/", None)
    args = {"with_content": (None,)}.get(method, ("k",))
    with pytest.raises(TypeError, match=message):
        probe.request(method, r, *args)


def test_redefinition_errors_propagate():
    class Failing(Response):
        def is_redirect(self):
            raise LookupError("nope")

    with pytest.raises(LookupError, match="nope"):
        probe.response("is_redirect", Failing(301))
    assert probe.response("is_redirect", Response(301)) is True


def test_a_redefinition_made_later_is_seen():
    class Late(Message):
        pass

    m = Late([(b"a", b"1")])
    assert probe.message("get_first_header", m, b"a") == b"1"
    Late.get_first_header = lambda self, key: "late"
    assert probe.message("get_first_header", m, b"a") == "late"
    del Late.get_first_header
    assert probe.message("get_first_header", m, b"a") == b"1"


# --- Request and Response entries ----------------------------------------------------------


def test_request_entries():
    r = Request("GET", b"/?a=1&a=2", [(b"Expect", b"100-continue")])
    assert probe.request("expect_100_continue", r) is True
    assert probe.request("get_query_params", r, "a") == ["1", "2"]
    assert probe.request("get_query_param", r, "b") is None
    r.state = "x"
    probe.request("reset", r)
    assert r.state is None


def test_scratchpad():
    r = Request("GET", b"/", None)
    first = probe.request("alloc_scratchpad", r, 100)
    assert first and first % 64 == 0
    second = probe.request("alloc_scratchpad", r, 10, 256)
    assert second % 256 == 0 and second != first
    capacity, offset, ready = r.scratchpad_arena_stats()
    assert ready and capacity >= 65536 and offset >= 110
    assert probe.fields(r)["arena"][2] == 1
    assert probe.request("alloc_scratchpad", r, 8, 3) == 0  # not a power of two: null
    big = probe.request("alloc_scratchpad", r, 1 << 20)  # grows past the first block
    assert big
    r.reset()
    capacity, offset, ready = r.scratchpad_arena_stats()
    assert (offset, ready) == (0, True) and capacity >= 65536


def test_response_entries():
    r = Response(302, [(b"location", b"/x")])
    assert probe.response("is_redirect", r) is True
    assert probe.response("get_first_header", r, "Location") == "/x"
    probe.response("reset", r)
    assert (r.status, r.headers.values) == (200, [])


# --- the function table ----------------------------------------------------------------------


@pytest.mark.parametrize(
    ("value", "expected"),
    [("caf\xe9", b"caf\xc3\xa9"), (b"raw", b"raw"), (type("B", (bytes,), {})(b"sub"), b"sub")],
)
def test_ensure_bytes(value, expected):
    result = probe.function("ensure_bytes", value)
    assert result == expected
    if isinstance(value, bytes):
        assert result is value


def test_ensure_bytes_rejects_other_types():
    with pytest.raises(ValueError, match=r"^Input value must be bytes or str$"):
        probe.function("ensure_bytes", 5)


def test_pool_functions():
    messages._REQ_FREELIST.clear()
    messages._RESP_FREELIST.clear()
    r = probe.function("acquire_request", "GET", b"/", b"", None, None)
    probe.function("release_request", r)
    assert probe.function("acquire_request", "PUT", b"/", b"", [], None) is r
    assert probe.function("method_without_body", "HEAD") is True
    resp = probe.function("acquire_response")
    assert (resp.status, resp.headers.values, resp.content) == (200, [], None)
    probe.function("release_response", resp)
    assert probe.function("acquire_response", 404, None, None) is resp and resp.status == 404
    probe.function("release_response", None)
    assert probe.function("parse_charset", b"a/b; charset=x") == "x"
    with pytest.raises(TypeError, match="Argument 'request'"):
        probe.function("release_request", "x")


def test_absolute_url_functions():
    r = Request("GET", b"/p", [(b"host", b"h")])
    r.scheme = "https"
    assert probe.function("get_request_absolute_url", r).value == b"https://h/p"
    assert probe.function("get_absolute_url_to_path", r, "/q").value == b"https://h/q"
