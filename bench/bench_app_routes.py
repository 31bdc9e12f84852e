"""What routing by method, each route's own parameter types and handler parameters by name
cost a request that matches, beside the plain call.

Every row is one request `dispatch_rsgi_http(app, scope, protocol)` with bench_rsgi's fake
protocol and scope (GET, no body), in a plain loop; every handler answers
`Response(200, content=TextContent("hello"))`.

Rows:
- before: GET /users/42 on `GET /users/{id:int}`, a handler of the request alone, through
  a copy of the router as it was before these features (no type check of the route's own,
  no 405 answer): the reference.
- plain: the same route and handler through today's router, which checks the route's own
  types after the tree's match (the value is an int).
- own conversion: the same, the handler reading `int(request.route_values["id"])` itself:
  what a user of the plain call pays to get the int.
- by name: the handler declared as `def user(request, id: int)`, called through the
  adapter the route builds at registration (it reads the value and converts it).
- static: GET / on a static route, for scale.

Figures are medians over interleaved rounds in ns per request; each difference is the
median of the per-round differences to its reference, so load that changes between
rounds cancels out.
"""

from __future__ import annotations

import statistics
import sys
from collections.abc import Callable
from typing import Any

from bench_rsgi import Protocol, Scope
from interleaved import Timings, interleave
from tidewell.app import Application, Router
from tidewell.contents import TextContent
from tidewell.messages import Response
from tidewell.routing import RouteMatch
from tidewell.scribe import dispatch_rsgi_http

ROUNDS = 31
PASS_SECONDS = 0.02
BATCH = 200
ADAPTER_BUDGET_NS = 150  # by name over the plain call


class RouterBefore(Router):
    """The router's matching as it was before: the tree's answer taken as it is, HEAD
    answered by GET, nothing for other methods."""

    def get_match(self, request: Any) -> RouteMatch | None:
        method = request.method
        path = request._path
        match = self._static(method, path)
        if match is not None:
            return match
        return self._match_dynamic(method, path)

    def _match_dynamic(self, method: Any, path: Any) -> RouteMatch | None:
        found = self._radix.get_match(method, path)
        if found is not None:
            match = RouteMatch(found[0])
            match._values = found[1]
            return match
        if method == "HEAD":
            return self._static("GET", path) or self._match_dynamic("GET", path)
        return None


def hello(request):
    return Response(200, content=TextContent("hello"))


def own_conversion(request):
    int(request.route_values["id"])
    return Response(200, content=TextContent("hello"))


def by_name(request, id: int):
    return Response(200, content=TextContent("hello"))


def app_with(handler: Callable[..., Any], router: Router | None = None) -> Application:
    app = Application(router)
    app.get("/")(hello)
    app.get("/users/{id:int}")(handler)
    return app


ROWS: dict[str, tuple[Application, str]] = {
    "before: {id:int}, plain call": (app_with(hello, RouterBefore()), "/users/42"),
    "plain: {id:int}, type check": (app_with(hello), "/users/42"),
    "own conversion: int(...)": (app_with(own_conversion), "/users/42"),
    "by name: id: int (adapter)": (app_with(by_name), "/users/42"),
    "static: GET /": (app_with(hello), "/"),
}


def runner(app: Application, path: str) -> Callable[[int], None]:
    scope, protocol = Scope(path), Protocol()

    def run(loops: int) -> None:
        for _ in range(loops * BATCH):
            dispatch_rsgi_http(app, scope, protocol)

    return run


def check_answers() -> None:
    for name, (app, path) in ROWS.items():
        protocol = Protocol()
        dispatch_rsgi_http(app, Scope(path), protocol)
        assert protocol.last[::2] == (200, b"hello"), (name, protocol.last)
    route = ROWS["by name: id: int (adapter)"][0].router.routes[1]
    assert route.handler is not by_name and route.handler.__wrapped__ is by_name


def difference(timings: Timings, row: str, reference: str) -> float:
    a, b = timings.samples[row], timings.samples[reference]
    return statistics.median(x - y for x, y in zip(a, b, strict=True))


def main() -> int:
    check_answers()
    timed = {name: runner(app, path) for name, (app, path) in ROWS.items()}
    timings = Timings(interleave(timed, BATCH, ROUNDS, PASS_SECONDS, rotate=True))
    before, plain, own, adapter, static = ROWS
    print(f"Python {sys.version.split()[0]}; ns per request, median of {ROUNDS} rounds;")
    print("x = the row's time over the first row's")
    print(f"\n  {'row':<30} {'ns/req':>9} {'x':>7}")
    for name in ROWS:
        print(f"  {name:<30} {timings.ns(name):9.1f} {timings.ratio(name, before):7.2f}")
    check = difference(timings, plain, before)
    adapter_cost = difference(timings, adapter, plain)
    verdict = "met" if adapter_cost <= ADAPTER_BUDGET_NS else "MISSED"
    print(f"\nthe route's own int check (plain - before):     {check:+7.1f} ns")
    print(f"by name over the plain call (by name - plain):  {adapter_cost:+7.1f} ns "
          f"(budget {ADAPTER_BUDGET_NS} ns: {verdict})")  # fmt: skip
    print(f"  of which the adapter (by name - own conversion): "
          f"{difference(timings, adapter, own):+7.1f} ns")  # fmt: skip
    print(f"all of it over the plain call before (by name - before): "
          f"{difference(timings, adapter, before):+7.1f} ns")  # fmt: skip
    print(f"the static GET beside them: {timings.ns(static):.1f} ns")
    return 0


if __name__ == "__main__":
    sys.exit(main())
