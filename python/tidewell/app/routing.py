"""Routes and the router: handlers registered by method and path pattern, matched over
tidewell.routing's radix tree."""

from __future__ import annotations

import re
from collections.abc import Callable, Iterable
from typing import Any

from tidewell.app.params import Handler, bind_handler
from tidewell.messages import Response
from tidewell.routing import RadixRouter, RouteMatch

__all__ = ["Handler", "Route", "Router", "parse_param_names", "parse_param_types"]

_TYPE_NAMES = frozenset(("int", "float", "uuid", "str", "string", "path"))


def _parse_param(segment: str) -> tuple[str, str]:
    # (name, type) of a parameter segment, as the radix tree parses it: {id}, {id:int},
    # {int:id}, <id>, <id:int>, :id and :id:int; the type is "" when none is given.
    if (segment[0] == "{" and segment[-1] == "}") or (segment[0] == "<" and segment[-1] == ">"):
        inner = segment[1:-1]
    else:
        inner = segment[1:]
    if ":" in inner:
        first, second = inner.split(":", 1)
        return (second, first) if first in _TYPE_NAMES else (first, second)
    return inner, ""


def parse_param_types(pattern: str) -> dict[str, str]:
    """The pattern's parameters in order, each name with its type ("" when untyped); a
    wildcard is "tail", of type "path"."""
    types = {}
    for segment in pattern.split("/"):
        if not segment:
            continue
        if segment[0] == "*":
            types["tail"] = "path"
            break
        if segment[0] in "{<:":
            name, type_name = _parse_param(segment)
            types[name] = type_name
            if type_name == "path":
                break  # it takes the rest of the path, as a wildcard does
    return types


def parse_param_names(pattern: str) -> list[str]:
    """The names of a pattern's parameters in order; a wildcard reports "tail"."""
    return list(parse_param_types(pattern))


def _is_float(value: str) -> bool:
    whole, dot, fraction = value.partition(".")
    return whole.isdecimal() and (not dot or fraction.isdecimal())


# What a typed parameter's value must be for its route, the tree's validators over the
# decoded value (\d is a decimal digit in any script, as str.isdecimal and int() take it).
_CHECKS: dict[str, Callable[[str], Any]] = {
    "int": str.isdecimal,
    "float": _is_float,
    "uuid": re.compile(r"[0-9a-fA-F]{8}(?:-[0-9a-fA-F]{4}){3}-[0-9a-fA-F]{12}").fullmatch,
}


def _acceptor(types: dict[str, str]) -> Callable[[dict[str, str]], bool] | None:
    # One call that tells whether a route takes the tree's values, None for a route
    # without typed parameters (most), so that those pay only the test for None.
    checks = [(name, _CHECKS[t]) for name, t in types.items() if t in _CHECKS]
    if not checks:
        return None
    if len(checks) == 1:
        ((name, check),) = checks
        return lambda values: check(values[name])
    return lambda values: all(check(values[name]) for name, check in checks)


def _for_method(method: str) -> Callable[[Any, str], Callable[[Handler], Handler]]:
    def register(self: Any, pattern: str) -> Callable[[Handler], Handler]:
        return self.route(pattern, (method,))

    register.__name__ = register.__qualname__ = method.lower()
    register.__doc__ = f"Decorator: registers the handler for {method} requests to `pattern`."
    return register


class _MethodDecorators:
    """`get`, `post`, ... as shortcuts for `route(pattern, (method,))`."""

    get = _for_method("GET")
    post = _for_method("POST")
    put = _for_method("PUT")
    patch = _for_method("PATCH")
    delete = _for_method("DELETE")
    head = _for_method("HEAD")
    options = _for_method("OPTIONS")


class Route:
    """A handler registered for a method and a path pattern. `handler` is what a request
    calls with itself: the registered function when it takes only the request, else an
    adapter that also passes it the path values its parameters name (its `__wrapped__`
    is the function)."""

    __slots__ = ("accepts", "handler", "method", "param_names", "pattern")

    def __init__(self, method: str, pattern: str, handler: Handler) -> None:
        if not callable(handler):
            raise TypeError(f"The handler of {method} {pattern} must be callable")
        types = parse_param_types(pattern)
        self.method = method.upper()
        self.pattern = pattern
        self.handler = bind_handler(handler, pattern, types)
        self.param_names = list(types)
        # The route's own types, checked after the tree's match: a parameter node shared
        # by routes of different types validates none of them.
        self.accepts = _acceptor(types)

    def __repr__(self) -> str:
        return f"<Route {self.method} {self.pattern}>"


def _answer_methods(method: str, path: Any, allowed: set[str]) -> RouteMatch:
    # A route made for this request only: OPTIONS is answered 204, any other method 405,
    # both with the methods the path has routes for.
    if "GET" in allowed:
        allowed.add("HEAD")  # answered by the GET route
    headers = [(b"allow", ", ".join(sorted(allowed)).encode())]
    status = 204 if method == "OPTIONS" else 405
    route = Route.__new__(Route)
    route.method, route.pattern, route.param_names, route.accepts = method, path, [], None
    route.handler = lambda request: Response(status, headers)
    return RouteMatch(route)


class Router(_MethodDecorators):
    """Routes by method and path over a `RadixRouter`; `get_match(request)` is what the
    application asks for each request. A path that has routes of other methods only gets
    a match that answers 405 (204 to OPTIONS) with an Allow header."""

    def __init__(self) -> None:
        self._radix = RadixRouter()
        self._static = self._radix.get_static_match
        self._methods: dict[str, None] = {}
        self.routes: list[Route] = []

    def add(self, method: str, pattern: str, handler: Handler) -> Route:
        if not isinstance(method, str) or not method:
            raise TypeError(f"The method must be a non-empty str, got {method!r}")
        if not isinstance(pattern, str):
            raise TypeError(f"The pattern must be a str, got {type(pattern).__name__}")
        route = Route(method, pattern, handler)
        self._radix.add_route(route.method, pattern, route, route.param_names)
        self._methods[route.method] = None
        self.routes.append(route)
        return route

    def route(
        self, pattern: str, methods: Iterable[str] = ("GET",)
    ) -> Callable[[Handler], Handler]:
        methods = [methods] if isinstance(methods, str) else list(methods)

        def register(handler: Handler) -> Handler:
            for method in methods:
                self.add(method, pattern, handler)
            return handler

        return register

    def get_match(self, request: Any) -> RouteMatch | None:
        method = request.method
        path = request._path
        match = self._static(method, path)
        if match is not None:
            return match
        # _match_dynamic inline: a call less on every request with path parameters.
        found = self._radix.get_match(method, path)
        if found is not None:
            route = found[0]
            accepts = route.accepts
            if accepts is None or accepts(found[1]):
                # The tree has percent-decoded the values already; RouteMatch(route,
                # values) would decode them a second time (a%2541 would become aA).
                match = RouteMatch(route)
                match._values = found[1]
                return match
        return self._match_otherwise(method, path)

    def _match_dynamic(self, method: Any, path: Any) -> RouteMatch | None:
        found = self._radix.get_match(method, path)
        if found is None or not (found[0].accepts is None or found[0].accepts(found[1])):
            return None
        match = RouteMatch(found[0])
        match._values = found[1]
        return match

    def _match_otherwise(self, method: Any, path: Any) -> RouteMatch | None:
        # Only requests that no route of their method matched come here, so matching ones
        # pay nothing for it.
        if method == "HEAD":
            # A HEAD request is answered by the GET route when it has none of its own
            # (the server sends the headers without the body).
            match = self._static("GET", path) or self._match_dynamic("GET", path)
            if match is not None:
                return match
        allowed = {
            other
            for other in self._methods
            if other != method
            and (self._static(other, path) or self._match_dynamic(other, path)) is not None
        }
        return _answer_methods(method, path, allowed) if allowed else None
