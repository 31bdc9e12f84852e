"""Routes and the router: handlers registered by method and path pattern, matched over
tidewell.routing's radix tree."""

from __future__ import annotations

from collections.abc import Callable, Iterable
from typing import Any

from tidewell.routing import RadixRouter, RouteMatch

__all__ = ["Handler", "Route", "Router", "parse_param_names"]

Handler = Callable[..., Any]

_TYPE_NAMES = frozenset(("int", "float", "uuid", "str", "string", "path"))


def _param_name(segment: str) -> str:
    # The name of a parameter segment, as the radix tree parses it: {id}, {id:int},
    # {int:id}, <id>, <id:int>, :id and :id:int.
    if (segment[0] == "{" and segment[-1] == "}") or (segment[0] == "<" and segment[-1] == ">"):
        inner = segment[1:-1]
    else:
        inner = segment[1:]
    if ":" in inner:
        first, second = inner.split(":", 1)
        return second if first in _TYPE_NAMES else first
    return inner


def parse_param_names(pattern: str) -> list[str]:
    """The names of a pattern's parameters in order; a wildcard reports "tail"."""
    names = []
    for segment in pattern.split("/"):
        if not segment:
            continue
        if segment[0] == "*":
            names.append("tail")
            break
        if segment[0] in "{<:":
            names.append(_param_name(segment))
    return names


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
    """A handler registered for a method and a path pattern."""

    __slots__ = ("handler", "method", "param_names", "pattern")

    def __init__(self, method: str, pattern: str, handler: Handler) -> None:
        if not callable(handler):
            raise TypeError(f"The handler of {method} {pattern} must be callable")
        self.method = method.upper()
        self.pattern = pattern
        self.handler = handler
        self.param_names = parse_param_names(pattern)

    def __repr__(self) -> str:
        return f"<Route {self.method} {self.pattern}>"


class Router(_MethodDecorators):
    """Routes by method and path over a `RadixRouter`; `get_match(request)` is what the
    application asks for each request."""

    def __init__(self) -> None:
        self._radix = RadixRouter()
        self._static = self._radix.get_static_match
        self.routes: list[Route] = []

    def add(self, method: str, pattern: str, handler: Handler) -> Route:
        if not isinstance(method, str) or not method:
            raise TypeError(f"The method must be a non-empty str, got {method!r}")
        if not isinstance(pattern, str):
            raise TypeError(f"The pattern must be a str, got {type(pattern).__name__}")
        route = Route(method, pattern, handler)
        self._radix.add_route(route.method, pattern, route, route.param_names)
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
        return self._match_dynamic(method, path)

    def _match_dynamic(self, method: Any, path: Any) -> RouteMatch | None:
        found = self._radix.get_match(method, path)
        if found is not None:
            # The tree has percent-decoded the values already; RouteMatch(route, values)
            # would decode them a second time (a%2541 would become aA, %252e%252e "..").
            match = RouteMatch(found[0])
            match._values = found[1]
            return match
        # A HEAD request is answered by the GET route when it has none of its own (the
        # server sends the headers without the body).
        if method == "HEAD":
            return self._static("GET", path) or self._match_dynamic("GET", path)
        return None
