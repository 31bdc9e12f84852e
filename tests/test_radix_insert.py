import re

import pytest
from tidewell import routing
from tidewell.routing import RadixNode, RadixTree

probe = pytest.importorskip("_routing_probe")


def test_node_defaults_and_constructor_forms():
    node = RadixNode()
    assert (node.segment_str, node.segment_bytes) == ("", b"")
    assert node.route is None and node.is_leaf is False
    assert node.children_str == {} and node.children_bytes == {}
    assert node.children_str is not RadixNode().children_str
    for field in (
        "param_child",
        "param_name",
        "param_names",
        "param_validator_str",
        "wildcard_child",
        "wildcard_name",
        "wildcard_suffix_str",
        "wildcard_suffix_bytes",
    ):
        assert getattr(node, field) is None
    assert RadixNode("a", b"a").segment_str == "a"
    assert RadixNode(segment_bytes=b"x").segment_bytes == b"x"
    assert RadixNode(None, None).segment_str == ""


@pytest.mark.parametrize(
    ("args", "kwargs", "message"),
    [
        ((1,), {}, "Argument 'segment_str' has incorrect type (expected str, got int)"),
        (("a", "b"), {}, "Argument 'segment_bytes' has incorrect type (expected bytes, got str)"),
        (("a", b"a", 1), {}, "RadixNode() takes from 0 to 2 positional arguments but 3 were given"),
        ((), {"segment": "a"}, "RadixNode() got an unexpected keyword argument 'segment'"),
        (
            ("a",),
            {"segment_str": "a"},
            "RadixNode() got multiple values for argument 'segment_str'",
        ),
    ],
)
def test_node_constructor_errors(args, kwargs, message):
    with pytest.raises(TypeError) as info:
        RadixNode(*args, **kwargs)
    assert str(info.value) == message


@pytest.mark.parametrize(
    ("field", "good", "bad", "expected"),
    [
        ("segment_str", "x", None, "str"),
        ("segment_bytes", b"x", "x", "bytes"),
        ("children_str", {}, [], "dict"),
        ("param_child", RadixNode(), "x", "tidewell.routing.RadixNode"),
        ("param_name", None, b"x", "str"),
        ("param_names", ["a"], ("a",), "list"),
        ("param_validator_str", re.compile("x"), "x", "re.Pattern"),
        ("wildcard_suffix_bytes", b".txt", ".txt", "bytes"),
    ],
)
def test_node_typed_fields(field, good, bad, expected):
    node = RadixNode()
    setattr(node, field, good)
    assert getattr(node, field) is good
    with pytest.raises(TypeError, match=rf"^Expected {re.escape(expected)}, got "):
        setattr(node, field, bad)
    assert getattr(node, field) is good
    with pytest.raises(AttributeError):
        delattr(node, field)


def test_node_any_and_truth_fields():
    node = RadixNode()
    node.route = 42
    node.is_leaf = 1
    assert node.route == 42 and node.is_leaf is True


def test_tree_fields_are_typed():
    tree = RadixTree()
    assert isinstance(tree.root, RadixNode) and tree.static_routes_bytes == {}
    with pytest.raises(TypeError, match=r"^Expected dict, got list$"):
        tree.static_routes_str = []
    with pytest.raises(TypeError, match="takes no arguments"):
        RadixTree(1)


def test_module_constants_are_compiled_validators():
    assert routing._INT_RX_STR.pattern == r"^\d+$"
    assert routing._INT_RX_BYTES.pattern == rb"^\d+$"
    assert routing._FLOAT_RX_BYTES.pattern == rb"^\d+(?:\.\d+)?$"
    assert routing._UUID_RX_STR.match("123e4567-E89B-12d3-a456-426614174000")
    assert routing.unquote.__module__ == "urllib.parse"


def static_keys(tree):
    return set(tree.static_routes_str), set(tree.static_routes_bytes)


@pytest.mark.parametrize(
    ("pattern", "str_keys"),
    [
        ("", {"/", ""}),
        ("/", {"/", ""}),
        ("//", {"", "/"}),
        ("/about/", {"/about", "/about/"}),
        ("/About", {"/About", "/About/"}),
        (b"/caf\xc3\xa9", {"/café", "/café/"}),
        (7, {"7", "7/"}),
        ("/u/{id}", set()),
        ("/a:b", set()),
        ("/files/*", set()),
    ],
)
def test_static_registration(route, pattern, str_keys):
    tree = RadixTree()
    r = route(pattern)
    tree.insert(pattern, r)
    s_keys, b_keys = static_keys(tree)
    assert s_keys == str_keys
    assert b_keys == {k.encode() for k in str_keys}
    assert all(v is r for v in tree.static_routes_str.values())


def test_root_patterns_set_root_route(route):
    for pattern in ("", "/", "//"):
        tree = RadixTree()
        r = route(pattern)
        tree.insert(pattern, r)
        assert tree.root.route is r and tree.root.is_leaf is True
        assert tree.root.children_str == {}


def test_static_segments_are_lower_case_children(route):
    tree = RadixTree()
    tree.insert("/About/", route("/About/"))
    child = tree.root.children_str["about"]
    assert tree.root.children_bytes[b"about"] is child
    assert (child.segment_str, child.segment_bytes, child.is_leaf) == ("about", b"about", True)
    assert list(tree.root.children_str) == ["about"]


def test_wildcards_store_name_and_suffix_on_the_parent(route):
    tree = RadixTree()
    tree.insert("/files/*/", route("/files/*/"))
    tree.insert("/a/*.TXT", route("/a/*.TXT"))
    files = tree.root.children_str["files"]
    assert files.wildcard_name == "tail" and files.wildcard_suffix_str is None
    assert files.wildcard_child.segment_str == "*" and files.wildcard_child.is_leaf
    a = tree.root.children_str["a"]
    assert (a.wildcard_suffix_str, a.wildcard_suffix_bytes) == (".txt", b".txt")
    # A wildcard ends the pattern: what follows it is ignored.
    tree.insert("/b/*/ignored", route("/b/*/ignored"))
    assert tree.root.children_str["b"].wildcard_child.children_str == {}


def test_path_parameter_is_a_named_wildcard(route):
    tree = RadixTree()
    tree.insert("/s/{rest:path}", route("/s/{rest:path}"))
    s = tree.root.children_str["s"]
    assert s.wildcard_name == "rest" and s.wildcard_suffix_str is None
    assert s.param_child is None and s.wildcard_child.is_leaf


def test_parameter_children_are_shared_and_last_insert_wins(route):
    tree = RadixTree()
    tree.insert("/u/{id:int}", route("/u/{id:int}", param_names=["id"]))
    param = tree.root.children_str["u"].param_child
    assert (param.segment_str, param.param_name) == ("{id:int}", "id")
    assert param.param_validator_str is routing._INT_RX_STR
    assert param.param_validator_bytes is routing._INT_RX_BYTES
    assert param.param_names == ["id"]
    tree.insert("/u/{uid}/x", route("/u/{uid}/x"), ["uid"])
    assert tree.root.children_str["u"].param_child is param
    assert param.param_name == "uid" and param.param_validator_str is None
    assert param.children_str["x"].param_names == ["uid"]
    assert param.param_names == ["id"]


@pytest.mark.parametrize(
    ("patterns", "validator", "path", "reaches"),
    [
        # A later route's type must not turn away an earlier untyped route's values.
        (["/u/{uid}/x", "/u/{id:int}"], None, "/u/abc/x", "/u/{uid}/x"),
        (["/u/{id:int}/x", "/u/{n:float}"], None, "/u/1.5", "/u/{n:float}"),
        # Routes that agree keep the check in the tree.
        (["/u/{id:int}/x", "/u/{n:int}"], routing._INT_RX_STR, "/u/abc", None),
    ],
)
def test_a_shared_parameter_child_validates_only_what_its_routes_agree_on(
    route, patterns, validator, path, reaches
):
    tree = RadixTree()
    for pattern in patterns:
        tree.insert(pattern, route(pattern))
    param = tree.root.children_str["u"].param_child
    assert param.param_validator_str is validator
    assert (param.param_validator_bytes is None) == (validator is None)
    for form in (path, path.encode()):
        result = tree.match(form)
        assert (result and result[0].pattern) == reaches


def test_reinserting_replaces_route_and_names(route):
    tree = RadixTree()
    tree.insert("/x/{a}", route("/x/{a}"), ["a"])
    second = route("/x/{b}")
    tree.insert("/x/{b}", second)
    leaf = tree.root.children_str["x"].param_child
    assert leaf.route is second and leaf.param_names is None


def test_param_names_are_converted_to_str(route):
    tree = RadixTree()
    tree.insert(b"/x", route("/x"), [b"a", "b"])
    assert tree.root.children_str["x"].param_names == ["a", "b"]
    tree.insert("/y", route("/y", param_names=("c",)))
    assert tree.root.children_str["y"].param_names == ["c"]
    tree.insert("/z", route("/z", param_names=[]))
    assert tree.root.children_str["z"].param_names is None


@pytest.mark.parametrize(
    ("pattern", "names", "error"),
    [
        (b"/\xff", None, UnicodeDecodeError),
        ("/\ud800", None, UnicodeEncodeError),
        ("/x", [1], AttributeError),
        ("/x", [b"\xff"], UnicodeDecodeError),
        ("/x", 5, TypeError),
    ],
)
def test_insert_errors(route, pattern, names, error):
    with pytest.raises(error):
        RadixTree().insert(pattern, route(pattern), names)


@pytest.mark.parametrize(
    ("seg", "expected"),
    [
        ("{int:id}", ("id", "int")),
        ("{id:int}", ("id", "int")),
        ("<id:uuid>", ("id", "uuid")),
        (":slug", ("slug", "")),
        (":id:int", ("id", "int")),
        ("{a:b:c}", ("a", "b:c")),
        ("{path:rest}", ("rest", "path")),
        ("{name}", ("name", "")),
        ("{}", ("", "")),
        ("{x:custom}", ("x", "custom")),
    ],
)
def test_parse_param_segment(seg, expected):
    assert probe.parse_param_segment(RadixTree(), seg) == expected


def test_insert_argument_wording(route):
    tree = RadixTree()
    with pytest.raises(
        TypeError, match=r"^RadixTree.insert\(\) missing 1 required positional argument: 'route'$"
    ):
        tree.insert("/x")
    with pytest.raises(TypeError, match=r"takes from 2 to 3 positional arguments but 4 were given"):
        tree.insert("/x", 1, None, 2)
    tree.insert(pattern="/k", route=route("/k"), param_names=None)
    assert "/k" in tree.static_routes_str
