import pytest
from tidewell import routing
from tidewell.routing import RadixRouter, RadixTree, RouteMatch


@pytest.fixture
def router(route):
    r = RadixRouter()
    r.add_route("get", "/ping", route("/ping"))
    r.add_route("GET", "/", route("/"))
    r.add_route("GET", "/u/{id:int}", route("/u/{id:int}", param_names=["id"]))
    r.add_route(b"post", "/items/", route("/items/"))
    return r


def test_trees_are_kept_per_method_in_both_forms(router):
    assert set(router.trees) == {"GET", b"GET", "POST", b"POST"}
    assert router.trees["GET"] is router.trees[b"GET"]
    assert isinstance(router.trees["POST"], RadixTree)


@pytest.mark.parametrize("method", ["GET", b"GET"])
@pytest.mark.parametrize("path", ["/ping", b"/ping", "/ping/", b"/ping/"])
def test_static_match_in_every_form(router, method, path):
    match = router.get_static_match(method, path)
    assert match is router.static_matches[("GET", "/ping")]
    assert match.pattern == "/ping" and match.values is None


@pytest.mark.parametrize(
    ("method", "path"),
    [("get", "/ping"), ("GET", "/PING"), ("GET", "/u/7"), ("POST", "/ping"), ("GET", "//ping")],
)
def test_static_match_is_exact(router, method, path):
    assert router.get_static_match(method, path) is None


def test_root_static_keys(router):
    for path in ("", b"", "/", b"/"):
        assert router.get_static_match("GET", path).pattern == "/"
    assert router.get_static_match(b"POST", b"/items").pattern == "/items/"


@pytest.mark.parametrize(
    ("method", "path", "pattern", "params"),
    [
        ("get", "/ping", "/ping", None),  # misses the table, found in the GET tree
        ("GET", "/PING", "/ping", None),
        (b"GET", b"/u/7", "/u/{id:int}", {"id": "7"}),
        ("GeT", b"/u/7/", "/u/{id:int}", {"id": "7"}),
        ("POST", "/items", "/items/", None),
        ("POST", "/ping", None, None),
        ("PUT", "/ping", None, None),
        (42, "/ping", None, None),
    ],
)
def test_get_match(router, method, path, pattern, params):
    result = router.get_match(method, path)
    if pattern is None:
        assert result is None
    else:
        assert (result[0].pattern, result[1]) == (pattern, params)


def test_method_of_any_type_is_converted_with_str(route):
    r = RadixRouter()
    r.add_route(42, "/x", route("/x"))
    assert "42" in r.trees and r.get_match(42, "/x")[0].pattern == "/x"


def test_freeze_changes_nothing(router):
    trees, matches = dict(router.trees), dict(router.static_matches)
    assert router.freeze() is None
    assert router.trees == trees and router.static_matches == matches
    assert RadixRouter.freeze.__doc__ == (
        "Freezes the radix router tables for concurrent read-only dispatch."
    )


def test_router_argument_errors(route):
    with pytest.raises(TypeError, match="takes no arguments"):
        RadixRouter(1)
    r = RadixRouter()
    with pytest.raises(
        TypeError, match=r"add_route\(\) missing 1 required positional argument: 'route'"
    ):
        r.add_route("GET", "/x")
    with pytest.raises(TypeError, match=r"get_match\(\) got an unexpected keyword argument 'verb'"):
        r.get_match(verb="GET", path="/")
    assert r.get_match(method="GET", path="/") is None
    with pytest.raises(TypeError, match=r"^Expected dict, got NoneType$"):
        r.trees = None
    with pytest.raises(AttributeError):
        r.add_route("GET", "/x", object())  # a static route needs a pattern for its match


def test_route_match_fields_and_repr(route):
    r = route("/a/{x}", handler="the handler")
    match = RouteMatch(r)
    assert (match.route, match.pattern, match.values, match._values) == (r, "/a/{x}", None, None)
    assert match.handler == "the handler"
    r.handler = "changed"
    assert match.handler == "changed"
    assert repr(match) == "<RouteMatch /a/{x}>"
    assert RouteMatch(r, {}).values == {}
    match.route = route("/b")
    assert match.handler is None


def test_route_match_decodes_values(route):
    values = {"s": "a%20b", "plain": "x", "b": b"c%2Fd", "n": 5}
    match = RouteMatch(route("/"), values)
    assert match.values == {"s": "a b", "plain": "x", "b": "c/d", "n": 5}
    assert match.values is not values and values["s"] == "a%20b"


@pytest.mark.parametrize(
    ("args", "error", "message"),
    [
        ((object(),), AttributeError, "pattern"),
        ((None, {"a": "b"}), AttributeError, "pattern"),
        (("r", [1]), TypeError, "Argument 'values' has incorrect type (expected dict, got list)"),
        ((), TypeError, "missing 1 required positional argument: 'route'"),
    ],
)
def test_route_match_errors(args, error, message):
    with pytest.raises(error, match=message.replace("(", r"\(").replace(")", r"\)")):
        RouteMatch(*args)


def test_route_match_refuses_a_dict_changed_while_copied(route, monkeypatch):
    values = {"a": "%41", "b": "x"}

    def meddling(text):
        values["c"] = "new"
        return text

    monkeypatch.setattr(routing, "unquote", meddling)
    with pytest.raises(RuntimeError, match="dictionary changed size during iteration"):
        RouteMatch(route("/"), values)
    with pytest.raises(UnicodeDecodeError):
        RouteMatch(route("/"), {"a": b"\xff"})


def test_static_matches_edited_from_python_are_seen(route):
    r = RadixRouter()
    r.add_route("GET", "/a", route("/a"))
    assert r.get_match("GET", "/a")[0].pattern == "/a"  # builds the native mirror
    extra = RouteMatch(route("/extra"))
    r.static_matches[("GET", "/extra")] = extra
    assert r.get_static_match("GET", "/extra") is extra
    assert r.get_match("GET", "/extra")[0].pattern == "/extra"
    del r.static_matches[("GET", "/a")]
    assert r.get_static_match("GET", "/a") is None
    assert r.get_match("GET", "/a")[0].pattern == "/a"  # still in the tree
    r.static_matches = {(b"PUT", "/p"): extra}
    assert r.get_static_match(b"PUT", "/p") is extra
    assert r.get_static_match("PUT", "/p") is None
    # A key that is not a (str|bytes, str|bytes) pair is found by the tuple lookup.
    r.static_matches[(7, "/n")] = extra
    assert r.get_static_match(7, "/n") is extra
    assert r.get_static_match(b"PUT", "/p") is extra
    r.static_matches[("GET", "/bad")] = "not a match"
    with pytest.raises(TypeError, match=r"Expected tidewell.routing.RouteMatch, got str"):
        r.get_match("GET", "/bad")


def test_static_result_follows_the_route(route):
    r = RadixRouter()
    first = route("/a")
    r.add_route("GET", "/a", first)
    assert r.get_match("GET", "/a") == (first, None)
    second = route("/a")
    r.get_static_match("GET", "/a").route = second
    assert r.get_match("GET", "/a") == (second, None)
