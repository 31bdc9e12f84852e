import pytest
from hypothesis import given, settings
from hypothesis import strategies as st
from route_object import Route
from tidewell import routing
from tidewell.routing import RadixTree

probe = pytest.importorskip("_routing_probe")

# pattern -> the names its route carries (None: a route without names)
PATTERNS = {
    "/": None,
    "/users/{id:int}": ["id"],
    "/users/me": None,
    "/a/{x}": ["x"],
    "/a/b/c": None,
    "/q/{x}/c": ["x"],
    "/q/{y}/d": ["y"],
    "/about": None,
    "/files/*": None,
    "/txt/*.txt": None,
    "/p/{a}/{b}": None,
    "/s/{rest:path}": ["rest"],
    "/n/{v:float}": ["v"],
    "/id/{u:uuid}": ["u"],
    "/x": None,
}


def tree_of(patterns):
    t = RadixTree()
    for pattern, names in patterns.items():
        t.insert(pattern, Route(pattern, param_names=names))
    return t


@pytest.fixture(scope="module")
def tree():
    return tree_of(PATTERNS)


def assert_matches_in_both_forms(tree, path, pattern, params):
    for form in (path, path.encode()):
        result = tree.match(form)
        if pattern is None:
            assert result is None, form
        else:
            assert result is not None, form
            assert (result[0].pattern, result[1]) == (pattern, params), form


@pytest.mark.parametrize(
    ("path", "pattern", "params"),
    [
        ("/users/42", "/users/{id:int}", {"id": "42"}),
        ("/users/abc", None, None),
        ("/users/me", "/users/me", None),
        ("/users/you", None, None),
        ("/a/b", "/a/{x}", {"x": "b"}),  # enters b, finds no route there, backtracks
        ("/a/b/c", "/a/b/c", None),
        ("/q/1/c", "/q/{x}/c", {"x": "1"}),
        ("/q/1/d", "/q/{y}/d", {"y": "1"}),
        ("/About", "/about", None),
        ("/ABOUT/", "/about", None),
        ("/files/docs/a%20b.txt", "/files/*", {"tail": "docs/a b.txt"}),
        ("/txt/docs/a%20b.TXT", "/txt/*.txt", {"tail": "docs/a b"}),
        ("/txt/x.png", None, None),
        ("/txt", None, None),
        ("/files", "/files/*", {"tail": ""}),
        ("/files//a///b", "/files/*", {"tail": "a/b"}),
        ("/x/", "/x", None),
        ("/x///", "/x", None),
        ("", "/", None),
        ("/", "/", None),
        ("////", "/", None),
        ("/p/1/2", "/p/{a}/{b}", {"_p_1": "1", "_p_2": "2"}),
        ("/s/a/b%2Fc", "/s/{rest:path}", {"rest": "a/b/c"}),
        ("/n/1.5", "/n/{v:float}", {"v": "1.5"}),
        ("/n/1.", None, None),
        ("/n/.5", None, None),
        ("/n/1e5", None, None),
        (
            "/id/123e4567-E89B-12d3-a456-426614174000",
            "/id/{u:uuid}",
            {"u": "123e4567-E89B-12d3-a456-426614174000"},
        ),
        ("/id/123e4567-e89b-12d3-a456-42661417400", None, None),
        ("/a/%zz", "/a/{x}", {"x": "%zz"}),
        ("/a/caf%C3%A9", "/a/{x}", {"x": "café"}),
        ("/nothing/here", None, None),
    ],
)
def test_match_str_and_bytes(tree, path, pattern, params):
    assert_matches_in_both_forms(tree, path, pattern, params)


@pytest.mark.parametrize(
    ("path", "expected"),
    [
        ("/users/١٢", {"id": "١٢"}),  # \d is any Unicode digit for text...
        (b"/users/\xd9\xa1", None),  # ...and only ASCII digits for bytes
        ("/users/12\n", {"id": "12\n"}),  # `$` accepts one final newline
        ("/users/12\n\n", None),
        ("/a/é", {"x": "é"}),
        ("/ÀBOUT", None),
        (b"/a/\xff\xfe", {"x": "\ufffd\ufffd"}),
    ],
)
def test_match_follows_re_semantics_and_decodes_bytes(tree, path, expected):
    result = tree.match(path)
    assert (result and result[1]) == expected


def test_non_str_path_is_matched_as_its_text(route):
    tree = RadixTree()
    tree.insert("/5", route("/5"))
    tree.insert("/{n}", route("/{n}"), ["n"])
    assert tree.match(5)[0].pattern == "/5"
    assert tree.match(7.5)[1] == {"n": "7.5"}


def test_static_and_root_lookups(route):
    tree = RadixTree()
    wild = route("/*")
    tree.insert("/*", wild)
    assert tree.match("/") == (wild, {"tail": ""})
    assert tree.match("/deep/er") == (wild, {"tail": "deep/er"})
    tree.root.wildcard_name = "rest"
    assert tree.match("") == (wild, {"rest": ""})
    # A static route found in the dicts never reaches the tree.
    static = route("/only-in-dict")
    tree.static_routes_str["/Only"] = static
    assert tree.match("/Only") == (static, None)


@pytest.mark.parametrize(
    "path",
    [
        "",
        "/",
        "//",
        "/" * 1000,
        "/a" * 10_000,
        "%",
        "/%",
        "/%%/%2",
        "\x00/\x00",
        "/\udcff",
        b"\xff" * 100,
        b"/\xc3",
        b"/" + b"a/" * 10_000,
    ],
)
def test_any_path_returns_a_result_or_none(tree, path):
    result = tree.match(path)
    assert result is None or isinstance(result, tuple)


def test_unquote_is_looked_up_per_call_and_only_for_percent(tree, monkeypatch):
    calls = []

    def fake(text):
        calls.append(text)
        return text.upper()

    monkeypatch.setattr(routing, "unquote", fake)
    assert tree.match("/a/plain")[1] == {"x": "plain"}
    assert calls == []
    assert tree.match(b"/a/x%41")[1] == {"x": "X%41"}
    assert calls == ["x%41"]


def test_unquote_errors_propagate(tree, monkeypatch):
    def broken(text):
        raise LookupError(text)

    monkeypatch.setattr(routing, "unquote", broken)
    with pytest.raises(LookupError):
        tree.match("/files/%41")


def test_children_edited_from_python_are_seen(route):
    tree = RadixTree()
    tree.insert("/a/b", route("/a/b"))
    tree.static_routes_str.clear()
    assert tree.match("/a/b")[0].pattern == "/a/b"  # builds the native index
    a = tree.root.children_str["a"]
    other = routing.RadixNode("c", b"c")
    other.route, other.is_leaf = route("/a/c"), True
    a.children_str["c"] = other
    assert tree.match("/a/c")[0].pattern == "/a/c"
    assert tree.match(b"/a/c") is None  # the bytes children were not edited
    del a.children_str["b"]
    assert tree.match("/a/b") is None
    a.children_bytes = {b"c": other}
    assert tree.match(b"/a/C")[0].pattern == "/a/c"
    a.children_str["x"] = "not a node"
    with pytest.raises(TypeError, match=r"Expected tidewell.routing.RadixNode, got str"):
        tree.match("/a/x")


def test_custom_validators_are_called(route):
    tree = RadixTree()
    tree.insert("/v/{code}", route("/v/{code}"), ["code"])
    param = tree.root.children_str["v"].param_child
    import re

    param.param_validator_str = re.compile(r"[A-Z]{3}$")
    param.param_validator_bytes = re.compile(rb"[A-Z]{3}$")
    assert tree.match("/v/ABC")[1] == {"code": "ABC"}
    assert tree.match(b"/v/abc") is None
    param.param_validator_bytes = re.compile("str pattern")
    with pytest.raises(TypeError):
        tree.match(b"/v/ABC")


def test_match_does_not_allocate_beyond_its_result(tree):
    import sys

    path = "/q/12345/c"
    for _ in range(3):
        tree.match(path)
    before = sys.getallocatedblocks()
    results = [tree.match(path) for _ in range(100)]
    grown = sys.getallocatedblocks() - before
    # tuple + dict + value per call, the list itself; nothing per segment
    assert grown <= 100 * 3 + 5, grown
    del results


# Non-ASCII literals fold as str.lower() folds them, whichever form the path comes in:
# a bytes path matches exactly when the text it encodes does.
UNICODE_PATTERNS = {
    "/{id}/À": ["id"],
    "/files/*.TXTÀ": None,
    "/Café": None,
    "/\u212a/{n}": ["n"],  # KELVIN SIGN lower-cases to the ASCII "k"
    "/İ/x": None,  # "İ" lower-cases to two characters, "i" and U+0307
    "/w/*İ": None,
    "/v/*\u0307": None,
}


@pytest.fixture(scope="module")
def unicode_tree():
    return tree_of(UNICODE_PATTERNS)


@pytest.mark.parametrize(
    ("path", "pattern", "params"),
    [
        ("/1/À", "/{id}/À", {"id": "1"}),
        ("/1/à", "/{id}/À", {"id": "1"}),
        ("/É/À/", "/{id}/À", {"id": "É"}),
        ("/1/A", None, None),
        ("/files/a.txtà", "/files/*.TXTÀ", {"tail": "a"}),
        ("/files/Dir/É%20x.TxTÀ", "/files/*.TXTÀ", {"tail": "Dir/É x"}),
        ("/files/a.TXTA", None, None),
        ("/Café", "/Café", None),
        ("/CAFÉ/", "/Café", None),
        ("/café", "/Café", None),
        ("/CAFE", None, None),
        ("/\u212a/1", "/\u212a/{n}", {"n": "1"}),
        ("/K/1", "/\u212a/{n}", {"n": "1"}),
        ("/İ/X", "/İ/x", None),
        ("/i\u0307/x", "/İ/x", None),
        ("/I/x", None, None),
        ("/w/aİ", "/w/*İ", {"tail": "a"}),
        ("/w/Bi\u0307", "/w/*İ", {"tail": "B"}),
        ("/w/a\u0307", None, None),
        # The suffix is the lower-case form of whole characters, never half of one.
        ("/v/a\u0307", "/v/*\u0307", {"tail": "a"}),
        ("/v/aİ", None, None),
    ],
)
def test_non_ascii_literals_match_str_and_bytes_alike(unicode_tree, path, pattern, params):
    assert_matches_in_both_forms(unicode_tree, path, pattern, params)


# Differential: the fast walk (bytes and ASCII str paths) against the object walk, and
# each path's str form against its UTF-8 form, over random trees and paths. Unless the
# static dicts are kept, they are emptied so both walks answer from the tree.
SEGMENTS = st.sampled_from(
    [
        *("a", "B", "b", "{x}", "{n:int}", "{f:float}", "*", "*.t", "{p:path}", "1", "1.5"),
        *("À", "é", "İ", "\u212a", "K", "\u03a3", "*.tÀ", "*İ", "*\u0307"),
    ]
)
# Greek capital sigma lower-cases by context (final or not): "\u03c3" and "\u03c2".
PATH_SEGS = st.sampled_from(
    [
        *("a", "A", "b", "1", "1.5", "x.t", "X.T", "%41", "", "c"),
        *("À", "à", "É", "é", "İ", "i\u0307", "I", "i", "\u212a", "k"),
        *("\u03a3", "\u03c3", "\u03c2", "x.tà", "X.TÀ", "xİ", "%C3%80"),
    ]
)


@settings(max_examples=300, deadline=None)
@given(
    patterns=st.lists(st.lists(SEGMENTS, min_size=1, max_size=4), min_size=1, max_size=8),
    paths=st.lists(st.lists(PATH_SEGS, min_size=1, max_size=6), min_size=1, max_size=8),
    named=st.booleans(),
    keep_static=st.booleans(),
)
def test_walks_and_path_forms_agree(patterns, paths, named, keep_static):
    tree = RadixTree()
    for segs in patterns:
        pattern = "/" + "/".join(segs)
        names = [s.strip("{}").split(":")[0] for s in segs if s.startswith("{")] if named else None
        tree.insert(pattern, Route(pattern), names)
    if not keep_static:
        tree.static_routes_str = {}
        tree.static_routes_bytes = {}
    for segs in paths:
        path = "/" + "/".join(segs)
        assert tree.match(path) == tree.match(path.encode()), path
        if keep_static:
            continue
        pieces = [s for s in path.split("/") if s]
        by_str = probe.match_recursive_str(tree, tree.root, pieces, 0, {})
        by_bytes = probe.match_recursive_bytes(tree, tree.root, [s.encode() for s in pieces], 0, {})
        assert tree.match(path) == by_str, path
        assert tree.match(path.encode()) == by_bytes, path
