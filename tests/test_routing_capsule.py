"""The native tables of tidewell.routing as another compiled module sees them."""

import pytest
from tidewell import routing
from tidewell.routing import RadixNode, RadixRouter, RadixTree, RouteMatch

probe = pytest.importorskip("_routing_probe")


def test_capsule_exports_the_types():
    assert probe.types() == (RadixNode, RadixTree, RadixRouter, RouteMatch)
    assert type(routing._C_API).__name__ == "PyCapsule"


@pytest.mark.parametrize(
    ("args", "message"),
    [
        (
            (999, 0),
            "tidewell.routing._C_API has ABI version 1 but this module was built for version 999",
        ),
        ((1, 1 << 20), "holds"),
        (
            (1, 0, "tidewell.nothing._C_API"),
            "cannot import the native table tidewell.nothing._C_API",
        ),
    ],
)
def test_capsule_mismatch_is_an_import_error(args, message):
    with pytest.raises(ImportError, match=message):
        probe.import_with(*args)
    assert probe.import_with(1, 0) is True


def test_tree_entries(route):
    tree = RadixTree()
    r = route("/a/{x}")
    assert probe.insert(tree, "/a/{x}", r, ["x"]) is None
    assert probe.match(tree, "/a/1") == (r, {"x": "1"})
    assert probe.match_str(tree, "/a/1") == (r, {"x": "1"})
    assert probe.match_bytes(tree, b"/a/%31") == (r, {"x": "1"})
    with pytest.raises(TypeError, match="expected bytes, got str"):
        probe.match_bytes(tree, "/a/1")
    a = tree.root.children_str["a"]
    assert probe.match_recursive_str(tree, a, ["1"], 0, {}) == (r, {"x": "1"})
    assert probe.match_recursive_bytes(tree, a, [b"1"], 0, {"_p_0": "z"}) == (r, {"x": "1"})
    with pytest.raises(TypeError, match="Argument 'current' has incorrect type"):
        probe.match_recursive_str(tree, "a", ["1"], 0, {})


def test_module_functions():
    s = "no-percent"
    assert probe.fast_unquote_str(s) is s
    assert probe.fast_unquote_str("a%20b") == "a b"
    assert probe.fast_unquote_bytes(b"a%20b\xff") == "a b\ufffd"


def test_router_entries(route):
    router = RadixRouter()
    r = route("/x")
    assert probe.add_route(router, "GET", "/x", r) is None
    assert probe.get_match(router, "GET", "/x") == (r, None)
    assert probe.get_static_match(router, "GET", "/x").route is r
    assert probe.freeze(router) is None


# --- redefinitions in interpreter-level subclasses are honoured natively ---------------


class LoggingTree(RadixTree):
    calls: list

    def match(self, path):
        type(self).calls.append(("match", path))
        return ("from subclass", None)

    def insert(self, pattern, route, param_names=None):
        type(self).calls.append(("insert", pattern))
        return super().insert(pattern, route, param_names)


def test_router_calls_a_redefined_tree_match_and_insert(route):
    LoggingTree.calls = []
    router = RadixRouter()
    tree = LoggingTree()
    router.trees["GET"] = router.trees[b"GET"] = tree
    router.add_route("GET", "/u/{id}", route("/u/{id}"))
    assert router.get_match("GET", "/u/1") == ("from subclass", None)
    assert LoggingTree.calls == [("insert", "/u/{id}"), ("match", "/u/1")]
    # the Python method of the base still runs the built-in body
    assert RadixTree.match(tree, "/u/1")[1] == {"_p_1": "1"}


def test_subclass_without_redefinition_runs_the_builtin(route):
    class Plain(RadixTree):
        pass

    tree = Plain()
    probe.insert(tree, "/p", route("/p"))
    assert probe.match(tree, "/p")[0].pattern == "/p"


def test_redefinition_result_is_checked(route):
    class Wrong(RadixTree):
        def match(self, path):
            return 42

    with pytest.raises(TypeError, match=r"^Expected tuple, got int$"):
        probe.match(Wrong(), "/")

    class WrongRouter(RadixRouter):
        def get_static_match(self, method, path):
            return "nope"

    with pytest.raises(TypeError, match=r"Expected tidewell.routing.RouteMatch, got str"):
        probe.get_static_match(WrongRouter(), "GET", "/")


def test_redefinition_made_later_is_seen(route):
    class Late(RadixRouter):
        pass

    router = Late()
    assert probe.get_match(router, "GET", "/") is None  # caches "not redefined"
    Late.get_match = lambda self, method, path: ("late", None)
    assert probe.get_match(router, "GET", "/") == ("late", None)
    del Late.get_match
    assert probe.get_match(router, "GET", "/") is None


def test_router_entries_dispatch(route):
    seen = []

    class Custom(RadixRouter):
        def add_route(self, method, pattern, route, param_names=None):
            seen.append(("add_route", method, param_names))

        def freeze(self):
            seen.append(("freeze",))

        @staticmethod
        def get_match(method, path):
            return ("static", None)

    router = Custom()
    probe.add_route(router, "GET", "/", route("/"))
    probe.add_route(router, "GET", "/", route("/"), ["n"])
    probe.freeze(router)
    assert probe.get_match(router, "GET", "/") == ("static", None)
    assert seen == [("add_route", "GET", None), ("add_route", "GET", ["n"]), ("freeze",)]
    assert router.trees == {}


def test_errors_in_redefinitions_propagate():
    class Failing(RadixRouter):
        def freeze(self):
            raise ValueError("frozen solid")

    with pytest.raises(ValueError, match="frozen solid"):
        probe.freeze(Failing())
