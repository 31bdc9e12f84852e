"""Routing: `RadixRouter.get_match` against the routers users would pick instead.

The 516 routes of the GitHub REST API (bench/data) are registered in every router and
each route's sample path is matched in a loop; static and parametrised routes are timed
separately. Before timing, every router must answer every sample path with the right
route and parameters; a route a router cannot express, or answers wrongly, is reported
and left out of the timed set for all rows, so every row times the same paths.

What each row calls per sample (each loop iterates (a, b) pairs, so the loop costs the
same everywhere; gc is off while timing, as in timeit):
- tidewell: `router.get_match(method, path)`, path as `str` and as `bytes` (ASGI's
  raw_path) with a `str` method.
- dict.get (limit, static paths only): `get(path)` on a dict of path -> route. Beside it,
  for reference, `get((method, path))`: one probe with the key shape of the router's
  static table (building the tuple and hashing it).
- nanoroute: `router.lookup(method, path)`.
- python-matchit: one `Router` per method (it has no methods),
  `r = routers[method].at(path)` then `r.value` and `r.params` (params is built on access).
- http-router: `router(path, method)` (its public call, served from its lru_cache of 1024
  entries after the first pass: what repeated static paths cost), and its
  `Router.match` without that cache (what a path never seen before costs, such as a new
  id); also its pure-Python fallback modules, loaded from the sources it ships beside the
  Cython builds. Each result's `.target` and `.params` are read.
- starlette: Router's own resolution loop: `route.matches(scope)` over the route list
  until a full match (the first partial one kept for a 405), scope prebuilt per path.
Starlette and http-router try routes in registration order, first match wins, so they get
the routes most specific first (static segments before parameters), as their users must
write them; the radix routers get the data's order.

Each figure is the median of several passes, in ns per match. Passes of all rows are
interleaved in rounds, and a ratio is the median of the ratios within each round, so that
load on the shared machine hits both sides of a ratio alike. Last, the allocation line:
the blocks one match keeps against those of its result, and anything it frees again.
"""

from __future__ import annotations

import gc
import importlib.abc
import importlib.machinery
import importlib.util
import json
import os
import re
import sys
import tracemalloc
from collections.abc import Callable
from importlib.metadata import version
from pathlib import Path
from typing import Any, NamedTuple

from interleaved import Run, Timings, interleave

DATA = Path(__file__).resolve().parent / "data" / "github-api-routes.json"
REPEATS = 21
PASS_SECONDS = 0.005  # each timed pass repeats the sample list until it lasts about this long
STATIC_LIMIT = 1.5  # static paths: at most this many times the bare dict.get
PURE_PYTHON_LEAD = 5.0  # parametrised paths: at least this many times faster
ALLOC_RESULTS = 5000  # results kept alive while counting blocks, so freelists run dry

_PARAM = re.compile(r":(\w+)")


class Case(NamedTuple):
    index: int
    method: str
    pattern: str  # the data's own :name syntax
    braces: str  # the same pattern in {name} syntax
    path: str
    names: list[str]
    params: dict[str, str] | None  # what a match must report

    @property
    def static(self) -> bool:
        return not self.names

    def __str__(self) -> str:
        return f"{self.method} {self.pattern}"


def load_cases() -> list[Case]:
    cases = []
    for index, (method, pattern, path) in enumerate(json.loads(DATA.read_text())):
        names = _PARAM.findall(pattern)
        pieces = _PARAM.split(pattern)  # literal, name, literal, name, ...
        regex = "".join(
            re.escape(piece) if i % 2 == 0 else f"(?P<{piece}>[^/]+)"
            for i, piece in enumerate(pieces)
        )
        found = re.fullmatch(regex, path)
        if found is None:
            sys.exit(f"bench data: sample {path} does not fit its pattern {pattern}")
        braces = _PARAM.sub(r"{\1}", pattern)
        params = found.groupdict() or None
        cases.append(Case(index, method, pattern, braces, path, names, params))
    return cases


class Unsupported(Exception):
    """The router's pattern syntax cannot say what this route says."""


class Contender:
    """One router: registration, a checked resolve, and the loops to time."""

    name: str
    timed: dict[tuple[str, str], Callable[[int], None]]
    counts: dict[str, int]
    in_order = False  # tries routes in registration order, first match wins
    pure_python = False
    native_rival = False  # a compiled router the parametrised target names

    def register(self, cases: list[Case]) -> dict[int, str]:
        """Adds every case; returns why each refused one was refused."""
        if self.in_order:
            cases = sorted(cases, key=_most_specific_first)
        refused = {}
        for case in cases:
            try:
                self.add(case)
            except Unsupported as exc:
                refused[case.index] = str(exc)
        return refused

    def prepare(self, static: list[Case], dynamic: list[Case]) -> None:
        self.counts = {"static": len(static), "param": len(dynamic)}
        self.build(static, dynamic)

    def add(self, case: Case) -> None:
        raise NotImplementedError

    def resolve(self, case: Case) -> tuple[int, dict | None] | None:
        """(route index, params or None) for the sample path, None when nothing matches."""
        raise NotImplementedError

    def resolvers(self):
        return [("str", self.resolve)]

    def build(self, static: list[Case], dynamic: list[Case]) -> None:
        """Fill `timed`: (category, path form) -> run(loops)."""
        raise NotImplementedError


# The timed loops. Every loop walks (a, b) pairs so that iteration and unpacking cost
# the same in every row; only the body differs.
def loop_call(f, pairs):
    def run(loops):
        for _ in range(loops):
            for a, b in pairs:
                f(a, b)

    return run


def loop_call_second(f, pairs):
    def run(loops):
        for _ in range(loops):
            for _a, b in pairs:
                f(b)

    return run


def loop_tuple_key(f, pairs):
    def run(loops):
        for _ in range(loops):
            for a, b in pairs:
                f((a, b))

    return run


def loop_matchit(at_by_method, pairs):
    def run(loops):
        for _ in range(loops):
            for a, b in pairs:
                r = at_by_method[a](b)
                _value, _params = r.value, r.params

    return run


def loop_http_router(f, pairs):
    def run(loops):
        for _ in range(loops):
            for a, b in pairs:
                r = f(a, b)
                _target, _params = r.target, r.params

    return run


def _pairs(cases: list[Case], encode: bool = False) -> list[tuple[str, Any]]:
    return [(c.method, c.path.encode() if encode else c.path) for c in cases]


def _most_specific_first(case: Case):
    return [(1, "") if ":" in segment else (0, segment) for segment in case.pattern.split("/")]


def _params_or_none(params) -> dict | None:
    return dict(params) if params else None


class BenchRoute:
    """The framework's route object as the router sees it."""

    __slots__ = ("handler", "index", "param_names", "pattern")

    def __init__(self, case: Case):
        self.index = case.index
        self.pattern = case.braces
        self.handler = f"handler {case.index}"
        self.param_names = case.names or None


class Tidewell(Contender):
    def __init__(self):
        from tidewell.routing import RadixRouter

        self.name = "tidewell RadixRouter"
        self.router = RadixRouter()

    def add(self, case):
        # Parameters are whole segments here; "/compare/{base}...{head}" is two in one.
        for segment in case.braces.split("/"):
            if "{" in segment and not re.fullmatch(r"\{\w+\}", segment):
                raise Unsupported("two parameters, or text and a parameter, in one segment")
        self.router.add_route(case.method, case.braces, BenchRoute(case))

    def _answer(self, found):
        if found is None:
            return None
        route, params = found
        return route.index, params

    def resolve(self, case):
        return self._answer(self.router.get_match(case.method, case.path))

    def resolve_bytes(self, case):
        return self._answer(self.router.get_match(case.method, case.path.encode()))

    def resolvers(self):
        return [("str", self.resolve), ("bytes", self.resolve_bytes)]

    def build(self, static, dynamic):
        f = self.router.get_match
        self.timed = {}
        for category, cases in (("static", static), ("param", dynamic)):
            str_pairs = _pairs(cases)
            bytes_pairs = _pairs(cases, encode=True)
            self.timed[category, "str"] = loop_call(f, str_pairs)
            self.timed[category, "bytes"] = loop_call(f, bytes_pairs)


class TidewellAlias(Tidewell):
    """The same router timed over another set of paths, under its own name."""

    def __init__(self, tidewell: Tidewell, name: str):
        self.name = name
        self.router = tidewell.router


class DictLimit(Contender):
    """The floor for a static path: one dict probe through a Python call."""

    name = "dict.get (limit)"

    def __init__(self):
        self.table = {}

    def add(self, case):
        if case.static:
            self.table[case.path] = case.index
            self.table[case.path.encode()] = case.index

    def resolvers(self):
        return []  # a bound, not a router: nothing to check

    def build(self, static, dynamic):
        get = self.table.get
        self.timed = {
            ("static", "str"): loop_call_second(get, _pairs(static)),
            ("static", "bytes"): loop_call_second(get, _pairs(static, encode=True)),
        }


class TupleKeyDict(DictLimit):
    """For reference, not a limit: one probe keyed the way the router's static table is."""

    name = "dict.get((method, path)), for reference"

    def add(self, case):
        if case.static:
            self.table[case.method, case.path] = case.index

    def build(self, static, dynamic):
        self.timed = {("static", "str"): loop_tuple_key(self.table.get, _pairs(static))}


class Nanoroute(Contender):
    native_rival = True

    def __init__(self):
        import nanoroute

        self.name = f"nanoroute {version('nanoroute')} (C++)"
        self.router = nanoroute.router()

    def add(self, case):
        try:
            self.router.route(case.method, case.pattern)(case.index)
        except (TypeError, ValueError) as exc:
            raise Unsupported(f"{type(exc).__name__}: {exc}") from None

    def resolve(self, case):
        try:
            index, params = self.router.lookup(case.method, case.path)
        except LookupError:
            return None
        return index, _params_or_none(params)

    def build(self, static, dynamic):
        f = self.router.lookup
        self.timed = {
            (category, "str"): loop_call(f, _pairs(cases))
            for category, cases in (("static", static), ("param", dynamic))
        }


class Matchit(Contender):
    native_rival = True

    def __init__(self):
        import matchit

        self.name = f"python-matchit {version('python-matchit')} (Rust)"
        self.new_router = matchit.Router
        self.routers = {}

    def add(self, case):
        router = self.routers.get(case.method)
        if router is None:
            router = self.routers[case.method] = self.new_router()
        # A refused pattern is a Rust panic (a BaseException) after a backtrace on stderr.
        with _quiet_stderr():
            try:
                router.insert(case.braces, case.index)
            except BaseException as exc:
                if isinstance(exc, KeyboardInterrupt | SystemExit):
                    raise
                reason = str(exc).splitlines()[0] if str(exc) else type(exc).__name__
                raise Unsupported(reason) from None

    def resolve(self, case):
        try:
            found = self.routers[case.method].at(case.path)
        except LookupError:
            return None
        return found.value, _params_or_none(found.params)

    def build(self, static, dynamic):
        at_by_method = {method: router.at for method, router in self.routers.items()}
        self.timed = {
            (category, "str"): loop_matchit(at_by_method, _pairs(cases))
            for category, cases in (("static", static), ("param", dynamic))
        }


class HttpRouter(Contender):
    in_order = True

    def __init__(self, module, label: str, cached: bool):
        self.name = f"http-router {version('http-router')} ({label})"
        self.router = module.Router()
        self.cached = cached
        self.pure_python = label.startswith("Python")

    def add(self, case):
        self.router.route(case.braces, methods=case.method)(case.index)

    def _match(self):
        if self.cached:
            return self.router  # __call__: the lru_cache'd match plus its checks
        return self.router.match.__wrapped__.__get__(self.router)

    def resolve(self, case):
        try:
            found = self._match()(case.path, case.method)
        except self.router.NotFoundError:
            return None
        if not found:
            return None
        return found.target, _params_or_none(found.params)

    def build(self, static, dynamic):
        f = self._match()
        self.timed = {
            (category, "str"): loop_http_router(f, [(c.path, c.method) for c in cases])
            for category, cases in (("static", static), ("param", dynamic))
        }


def load_pure_python_http_router():
    """http-router's own pure-Python modules, imported under another package name.

    The wheel ships Cython builds of router and routes beside their sources; an import
    finder that only sees sources gives the fallback a platform without the builds gets.
    """
    found = importlib.util.find_spec("http_router")
    if found is None or found.origin is None:
        raise ImportError("http-router is not installed")
    package_dir = Path(found.origin).parent
    if not (package_dir / "router.py").exists():
        raise ImportError("http-router ships no pure-Python sources here")
    name = "_http_router_pure_python"
    sources = importlib.machinery.FileFinder(
        str(package_dir),
        (importlib.machinery.SourceFileLoader, importlib.machinery.SOURCE_SUFFIXES),
    )

    class SourcesOnly(importlib.abc.MetaPathFinder):
        def find_spec(self, fullname, path, target=None):
            if fullname.startswith(name + "."):
                return sources.find_spec(fullname)
            return None

    sys.meta_path.insert(0, SourcesOnly())
    package_spec = importlib.util.spec_from_file_location(
        name, package_dir / "__init__.py", submodule_search_locations=[str(package_dir)]
    )
    module = importlib.util.module_from_spec(package_spec)
    sys.modules[name] = module
    package_spec.loader.exec_module(module)
    if not sys.modules[name + ".router"].__file__.endswith(".py"):
        raise ImportError("http-router's pure-Python modules could not be loaded apart")
    return module


def compiled_http_router():
    import http_router
    import http_router.router

    if http_router.router.__file__.endswith(".py"):
        raise ImportError("http-router runs its pure-Python fallback here, not Cython")
    return http_router


class Starlette(Contender):
    in_order = True
    pure_python = True

    def __init__(self):
        self.name = f"starlette {version('starlette')} (Python)"
        self.routes = []

    def add(self, case):
        from starlette.routing import Route

        self.routes.append(Route(case.braces, _Endpoint(case.index), methods=[case.method]))

    def _resolver(self):
        from starlette.routing import Match

        routes, full, partial_match = self.routes, Match.FULL, Match.PARTIAL

        # Router.app's loop, without the dispatch that follows it.
        def resolve(scope):
            partial = None
            for route in routes:
                match, child_scope = route.matches(scope)
                if match is full:
                    return route, child_scope
                if match is partial_match and partial is None:
                    partial = route, child_scope
            return partial

        return resolve

    @staticmethod
    def _scope(case):
        return {"type": "http", "method": case.method, "path": case.path, "root_path": ""}

    def resolve(self, case):
        found = self._resolver()(self._scope(case))
        if found is None or found[0].methods is None or case.method not in found[0].methods:
            return None
        route, child_scope = found
        return route.endpoint.index, _params_or_none(child_scope["path_params"])

    def build(self, static, dynamic):
        resolve = self._resolver()
        self.timed = {
            (category, "str"): loop_call_second(
                resolve, [(c.method, self._scope(c)) for c in cases]
            )
            for category, cases in (("static", static), ("param", dynamic))
        }


class _Endpoint:
    """A distinct ASGI app per route, so a match tells which route it was."""

    def __init__(self, index: int):
        self.index = index

    async def __call__(self, scope, receive, send):  # pragma: no cover - never served
        raise NotImplementedError


class _quiet_stderr:
    """Silences file descriptor 2 (native code writes there directly)."""

    def __enter__(self):
        sys.stderr.flush()
        self.saved = os.dup(2)
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, 2)
        os.close(devnull)

    def __exit__(self, *exc):
        os.dup2(self.saved, 2)
        os.close(self.saved)


def make_contenders() -> tuple[Tidewell, DictLimit, list[Contender], list[str]]:
    peers: list[Contender] = []
    missing = []
    for make in (
        Nanoroute,
        Matchit,
        lambda: HttpRouter(compiled_http_router(), "Cython, lru_cache hit", cached=True),
        lambda: HttpRouter(compiled_http_router(), "Cython, uncached", cached=False),
        lambda: HttpRouter(load_pure_python_http_router(), "Python, uncached", cached=False),
        Starlette,
    ):
        try:
            peers.append(make())
        except ImportError as exc:
            missing.append(str(exc))
    return Tidewell(), DictLimit(), peers, missing


def check(contenders, cases) -> tuple[dict[str, set[int]], list[str], list[str]]:
    """Registers every case in every router and checks every answer.

    Returns the cases each router fails (cannot express or answers wrongly), the report
    lines, and tidewell's own wrong answers (faults, not limits of a syntax).
    """
    failed: dict[str, set[int]] = {}
    lines: list[str] = []
    our_faults: list[str] = []
    by_index = {case.index: case for case in cases}
    for contender in contenders:
        refused = contender.register(cases)
        failed[contender.name] = set(refused)
        reasons: dict[str, list[Case]] = {}
        for index, reason in refused.items():
            reasons.setdefault(reason, []).append(by_index[index])
        for reason, which in reasons.items():
            examples = ", ".join(str(case) for case in which[:3])
            more = f" and {len(which) - 3} more" if len(which) > 3 else ""
            lines.append(
                f"!! {contender.name} cannot express {len(which)} route(s) ({reason}): "
                f"{examples}{more}"
            )
        resolvers = contender.resolvers()
        for case in cases:
            if case.index in refused:
                continue
            for form, resolve in resolvers:
                got = resolve(case)
                want = (case.index, case.params)
                if got == want:
                    continue
                failed[contender.name].add(case.index)
                line = (
                    f"{contender.name} answers {case.method} {case.path} ({form}) with "
                    f"{got!r}, expected {want!r} ({case.pattern})"
                )
                lines.append("!! WRONG: " + line)
                if isinstance(contender, Tidewell):
                    our_faults.append(line)
    return failed, lines, our_faults


Key = tuple[str, str, str]  # (contender name, "static" or "param", "str" or "bytes")


def key(contender: Contender, category: str, form: str = "str") -> Key:
    return contender.name, category, form


def measure(contenders) -> Timings:
    timed: dict[Key, Run] = {}
    per_loop: dict[Key, int] = {}
    for contender in contenders:
        for (category, form), run in contender.timed.items():
            if contender.counts[category]:
                which = key(contender, category, form)
                timed[which], per_loop[which] = run, contender.counts[category]
    samples = interleave(timed, per_loop, REPEATS, PASS_SECONDS, rotate=True)
    return Timings(samples)


def allocation_lines(tidewell: Tidewell, dynamic: list[Case]) -> list[str]:
    """Blocks one get_match keeps (its result) and bytes it allocates and frees."""
    picks: dict[int, Case] = {}
    for case in dynamic:
        picks.setdefault(len(case.names), case)
    get_match = tidewell.router.get_match
    lines = []
    for count in sorted(picks)[:3]:
        case = picks[count]
        parts = []
        for path in (case.path, case.path.encode()):
            result = get_match(case.method, path)
            kept = _blocks_kept(get_match, case.method, path)
            held = _blocks_kept(_copy_result, result, None)
            transient = _transient_bytes(get_match, case.method, path)
            verdict = "ok" if kept <= held + 0.05 and transient == 0 else "OVER"
            form = type(path).__name__
            parts.append(
                f"{form} {kept:.2f} blocks (result holds {held:.2f}), "
                f"{transient} B transient: {verdict}"
            )
        lines.append(f"  {case.method} {case.braces} ({count} values): " + "; ".join(parts))
    return lines


def _copy_result(result, _unused):
    # The same shape built afresh: tuple, dict with its keys table, new value strings.
    route, params = result
    return route, {name: (value + "\0")[:-1] for name, value in params.items()}


def _blocks_kept(f, a, b) -> float:
    kept = [None] * ALLOC_RESULTS
    f(a, b)
    gc.collect()
    gc.disable()
    try:
        before = sys.getallocatedblocks()
        for i in range(ALLOC_RESULTS):
            kept[i] = f(a, b)
        after = sys.getallocatedblocks()
    finally:
        gc.enable()
    return (after - before) / ALLOC_RESULTS


def _transient_bytes(f, a, b) -> int:
    """Largest peak of traced memory above what the finished call keeps."""
    worst = 0
    tracemalloc.start()
    try:
        traced, reset_peak = tracemalloc.get_traced_memory, tracemalloc.reset_peak
        for _ in range(200):
            reset_peak()
            result = f(a, b)
            current, peak = traced()
            worst = max(worst, peak - current)
            del result
    finally:
        tracemalloc.stop()
    return worst


def times(r: float | None) -> str:
    if r is None:
        return ""
    return f"{r:.2f}x" if r >= 0.1 else f"{r:.2g}x"


def ns(value: float | None) -> str:
    return "" if value is None else f"{value:,.1f}"


def split(cases: list[Case], excluded: set[int]) -> tuple[list[Case], list[Case]]:
    kept = [c for c in cases if c.index not in excluded]
    return [c for c in kept if c.static], [c for c in kept if not c.static]


def main() -> int:
    cases = load_cases()
    try:
        tidewell, limit, peers, missing = make_contenders()
    except ImportError as exc:
        print(f"bench_routing: {exc} (build the modules first: make build)", file=sys.stderr)
        return 1
    reference = TupleKeyDict()
    failed, check_lines, our_faults = check([tidewell, limit, reference, *peers], cases)
    excluded = set().union(*failed.values())
    static, dynamic = split(cases, excluded)
    for contender in [tidewell, limit, reference, *peers]:
        contender.prepare(static, dynamic)
    # The same router over every route it expresses, including those a peer cannot.
    everything = TidewellAlias(tidewell, "tidewell RadixRouter, all it expresses")
    everything.prepare(*split(cases, failed[tidewell.name]))
    timings = measure([tidewell, limit, reference, *peers, everything])

    print(
        f"routing: {len(cases)} GitHub API routes ({sum(c.static for c in cases)} static); "
        f"timed the {len(static)} static and {len(dynamic)} parametrised sample paths that "
        f"every router answers right; ns/match, median of {REPEATS} interleaved passes; "
        "ours/it = tidewell (same path type) over that row, median of per-round ratios"
    )
    for line in check_lines:
        print(line)
    for line in missing:
        print(f"!! peer not measured: {line}")

    header = f"{'router':<46}{'static':>10}{'param':>10}{'ours/it static':>16}{'ours/it param':>15}"
    print(header)
    print("-" * len(header))
    rows = [
        (f"{tidewell.name}, str path", tidewell, "str", None),
        (f"{tidewell.name}, bytes path", tidewell, "bytes", None),
        ("dict.get (limit), str keys", limit, "str", "str"),
        ("dict.get (limit), bytes keys", limit, "bytes", "bytes"),
        (reference.name, reference, "str", "str"),
        *((p.name, p, "str", "str") for p in peers),
    ]
    for label, contender, form, ours_form in rows:
        cells = []
        for category in ("static", "param"):
            theirs = key(contender, category, form)
            mine = key(tidewell, category, ours_form) if ours_form else None
            cells.append((timings.ns(theirs), timings.ratio(mine, theirs) if mine else None))
        (s_ns, s_ratio), (p_ns, p_ratio) = cells
        print(f"{label:<46}{ns(s_ns):>10}{ns(p_ns):>10}{times(s_ratio):>16}{times(p_ratio):>15}")
    print(
        f"tidewell over all {everything.counts['static']} static and "
        f"{everything.counts['param']} parametrised routes it expresses, ns/match static / "
        f"param: str {ns(timings.ns(key(everything, 'static')))} / "
        f"{ns(timings.ns(key(everything, 'param')))}, bytes "
        f"{ns(timings.ns(key(everything, 'static', 'bytes')))} / "
        f"{ns(timings.ns(key(everything, 'param', 'bytes')))}"
    )

    print("targets:")
    for form in ("str", "bytes"):
        r = timings.ratio(key(tidewell, "static", form), key(limit, "static", form))
        verdict = "met" if r <= STATIC_LIMIT else "MISSED"
        print(f"  static, {form} path: ours/limit {r:.2f}x (<= {STATIC_LIMIT}x): {verdict}")
    pure = [p for p in peers if p.pure_python]
    if pure:
        fastest = min(pure, key=lambda p: timings.ns(key(p, "param")))
        lead = 1 / max(
            timings.ratio(key(tidewell, "param", form), key(fastest, "param"))
            for form in ("str", "bytes")
        )
        verdict = "met" if lead >= PURE_PYTHON_LEAD else "MISSED"
        print(
            f"  param: {lead:.0f}x faster than the fastest pure-Python peer, {fastest.name} "
            f"(>= {PURE_PYTHON_LEAD:g}x): {verdict}"
        )
    for peer in peers:
        if peer.native_rival:
            r_str, r_bytes = (
                timings.ratio(key(tidewell, "param", form), key(peer, "param"))
                for form in ("str", "bytes")
            )
            verdict = "met" if max(r_str, r_bytes) <= 1.0 else "MISSED"
            print(
                f"  param: ours/{peer.name.split()[0]} {r_str:.2f}x str, {r_bytes:.2f}x bytes "
                f"(<= 1.00x): {verdict}"
            )

    print(
        f"allocation per get_match: blocks kept per call ({ALLOC_RESULTS} results alive, "
        "sys.getallocatedblocks) against the blocks a copy of its result holds; transient = "
        "tracemalloc peak above what the call keeps"
    )
    for line in allocation_lines(tidewell, dynamic):
        print(line)

    if our_faults:
        print(f"!! tidewell answered {len(our_faults)} sample path(s) wrongly (listed above)")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
