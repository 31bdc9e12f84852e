import collections

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st
from tidewell import headers as module
from tidewell.headers import Header, Headers

probe = pytest.importorskip("_headers_probe")


# --- names: folding, interning, comparison ---------------------------------------------


def test_simd_lower_bytes_copies_only_when_needed():
    for same in (b"", b"already-lower", b"\xc4\xd6-x"):
        assert probe.simd_lower_bytes(same) is same
    assert probe.simd_lower_bytes(b"X-\xc4Tag\xff") == b"x-\xc4tag\xff"
    assert probe.simd_lower_bytes(None) is None


def test_intern_header_name_bytes():
    shared = probe.intern_header_name_bytes(b"content-type")
    assert probe.intern_header_name_bytes(b"Content-Type") is shared
    assert probe.intern_header_name_bytes(b"CONTENT-TYPE") is shared
    unknown = b"x-not-known"
    assert probe.intern_header_name_bytes(unknown) is unknown
    lowered = probe.intern_header_name_bytes(b"X-Not-Known")
    assert lowered == unknown and lowered is not unknown
    assert probe.intern_header_name_bytes(None) is None


@pytest.mark.parametrize(
    ("name", "low_b", "low_s", "expected"),
    [
        (b"Content-Type", b"content-type", "content-type", True),
        ("Content-Type", b"content-type", "content-type", True),
        (5, b"5", "5", True),
        (b"x", None, "x", False),
        ("x", b"x", None, False),
        (b"a", b"b", "a", False),
        ("\u212a", b"k", "k", True),  # KELVIN SIGN lower-cases to k
    ],
)
def test_header_name_matches(name, low_b, low_s, expected):
    assert probe.header_name_matches(name, low_b, low_s) is expected


def key_forms(key):
    """The two lower-case forms of a lookup key, as the collection defines them."""
    if type(key) is bytes:
        low_b = key.lower()
        return low_b, low_b.decode("latin-1")
    low_s = (key if type(key) is str else str(key)).lower()
    return low_s.encode("latin-1"), low_s


NAMES = st.one_of(
    st.binary(max_size=12),
    st.text(alphabet="aAbBkK-\u212a\u0130\xc4\xe4\u00df_", max_size=8),
    st.integers(),
    st.sampled_from([b"Content-Type", "content-TYPE", b"HOST", "\u212aey", None]),
)


@settings(max_examples=400, deadline=None)
@given(key=NAMES.filter(lambda k: k is not None), name=NAMES)
def test_in_place_comparison_agrees_with_the_reference(key, name):
    try:
        low_b, low_s = key_forms(key)
    except UnicodeEncodeError:
        with pytest.raises(UnicodeEncodeError):
            probe.key_matches(key, name)
        return
    assert probe.key_matches(key, name) == probe.header_name_matches(name, low_b, low_s)


# --- Header ----------------------------------------------------------------------------


def test_header_fields_repr_and_unpacking():
    h = Header(b"Content-Type", b"text/plain")
    assert h.name is probe.intern_header_name_bytes(b"content-type")
    assert repr(h) == "<Header b'content-type': b'text/plain'>"
    name, value = h
    assert (name, value) == (b"content-type", b"text/plain")
    assert Header(name="X", value=1).name == "X"
    with pytest.raises(AttributeError):
        h.name = b"x"
    with pytest.raises(
        TypeError, match=r"Header\(\) missing 1 required positional argument: 'value'"
    ):
        Header(b"a")


@pytest.mark.parametrize(
    ("a", "b", "equal"),
    [
        (Header("X-A", "1"), Header("x-a", "1"), True),
        (Header(b"X-A", b"1"), Header(b"x-a", b"1"), True),
        (Header("x-a", b"1"), Header(b"x-a", b"1"), False),  # str(b'x-a') carries b''
        (Header("x", "1"), Header("x", "2"), False),
        (Header("x", "1"), ("x", "1"), False),
    ],
)
def test_header_equality(a, b, equal):
    assert (a == b) is equal
    assert (a != b) is (not equal)


def test_header_ordering_is_not_supported():
    with pytest.raises(TypeError):
        Header("a", "1") < Header("b", "1")  # noqa: B015


# --- Headers: lookups ------------------------------------------------------------------


def test_empty_collection():
    h = Headers()
    assert (h.get("x"), h.get_first(b"x"), h.contains("x"), "x" in h) == ((), None, False, False)
    assert h.keys() == () and list(h.items()) == []


def test_bytes_names_are_stored_lower_case_and_values_follow_the_key_type():
    h = Headers()
    h.add(b"Content-Type", b"text/html")
    assert h.values == [(b"content-type", b"text/html")]
    assert h.get("CONTENT-TYPE") == ("text/html",)
    assert h.get(b"content-type") == (b"text/html",)
    assert h[b"Content-TYPE"] == (b"text/html",)


def test_str_names_are_kept_and_found_by_bytes_keys():
    h = Headers()
    h.add("X-Mixed", "value")
    h.add("x-num", 5)
    assert h.get(b"x-mixed") == (b"value",) and h.get_first(b"X-NUM") == b"5"
    assert h.get_first("x-num") == "5"
    assert h.keys() == ("X-Mixed", "x-num")


@pytest.mark.parametrize(
    ("entries", "key", "expected"),
    [
        ([(b"a", b"1"), (b"b", b"2"), (b"A", b"3")], b"a", (b"1", b"3")),
        ([(b"a", b"\xe9")], "a", ("\xe9",)),
        ([("a", "\xe9")], b"a", (b"\xe9",)),
        ([(b"a", None)], b"a", (None,)),
        ([(7, b"x")], "7", ("x",)),
        ([(b"k", b"v")], "\u212a", ("v",)),  # a str key is lower-cased first: KELVIN SIGN -> k
        ([("\u212a", "v")], b"k", (b"v",)),
        ([(b"K", b"v")], b"\xc4", ()),
    ],
)
def test_get(entries, key, expected):
    assert Headers(entries).get(key) == expected


def test_keys_use_plain_equality():
    h = Headers([(b"a", b"1"), ("a", "2"), (b"a", b"3"), (b"A", b"4")])
    assert h.keys() == (b"a", "a", b"A")


def test_get_single():
    h = Headers([(b"a", b"1"), (b"a", b"2"), (b"b", b"3")])
    assert h.get_single("b") == "3"
    with pytest.raises(
        ValueError, match=r"^Headers contains more than one header with the given key$"
    ):
        h.get_single(b"a")
    with pytest.raises(
        ValueError, match=r"^Headers does not contain one header with the given key$"
    ):
        h.get_single(b"c")


@pytest.mark.parametrize(
    ("entries", "error", "message"),
    [
        ([None], TypeError, "'NoneType' object is not subscriptable"),
        ([[b"a", b"1"]], TypeError, "Expected tuple, got list"),
        ([()], IndexError, "tuple index out of range"),
    ],
)
def test_scan_errors(entries, error, message):
    with pytest.raises(error, match=message):
        Headers(entries).get_first(b"a")


def test_str_key_outside_latin_1():
    with pytest.raises(UnicodeEncodeError):
        Headers().get("\u2603")


# --- Headers: changes ------------------------------------------------------------------


def test_the_list_is_adopted():
    entries = [(b"a", b"1")]
    h = Headers(entries)
    h.add(b"b", b"2")
    assert h.values is entries and entries[-1] == (b"b", b"2")
    with pytest.raises(
        TypeError, match=r"Argument 'values' has incorrect type \(expected list, got tuple\)"
    ):
        Headers(())


def test_set_appends_after_removing():
    h = Headers()
    h.add(b"a", b"1")
    h.add(b"b", b"2")
    h.set(b"A", b"3")
    assert h.values == [(b"b", b"2"), (b"a", b"3")]
    h[b"b"] = b"4"
    assert h.values == [(b"a", b"3"), (b"b", b"4")]


def test_remove():
    h = Headers([(b"a", b"1"), (b"b", b"2"), (b"a", b"1"), (b"A", b"3")])
    h.remove(b"zzz")
    assert len(h.values) == 4
    h.remove("a")
    assert h.values == [(b"b", b"2")]
    del h[b"b"]
    assert h.values == []


def test_merge_keeps_entries_as_given():
    h = Headers()
    h.merge([(b"X-Upper", b"1"), None, (b"y", b"2")])
    assert h.values == [(b"X-Upper", b"1"), (b"y", b"2")]
    assert h.get_first(b"x-upper") == b"1"
    with pytest.raises(TypeError, match="Expected tuple, got list"):
        h.merge([(b"z", b"3"), [b"w", b"4"]])
    assert h.values[-1] == (b"z", b"3")
    with pytest.raises(TypeError, match="'NoneType' object is not iterable"):
        h.merge(None)
    with pytest.raises(TypeError, match="incorrect type"):
        h.merge(((b"a", b"1"),))
    own = Headers([(b"a", b"1"), None])
    own.merge(own.values)  # its own list: merged once, as list.extend would
    assert own.values == [(b"a", b"1"), None, (b"a", b"1")]


def test_update_and_add_many():
    h = Headers([(b"a", b"0")])
    h.update({b"a": b"1", "B": "2"})
    assert h.values == [(b"a", b"1"), ("B", "2")]
    with pytest.raises(AttributeError):
        h.update(None)
    h.add_many([(b"c", b"3"), [b"d", b"4"], Header(b"E", b"5")])
    h.add_many(collections.OrderedDict([(b"F", b"6")]))
    assert h.values[2:] == [(b"c", b"3"), (b"d", b"4"), (b"e", b"5"), (b"f", b"6")]
    with pytest.raises(
        ValueError, match=r"^values must be dict\[bytes, bytes\] or list\[Header\]$"
    ):
        h.add_many((b"x", b"y"))


def test_update_refuses_a_dict_changed_meanwhile():
    values = {b"a": b"1", b"b": b"2"}

    class Meddling(Headers):
        def __setitem__(self, key, value):
            values[b"c"] = b"3"

    with pytest.raises(RuntimeError, match="dictionary changed size during iteration"):
        Meddling().update(values)


def test_clone():
    h = Headers([(b"a", b"1"), [b"b", None]])
    c = h.clone()
    assert c.values == [(b"a", b"1"), (b"b", None)] and c.values is not h.values
    assert c.values[0] is not h.values[0] and c.values[0][0] is h.values[0][0]
    for bad, error in (
        ([("a", b"1")], TypeError),
        ([(b"a",)], ValueError),
        ([(b"a", b"1", b"2")], ValueError),
    ):
        with pytest.raises(error):
            Headers(bad).clone()


def test_len_and_repr():
    h = Headers([(b"a", b"1")])
    with pytest.raises(TypeError):
        len(h)
    assert repr(h) == "<Headers [(b'a', b'1')]>"


# --- operators -------------------------------------------------------------------------


def test_plus_makes_a_new_collection():
    h = Headers([(b"a", b"1")])
    assert (h + Headers([(b"b", b"2")])).values == [(b"a", b"1"), (b"b", b"2")]
    assert (h + Header(b"C", b"3")).values == [(b"a", b"1"), (b"c", b"3")]
    assert (h + (b"d", b"4")).values == [(b"a", b"1"), (b"d", b"4")]  # noqa: RUF005
    assert ([(b"e", b"5")] + h).values == [(b"a", b"1"), (b"e", b"5")]  # noqa: RUF005
    assert h.values == [(b"a", b"1")]


def test_plus_equals_extends_in_place():
    h = Headers()
    same = h
    h += [(b"a", b"1")]
    assert h is same and h.values == [(b"a", b"1")]


@pytest.mark.parametrize(
    ("other", "error", "message"),
    [
        ((b"x",), ValueError, r"^Cannot add, an invalid tuple \(b'x',\)\.$"),
        (
            [(b"a", b"1"), (b"b",)],
            ValueError,
            r"^The sequence contains invalid elements: cannot add \(b'b',\) to Headers$",
        ),
        (5, TypeError, "unsupported operand"),
    ],
)
def test_plus_errors(other, error, message):
    with pytest.raises(error, match=message):
        Headers() + other


def test_add_to_instance_uses_the_instance_add():
    class Upper(Headers):
        def add(self, name, value):
            super().add(name, value.upper())

    h = Upper()
    h += [(b"a", b"x")]
    assert h.values == [(b"a", b"X")]
    assert Headers._add_to_instance(Headers(), 3) is NotImplemented


def test_module_constants():
    assert module.STATIC_JSON_HEADERS == [(b"content-type", b"application/json")]
    assert module.STATIC_TEXT_HEADERS == [(b"content-type", b"text/plain; charset=utf-8")]
    assert module.STATIC_HTML_HEADERS == [(b"content-type", b"text/html; charset=utf-8")]
    assert module.STATIC_NOT_FOUND_HEADERS == [(b"content-type", b"text/plain")]
    assert module.STATIC_JSON_HEADERS[0][0] is Header(b"content-type", b"").name
    assert module.MutableSequence is collections.abc.MutableSequence


# --- the native table ------------------------------------------------------------------


def test_capsule_table():
    assert probe.types() == (Header, Headers)
    h = Headers()
    probe.call("add", h, b"A", b"1")
    probe.call("set", h, b"b", b"2")
    assert probe.call("get", h, "a") == ("1",)
    assert probe.call("get_tuples", h, b"B") == [(b"b", b"2")]
    assert probe.call("get_first", h, b"b") == b"2"
    assert probe.call("get_single", h, b"a") == b"1"
    assert probe.call("contains", h, "A") is True
    assert probe.call("keys", h) == (b"a", b"b")
    probe.call("merge", h, [(b"c", b"3")])
    probe.call("remove", h, b"a")
    assert probe.call("clone", h).values == [(b"b", b"2"), (b"c", b"3")]


def test_table_entries_honour_redefinitions():
    calls = []

    class Tracing(Headers):
        def get(self, name):
            calls.append(("get", name))
            return ("redefined",)

        def contains(self, key):
            calls.append(("contains", key))
            return 1

        def remove(self, key):
            calls.append(("remove", key))

    h = Tracing()
    assert h.get_single(b"x") == "redefined"  # get_single goes through the table's get
    h.set(b"k", b"v")  # set runs contains, remove and add through the table
    assert calls == [("get", b"x"), ("contains", b"k"), ("remove", b"k")]
    assert h.values == [(b"k", b"v")]
    assert probe.call("get", h, b"x") == ("redefined",)
    assert probe.call("contains", h, b"x") is True
    assert h[b"q"] == ("redefined",)


def test_redefinition_results_are_checked():
    class Wrong(Headers):
        def get(self, name):
            return ["not", "a", "tuple"]

        def clone(self):
            return None

    with pytest.raises(TypeError, match=r"^Expected tuple, got list$"):
        probe.call("get", Wrong(), b"x")
    assert probe.call("clone", Wrong()) is None


# --- Python code that changes the collection in the middle of an operation ---------------

# What a hostile name, value or key does to the collection each time the interpreter asks
# it for equality, its text, its repr or its hash.
MEDDLING = {
    "clear": lambda h: h.values.clear(),
    "reinit": lambda h: Headers.__init__(h, [(b"name", b"new")]),
    # bounded: a walk that meets each new entry would otherwise never end
    "append": lambda h: len(h.values) < 16 and h.values.append((b"name", b"more")),
}


class Meddler:
    """Reads as the header name "Name"; meddles with `target` before every answer."""

    def __init__(self, meddle):
        self.meddle = meddle
        self.target = None

    def _meddle(self):
        if self.target is not None:
            self.meddle(self.target)

    def __eq__(self, other):
        self._meddle()
        return other is self or other == "Name"

    def __hash__(self):
        self._meddle()
        return hash("Name")

    def __str__(self):
        self._meddle()
        return "Name"

    def __repr__(self):
        self._meddle()
        return "Meddler()"


OPERATIONS = {
    "get": lambda h, k: h.get(k),
    "[]": lambda h, k: h[k],
    "get_first": lambda h, k: h.get_first(k),
    "get_tuples": lambda h, k: h.get_tuples(k),
    "get_single": lambda h, k: h.get_single(k),
    "contains": lambda h, k: h.contains(k),
    "in": lambda h, k: k in h,
    "remove": lambda h, k: h.remove(k),
    "del": lambda h, k: h.__delitem__(k),
    "set": lambda h, k: h.set(k, b"v"),
    "[]=": lambda h, k: h.__setitem__(k, b"v"),
    "update": lambda h, k: h.update({k: b"v"}),
    "merge": lambda h, k: h.merge([(k, b"v")]),
    "add_many": lambda h, k: h.add_many({k: b"v"}),
    "keys": lambda h, k: h.keys(),
    "clone": lambda h, k: h.clone(),
    "+": lambda h, k: h.__add__([(k, b"v")]),
    "+=": lambda h, k: h.__iadd__([(k, b"v")]),
    "iter": lambda h, k: list(h),
    "repr": lambda h, k: repr(h),
    "probe.get": lambda h, k: probe.call("get", h, k),
    "probe.remove": lambda h, k: probe.call("remove", h, k),
}


@pytest.mark.parametrize("meddling", MEDDLING)
@pytest.mark.parametrize("role", ["name", "value", "key"])
def test_operations_survive_python_code_that_changes_the_collection(meddling, role):
    # Each operation gets a fresh collection whose list nothing else holds, so replacing it
    # frees it: an operation still reading the old list crashes under make asan.
    for operation, run in OPERATIONS.items():
        for key in (b"name", "NAME", None):
            meddler = Meddler(MEDDLING[meddling])
            entries = {
                "name": [(b"a", b"1"), (meddler, b"2"), (b"name", b"3"), (b"z", b"4")],
                "value": [(b"a", b"1"), (b"name", meddler), (b"name", b"3"), (b"z", b"4")],
                "key": [(b"a", b"1"), (b"name", b"2"), (b"z", b"4")],
            }[role]
            h = Headers(entries)
            del entries
            if role == "key" or key is None:
                key = meddler
            meddler.target = h
            try:
                run(h, key)
            except (TypeError, ValueError, RuntimeError):
                pass  # a refusal is a consistent answer too
            assert isinstance(h.values, list), operation
            meddler.target = None
            assert h.get(b"a") in ((), (b"1",)), operation
