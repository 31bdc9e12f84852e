"""What the keel tests share: a router that finds one route, requests, and awaiting."""

from __future__ import annotations

import asyncio
from collections.abc import Callable

from tidewell.keel import VuraVovlication
from tidewell.messages import Request
from tidewell.routing import RouteMatch


class Route:
    def __init__(self, handler: Callable, pattern: str = "/items/{id}") -> None:
        self.pattern = pattern
        self.handler = handler


class OneRouteRouter:
    """The framework's router layer reduced to one route: it matches every request."""

    def __init__(self, handler: Callable | None, values: dict | None = None) -> None:
        self.match = None if handler is None else RouteMatch(Route(handler), values)
        self.requests: list = []

    def get_match(self, request):
        self.requests.append(request)
        return self.match


def make_app(handler: Callable | None = None, *, values=None, show_error_details=False, cls=None):
    return (cls or VuraVovlication)(show_error_details, OneRouteRouter(handler, values))


def make_request(method: str = "GET", url: bytes = b"/items/7?x=1") -> Request:
    return Request(method, url, [(b"host", b"example.com")])


def run(awaitable):
    """Awaits `awaitable` in a new event loop and returns its result."""

    async def main():
        return await awaitable

    return asyncio.run(main())


def text_of(response) -> str:
    return response.content.body.decode()
