"""Request headers: `tidewell.headers.Headers` lookups against the collections users would
pick instead, on one browser request of 12 headers.

The request is a list of (name, value) `bytes` pairs with lower-case names, each a fresh
object as a server hands it over. Keys looked up, by position in that list: `host`
(first), `accept` (sixth), `cookie` (last) and `authorization` (absent); each as `bytes`
(tidewell only: the peers take `str` keys), as lower-case `str` and in Title-Case
(`Accept`), as code usually spells them.

What each row calls (the callable is bound once, outside the loop):
- tidewell: `h.get_first(k)`, `h.get(k)`, `k in h` and `h.contains(k)`; values come back
  as `bytes` for a `bytes` key and as `str` for a `str` key (decoded on every call). Also
  over the request as tidewell's own messages keep it ("interned names"): the known names
  replaced by the core library's shared objects, so a hit can end at an identity test.
- CIMultiDict (multidict): `m.getone(k, None)`, `m.getall(k, ())`, `k in m`, built from
  the request with names and values decoded as Latin-1 (its keys must be `str`).
- starlette: `Headers(raw=request)`: `s.get(k)`, `s.getlist(k)`, `k in s`.
- dict (limit): `d.get(k)` and `k in d` on a dict of lower-case name -> value: one hash
  probe, the floor for a lookup in a collection built beforehand (lower-case keys only).

Each lookup is timed twice: on a collection built beforehand, and as "wrap the raw list
+ one lookup", since a server hands every request over as a raw list and each request
pays for building its collection: `Headers(request)` adopts the list without copying;
`CIMultiDict` must decode and index every pair; starlette keeps the list; `dict(request)`
(reference) indexes it.

Mutation:
- set: replace `cache-control` in the request: `h.set(k, v)` (bytes and str), `m[k] = v`,
  starlette `MutableHeaders[k] = v`. Timed twice: again and again on one collection (it
  keeps its size; tidewell appends the new entry last, so from the second call on the
  name sits at the end), and on a fresh copy of the request each time (the name at its
  own place), with the copy alone beside it: `Headers(list(request))`, `m.copy()`,
  starlette `mutablecopy()`.
- add: a new empty collection and 8 response headers added to it, ns per header:
  `Headers().add(n, v)` (bytes, as a server sends them, and str), `CIMultiDict().add`,
  `MutableHeaders().append`, and the limit `[].append((n, v))`.

Targets: `get_first` and `in` at least as fast as CIMultiDict's `getone` / `in`, and at
least 5x faster than starlette's `.get` / `in`, at every position; reported prebuilt and
wrapped, for tidewell with a bytes and with a str key against the peer's str key.

Before timing, every row must give the answer of the request itself (values compared as
Latin-1 text); a wrong row is reported and left out. Each figure is the median of several
passes in ns per call; passes of all rows are interleaved in rounds, and a ratio
(tidewell's time over the row's, same key form) is the median of the ratios within each
round, so load on the shared machine hits both sides alike.
"""

from __future__ import annotations

import sys
import textwrap
from collections.abc import Callable
from dataclasses import dataclass, field
from importlib.metadata import version
from typing import Any

from interleaved import Timings, interleave

ROUNDS = 21
PASS_SECONDS = 0.004  # each timed pass repeats its calls until it lasts about this long
CALLS = 64  # calls per loop: the same key over and over
AS_FAST_AS_MULTIDICT = 1.0  # get_first / contains: ours/CIMultiDict at most this
STARLETTE_LEAD = 5.0  # get_first / contains: at least this many times faster than starlette


def _fresh(b: bytes) -> bytes:
    return bytes(bytearray(b))  # a new object per name and value, as read from a socket


REQUEST: list[tuple[bytes, bytes]] = [
    (_fresh(n), _fresh(v))
    for n, v in (
        (b"host", b"shop.example.com"),
        (b"connection", b"keep-alive"),
        (b"cache-control", b"max-age=0"),
        (b"upgrade-insecure-requests", b"1"),
        (
            b"user-agent",
            b"Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) "
            b"Chrome/126.0.0.0 Safari/537.36",
        ),
        (
            b"accept",
            b"text/html,application/xhtml+xml,application/xml;q=0.9,image/avif,"
            b"image/webp,image/apng,*/*;q=0.8",
        ),
        (b"sec-fetch-site", b"same-origin"),
        (b"sec-fetch-mode", b"navigate"),
        (b"referer", b"https://shop.example.com/catalog?page=2"),
        (b"accept-encoding", b"gzip, deflate, br, zstd"),
        (b"accept-language", b"en-US,en;q=0.9,de;q=0.8"),
        (b"cookie", b"session=3f9a1c0e7b2d4a58; theme=dark; cart=17"),
    )
]
POSITIONS = {"early": "host", "middle": "accept", "last": "cookie", "miss": "authorization"}
SET_NAME, SET_VALUE = "cache-control", "no-cache"
RESPONSE: list[tuple[str, str]] = [
    ("content-type", "text/html; charset=utf-8"),
    ("content-length", "5120"),
    ("cache-control", "private, max-age=60"),
    ("vary", "accept-encoding"),
    ("etag", '"5f3a-18c2"'),
    ("set-cookie", "session=3f9a1c0e7b2d4a58; Path=/; HttpOnly"),
    ("x-request-id", "7d1e9b20c4"),
    ("strict-transport-security", "max-age=31536000"),
]
FORMS = ("bytes", "str", "Title")  # key forms; the peers take str keys only
INTERNED = "tidewell interned"  # our rows over the request with the core's name objects


def key_in(form: str, name: str) -> Any:
    if form == "bytes":
        return name.encode()
    if form == "Title":
        return "-".join(part.capitalize() for part in name.split("-"))
    return name


def latin1(value: Any) -> Any:
    """Answers in one shape: text for bytes, tuples for sequences."""
    if isinstance(value, bytes):
        return value.decode("latin-1")
    if isinstance(value, list | tuple):
        return tuple(latin1(v) for v in value)
    return value


def decoded(pairs) -> list[tuple[str, str]]:
    return [(n.decode("latin-1"), v.decode("latin-1")) for n, v in pairs]


def entries(pairs) -> tuple[tuple[str, str], ...]:
    """A collection's entries as sorted lower-case text pairs."""
    return tuple(sorted((latin1(n).lower(), latin1(v)) for n, v in pairs))


def expected(op: str, name: str) -> Any:
    values = tuple(v.decode("latin-1") for n, v in REQUEST if n == name.encode())
    if op.endswith("get_first"):
        return values[0] if values else None
    if op == "get":
        return values
    return bool(values)  # in, contains


@dataclass
class Row:
    """One timed loop: `code` runs once per key; `result` (default: `code` itself, for an
    expression) is what the check compares with the request's own answer."""

    impl: str  # "tidewell", a peer's name, or "limit"
    op: str
    form: str
    position: str
    code: str
    env: dict[str, Any]
    key: Any
    want: Any
    result: str | None = None
    per_call: int = 1  # operations one call of `code` stands for, for the ns figure
    run: Callable[[int], None] = field(init=False, repr=False)
    answer: Callable[[], Any] = field(init=False, repr=False)

    def __post_init__(self):
        # The timed loop and the check are compiled from the same source, so what is
        # checked is what is timed; names in `env` become closure variables (fast).
        names = sorted(self.env)
        result = self.result or f"({self.code})"
        source = (
            f"def make({', '.join(names)}):\n"
            "    def run(loops, keys):\n"
            "        for _ in range(loops):\n"
            "            for k in keys:\n"
            f"{textwrap.indent(self.code, ' ' * 16)}\n"
            "    def answer(k):\n"
            f"{textwrap.indent(self.code, ' ' * 8) if self.result else ''}\n"
            f"        return {result}\n"
            "    return run, answer\n"
        )
        scope: dict[str, Any] = {}
        exec(compile(source, f"<{self.impl} {self.op}>", "exec"), scope)
        run, answer = scope["make"](**{n: self.env[n] for n in names})
        keys = [self.key] * CALLS
        self.run = lambda loops: run(loops, keys)
        self.answer = lambda: answer(self.key)

    @property
    def ident(self) -> tuple[str, str, str, str]:
        return self.impl, self.op, self.form, self.position


def lookup_rows(peers: dict[str, Any]) -> list[Row]:
    from tidewell.headers import Header, Headers

    rows = []
    ours = Headers(REQUEST)
    text = decoded(REQUEST)
    # The same request as tidewell's own messages keep it: known names are the core's
    # shared objects (as Header() makes them), so a hit ends at an identity test.
    interned = [(Header(n, v).name, v) for n, v in REQUEST]
    ours_interned = Headers(interned)
    for position, name in POSITIONS.items():

        def add(impl, op, form, code, position=position, name=name, **env):
            key = key_in(form, name)
            want = expected(op, name)
            rows.append(Row(impl, op, form, position, code, env, key, want))

        for form in FORMS:
            add("tidewell", "get_first", form, "f(k)", f=ours.get_first)
            add("tidewell", "get", form, "f(k)", f=ours.get)
            add("tidewell", "in", form, "k in h", h=ours)
            add("tidewell", "contains", form, "f(k)", f=ours.contains)
            if form != "Title":
                add(
                    "tidewell",
                    "wrap+get_first",
                    form,
                    "H(raw).get_first(k)",
                    H=Headers,
                    raw=REQUEST,
                )
                add("tidewell", "wrap+in", form, "k in H(raw)", H=Headers, raw=REQUEST)
                add(INTERNED, "get_first", form, "f(k)", f=ours_interned.get_first)
                add(INTERNED, "get", form, "f(k)", f=ours_interned.get)
                add(INTERNED, "in", form, "k in h", h=ours_interned)
                add(
                    INTERNED, "wrap+get_first", form, "H(raw).get_first(k)", H=Headers, raw=interned
                )
                add(INTERNED, "wrap+in", form, "k in H(raw)", H=Headers, raw=interned)
        for form, table in (("bytes", dict(REQUEST)), ("str", dict(text))):
            add("limit", "get_first", form, "f(k)", f=table.get)
            add("limit", "in", form, "k in d", d=table)
        add("limit", "wrap+get_first", "bytes", "dict(raw).get(k)", raw=REQUEST)
        add("limit", "wrap+in", "bytes", "k in dict(raw)", raw=REQUEST)

        if (CIMultiDict := peers.get("CIMultiDict")) is not None:
            m = CIMultiDict(text)
            for form in ("str", "Title"):
                add("CIMultiDict", "get_first", form, "f(k, None)", f=m.getone)
                add("CIMultiDict", "get", form, "f(k, ())", f=m.getall)
                add("CIMultiDict", "in", form, "k in m", m=m)
            wrap = "M([(n.decode('latin-1'), v.decode('latin-1')) for n, v in raw])"
            add(
                "CIMultiDict",
                "wrap+get_first",
                "str",
                f"{wrap}.getone(k, None)",
                M=CIMultiDict,
                raw=REQUEST,
            )
            add("CIMultiDict", "wrap+in", "str", f"k in {wrap}", M=CIMultiDict, raw=REQUEST)

        if (SHeaders := peers.get("starlette")) is not None:
            s = SHeaders(raw=REQUEST)
            for form in ("str", "Title"):
                add("starlette", "get_first", form, "f(k)", f=s.get)
                add("starlette", "get", form, "f(k)", f=s.getlist)
                add("starlette", "in", form, "k in s", s=s)
            add("starlette", "wrap+get_first", "str", "S(raw=raw).get(k)", S=SHeaders, raw=REQUEST)
            add("starlette", "wrap+in", "str", "k in S(raw=raw)", S=SHeaders, raw=REQUEST)
    return rows


def mutation_rows(peers: dict[str, Any]) -> list[Row]:
    from tidewell.headers import Headers

    rows = []
    after_set = entries([(n, SET_VALUE if latin1(n) == SET_NAME else v) for n, v in REQUEST])
    response = entries(RESPONSE)

    def set_rows(impl, form, steady, copy, assign, listing, **env):
        """`set` again and again on one collection (the steady state), and on a fresh copy
        of the request each time (the name at its place), beside the copy alone. `listing`
        lists a collection `{}` as pairs."""
        key, value = key_in(form, SET_NAME), key_in(form, SET_VALUE)
        env |= {"v": value, "entries": entries}
        for op, code, listed, want in (
            ("set", steady, env["name"], after_set),
            ("copy+set", f"c = {copy}\n{assign}", "c", after_set),
            ("copy", f"c = {copy}", "c", entries(REQUEST)),
        ):
            result = f"entries({listing.format(listed)})"
            rows.append(Row(impl, op, form, "-", code, env, key, want, result))

    def add_row(impl, form, make, method, pack="n, v", listing="c"):
        pairs = [(key_in(form, n), key_in(form, v)) for n, v in RESPONSE]
        code = f"c = new()\na = c.{method}\nfor n, v in pairs:\n    a({pack})"
        env = {"new": make, "pairs": pairs, "entries": entries}
        result = f"entries({listing})"
        rows.append(Row(impl, "add", form, "-", code, env, None, response, result, len(pairs)))

    for form in ("bytes", "str"):
        ours = Headers(list(REQUEST))
        set_rows("tidewell", form, "f(k, v)", "H(list(raw))", "c.set(k, v)", "{}",
                 f=ours.set, h=ours, name="h", H=Headers, raw=REQUEST)  # fmt: skip
        add_row("tidewell", form, Headers, "add")
    add_row("limit", "bytes", list, "append", pack="(n, v)")
    if (CIMultiDict := peers.get("CIMultiDict")) is not None:
        m, m0 = CIMultiDict(decoded(REQUEST)), CIMultiDict(decoded(REQUEST))
        set_rows("CIMultiDict", "str", "m[k] = v", "m0.copy()", "c[k] = v", "{}.items()",
                 m=m, m0=m0, name="m")  # fmt: skip
        add_row("CIMultiDict", "str", CIMultiDict, "add", listing="c.items()")
    if (MutableHeaders := peers.get("MutableHeaders")) is not None:
        s, s0 = MutableHeaders(raw=list(REQUEST)), MutableHeaders(raw=list(REQUEST))
        set_rows("starlette", "str", "s[k] = v", "s0.mutablecopy()", "c[k] = v", "{}.raw",
                 s=s, s0=s0, name="s")  # fmt: skip
        add_row("starlette", "str", MutableHeaders, "append", listing="c.raw")
    return rows


def load_peers() -> tuple[dict[str, Any], list[str], list[str]]:
    peers: dict[str, Any] = {}
    names, missing = [], []
    try:
        from multidict import CIMultiDict

        peers["CIMultiDict"] = CIMultiDict
        names.append(f"multidict {version('multidict')}")
    except ImportError as exc:
        missing.append(str(exc))
    try:
        from starlette.datastructures import Headers, MutableHeaders

        peers["starlette"], peers["MutableHeaders"] = Headers, MutableHeaders
        names.append(f"starlette {version('starlette')}")
    except ImportError as exc:
        missing.append(str(exc))
    return peers, names, missing


def check(rows: list[Row]) -> tuple[list[Row], list[str], list[str]]:
    """The rows that answer right, the report lines, and tidewell's own wrong answers."""
    good, lines, ours_wrong = [], [], []
    for row in rows:
        try:
            got = latin1(row.answer())
        except Exception as exc:  # a peer that cannot do it is reported, not fatal
            got = f"{type(exc).__name__}: {exc}"
        if got == row.want:
            good.append(row)
            continue
        line = f"{row.impl} {row.op} {row.form} key {row.key!r}: {got!r}, expected {row.want!r}"
        lines.append("!! WRONG: " + line)
        if row.impl.startswith("tidewell"):
            ours_wrong.append(line)
    return good, lines, ours_wrong


def measure(rows: list[Row]) -> Timings:
    timed = {row.ident: row.run for row in rows}
    per_loop = {row.ident: CALLS * row.per_call for row in rows}
    return Timings(interleave(timed, per_loop, ROUNDS, PASS_SECONDS, rotate=True))


def times(r: float | None) -> str:
    return "" if r is None else f"{r:.2f}x"


def ns(value: float | None) -> str:
    return "" if value is None else f"{value:,.1f}"


FORM_LABEL = {"bytes": "bytes key", "str": "str key", "Title": "Title-Case str key"}
OP_TITLE = {
    "get_first": "get_first: first value or None (CIMultiDict.getone(k, None), starlette .get)",
    "get": "get: all values (CIMultiDict.getall(k, ()), starlette .getlist)",
    "in": "in: `k in collection`",
    "contains": "contains: `h.contains(k)` (tidewell only)",
    "wrap+get_first": "wrap the raw list + one get_first (Headers(raw), CIMultiDict(decoded), "
    "starlette Headers(raw=raw), dict(raw))",
    "wrap+in": "wrap the raw list + one `in`",
}
IMPL_LABEL = {
    "tidewell": "tidewell Headers",
    INTERNED: "tidewell, interned names",
    "CIMultiDict": "CIMultiDict",
    "starlette": "starlette Headers",
    "limit": "dict (limit)",
}


def lookup_table(timings: Timings, rows: list[Row]) -> list[str]:
    positions = list(POSITIONS)
    head = f"{'':<42}" + "".join(f"{p:>9}" for p in positions)
    head += "".join(f"{'ours/it ' + p[:3]:>13}" for p in positions)
    lines = []
    present = {(r.impl, r.op, r.form) for r in rows}
    for op, title in OP_TITLE.items():
        lines += ["", title, head, "-" * len(head)]
        for impl in IMPL_LABEL:
            for form in FORMS:
                if (impl, op, form) not in present:
                    continue
                label = f"{IMPL_LABEL[impl]}, {FORM_LABEL[form]}"
                if impl == "limit" and op.startswith("wrap"):
                    label = "dict(raw) (reference), bytes key"
                cells = [ns(timings.ns((impl, op, form, p))) for p in positions]
                ratios = [
                    ""
                    if impl.startswith("tidewell")
                    else times(timings.ratio(("tidewell", op, form, p), (impl, op, form, p)))
                    for p in positions
                ]
                lines.append(
                    f"{label:<42}"
                    + "".join(f"{c:>9}" for c in cells)
                    + "".join(f"{r:>13}" for r in ratios)
                )
    return lines


def mutation_table(timings: Timings, rows: list[Row]) -> list[str]:
    def ratio(row: Row, op: str, form: str) -> str:
        if row.impl == "tidewell":
            return ""
        return times(timings.ratio(("tidewell", op, form, "-"), (row.impl, op, row.form, "-")))

    lines = ["", f"set: replace {SET_NAME} in the 12-header request, ns per set"]
    head = (
        f"{'':<42}{'again':>9}{'ours/it':>9}{'ours b/it':>11}"
        f"{'copy+set':>10}{'ours/it':>9}{'ours b/it':>11}{'copy':>8}"
    )
    lines += [head, "-" * len(head)]
    for row in rows:
        if row.op != "set":
            continue
        label = f"{IMPL_LABEL[row.impl]}, {row.form} names"
        cells = []
        for op in ("set", "copy+set"):
            cells += [
                ns(timings.ns((row.impl, op, row.form, "-"))),
                ratio(row, op, row.form),
                ratio(row, op, "bytes"),
            ]
        copy = ns(timings.ns((row.impl, "copy", row.form, "-")))
        widths = (9, 9, 11, 10, 9, 11)
        lines.append(
            f"{label:<42}"
            + "".join(f"{c:>{w}}" for c, w in zip(cells, widths, strict=True))
            + f"{copy:>8}"
        )
    lines += [
        "",
        f"add: new empty collection + {len(RESPONSE)} response headers, ns per header",
        f"{'':<42}{'ns':>9}{'ours/it':>9}{'ours b/it':>11}",
    ]
    lines.append("-" * len(lines[-1]))
    for row in rows:
        if row.op != "add":
            continue
        label = f"{IMPL_LABEL[row.impl]}, {row.form} names"
        if row.impl == "limit":
            label = "list.append((n, v)) (limit)"
        mine = ratio(row, "add", row.form)
        lines.append(
            f"{label:<42}{ns(timings.ns(row.ident)):>9}{mine:>9}{ratio(row, 'add', 'bytes'):>11}"
        )
    return lines


def target_lines(timings: Timings) -> list[str]:
    """Per goal, tidewell's ratio at every position; the verdict goes by the worst."""
    goals = [
        ("get_first", "CIMultiDict", "getone", AS_FAST_AS_MULTIDICT),
        ("in", "CIMultiDict", "in", AS_FAST_AS_MULTIDICT),
        ("get_first", "starlette", ".get", 1 / STARLETTE_LEAD),
        ("in", "starlette", "in", 1 / STARLETTE_LEAD),
    ]
    head = f"{'  tidewell ...':<52}" + "".join(f"{p:>8}" for p in POSITIONS) + "  verdict"
    lines = [head]
    for op, peer, what, bound in goals:
        goal = (
            "ours/it <= 1.00x"
            if bound >= 1
            else f">= {1 / bound:g}x faster, ours/it <= {bound:.2f}x"
        )
        lines.append(f"{op} vs {peer} {what} ({goal}):")
        for setting, where in (("", "prebuilt"), ("wrap+", "wrap + lookup")):
            for impl, names in (("tidewell", ""), (INTERNED, ", interned names")):
                for form in ("bytes", "str"):
                    ours_op = setting + op
                    per = {
                        p: timings.ratio((impl, ours_op, form, p), (peer, ours_op, "str", p))
                        for p in POSITIONS
                    }
                    if None in per.values():
                        continue
                    worst = max(per, key=per.__getitem__)
                    r = per[worst]
                    if r <= bound:
                        verdict = "met"
                    elif bound >= 1:
                        verdict = f"MISSED: {worst} {r:.2f}x, {100 * (r - 1):.0f}% slower"
                    else:
                        verdict = f"MISSED: {worst} only {1 / r:.2f}x faster"
                    label = f"  {where}{names}, {form} key"
                    cells = "".join(f"{times(per[p]):>8}" for p in POSITIONS)
                    lines.append(f"{label:<52}{cells}  {verdict}")
    return lines


def main() -> int:
    try:
        import tidewell.headers  # noqa: F401
    except ImportError as exc:
        print(f"bench_headers: {exc} (build the modules first: make build)", file=sys.stderr)
        return 1
    peers, names, missing = load_peers()
    rows, check_lines, ours_wrong = check(lookup_rows(peers) + mutation_rows(peers))
    timings = measure(rows)

    print(
        f"headers: a browser request of {len(REQUEST)} headers "
        f"({', '.join(n.decode() for n, _ in REQUEST)})\n"
        f"keys: {', '.join(f'{p} {n!r}' for p, n in POSITIONS.items())}; "
        f"peers: {', '.join(names) or 'none'}\n"
        f"ns/call, median of {ROUNDS} interleaved passes; ours/it = tidewell (same key form) "
        "over that row, median of per-round ratios; ours b/it: tidewell with a bytes key"
    )
    for line in check_lines:
        print(line)
    for line in missing:
        print(f"!! peer not measured: {line}")
    for line in lookup_table(timings, rows) + mutation_table(timings, rows):
        print(line)
    print("\ntargets: ours/it against the peer's str key")
    for line in target_lines(timings):
        print(line)
    if ours_wrong:
        print(f"!! tidewell answered {len(ours_wrong)} lookup(s) wrongly (listed above)")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
