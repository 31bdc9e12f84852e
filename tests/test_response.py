"""Response: construction, status, cookies kept as set-cookie headers, reset."""

from datetime import UTC, datetime, timedelta

import pytest
from tidewell.contents import Content, TextContent
from tidewell.cookies import Cookie, parse_cookie
from tidewell.messages import Response


def raw(message):
    return message.headers.values


def test_constructor_and_the_header_list():
    empty = Response(204)
    assert (empty.status, empty.content, raw(empty)) == (204, None, [])
    given = []
    assert raw(Response(200, given)) is not given  # an empty list is replaced
    shared = [(b"X-A", b"1")]
    r = Response(status=201, headers=shared, content=TextContent("hi"))
    assert raw(r) is shared  # a non-empty list is used as it is, not re-interned
    assert (r.status, r.content.body, r.state, r._context) == (201, b"hi", None, None)
    assert repr(r) == "<Response 201>"


@pytest.mark.parametrize(
    ("kwargs", "error", "message"),
    [
        ({"status": 2**31}, OverflowError, "too large"),
        ({"status": "200"}, TypeError, "'str' object cannot be interpreted as an integer"),
        ({"status": 200, "headers": ()}, TypeError, "Argument 'headers' has incorrect type"),
        ({"status": 200, "content": b"x"}, TypeError, "Argument 'content' has incorrect type"),
        ({}, TypeError, "missing 1 required positional argument: 'status'"),
    ],
)
def test_constructor_errors(kwargs, error, message):
    with pytest.raises(error, match=message):
        Response(**kwargs)


@pytest.mark.parametrize("status", [0, 99, 1000, -1, 2**31 - 1])
def test_a_status_outside_100_to_999_is_refused(status):
    message = f"^Response status must be between 100 and 999, got {status}$"
    with pytest.raises(ValueError, match=message):
        Response(status)
    r = Response(204)
    with pytest.raises(ValueError, match=message):
        r.status = status
    assert r.status == 204  # a refused assignment keeps the old status
    with pytest.raises(OverflowError):
        r.status = 2**40
    assert r.status == 204


@pytest.mark.parametrize("status", [100, 999])
def test_the_ends_of_the_status_range_are_accepted(status):
    r = Response(status)
    r.status = status
    assert r.status == status


def test_status_attribute():
    r = Response(200)
    r.status = 404
    assert (r.status, r.reason) == (404, "Not Found")
    with pytest.raises(OverflowError):
        r.status = -(2**31) - 1
    with pytest.raises(NotImplementedError):
        del r.status
    r.status = 799
    with pytest.raises(ValueError, match="799 is not a valid HTTPStatus"):
        r.reason  # noqa: B018


@pytest.mark.parametrize(
    ("status", "redirect"),
    [(300, False), (301, True), (302, True), (303, True), (304, False), (305, False),
     (307, True), (308, True), (200, False)],
)  # fmt: skip
def test_is_redirect(status, redirect):
    assert Response(status).is_redirect() is redirect


# --- cookies -----------------------------------------------------------------------------


def test_cookies_of_the_same_name():
    r = Response(200)
    r.set_cookie(Cookie("a", "first"))
    r.set_cookie(Cookie("a", "second", path="/p"))
    r.set_cookie(Cookie("b", "other"))
    assert [name for name, _ in raw(r)] == [b"set-cookie"] * 3
    assert r.get_cookies()["a"].value == "second"  # a later header wins
    assert r.cookies == r.get_cookies()
    assert r.get_cookie("a").value == "first"  # the first match
    assert r.get_cookie("zz") is None
    r.remove_cookie("a")
    assert [parse_cookie(v).name for _, v in raw(r)] == ["b"]
    r.remove_cookie("zz")  # nothing to remove
    assert len(raw(r)) == 1


def test_set_cookie_round_trips_through_the_cookie_module():
    cookie = Cookie("sid", "a b,c", path="/", http_only=True)
    r = Response(200)
    r.set_cookie(cookie)
    assert parse_cookie(raw(r)[0][1]) == cookie


def test_unset_cookie_sends_an_expired_empty_cookie():
    r = Response(200)
    r.unset_cookie("sid")
    expires = r.get_cookie("sid").expires
    assert r.get_cookie("sid").value == ""
    assert abs(expires - (datetime.now(UTC) - timedelta(days=365))) < timedelta(seconds=5)


def test_set_cookies_checks_every_element_first():
    r = Response(200)
    with pytest.raises(TypeError, match="Argument 'cookie' has incorrect type"):
        r.set_cookies([Cookie("a", "1"), "b=2"])
    assert raw(r) == []
    with pytest.raises(TypeError, match=r"^'NoneType' object is not iterable$"):
        r.set_cookies(None)
    with pytest.raises(TypeError, match="Argument 'cookies' has incorrect type"):
        r.set_cookies((Cookie("a", "1"),))
    r.set_cookies([Cookie("a", "1"), Cookie("b", "2")])
    assert list(r.cookies) == ["a", "b"]


@pytest.mark.parametrize("method", ["get_cookie", "unset_cookie", "remove_cookie"])
def test_cookie_names_must_be_str(method):
    with pytest.raises(TypeError, match="Argument 'name' has incorrect type"):
        getattr(Response(200), method)(b"a")


def test_cookie_methods_go_through_redefinitions():
    seen = []

    class Mine(Response):
        def set_cookie(self, cookie):
            seen.append(cookie.name)

        def get_cookies(self):
            return {"from": "subclass"}

    r = Mine(200)
    r.set_cookies([Cookie("a", "1")])
    r.unset_cookie("b")
    assert seen == ["a", "b"]
    assert r.cookies == {"from": "subclass"}


def test_set_cookie_errors():
    r = Response(200)
    with pytest.raises(TypeError, match="Argument 'cookie' has incorrect type"):
        r.set_cookie("a=1")
    r.add_header(b"set-cookie", "not bytes")
    with pytest.raises(TypeError, match="Expected bytes, got str"):
        r.remove_cookie("a")
    assert len(raw(r)) == 1


def test_set_cookie_on_a_response_made_by_the_allocator_alone():
    r = Response.__new__(Response)
    assert r.status == 0
    r.set_cookie(Cookie("a", "1"))  # gets a list, as every other header operation does
    assert r.get_cookie("a").value == "1"


# --- reset ---------------------------------------------------------------------------------


def test_reset():
    class Disposing(Content):
        disposed = False

        def dispose(self):
            self.disposed = True

    content = Disposing(b"t", b"x")
    r = Response(500, [(b"x", b"1")], content)
    r.state, r.context, r.scope_protocol, r._form_data, r._context = 1, 2, 3, 4, "kept"
    r.headers  # noqa: B018
    r.reset()
    assert r.status == 200 and raw(r) == []
    assert (r.state, r.context, r.scope_protocol, r._form_data, r.content) == (None,) * 5
    assert r._context == "kept" and content.disposed
