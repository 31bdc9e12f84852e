"""VuraVovlication: construction, fields and request dispatch (`handle`, `_handle_coro`)."""

import asyncio
import inspect
import logging

import pytest
from keel_helpers import OneRouteRouter, make_app, make_request, run, text_of
from tidewell import keel
from tidewell.keel import ExceptionHandlersDict, VuraVovlication
from tidewell.messages import Response
from tidewell.routing import RouteMatch

# --- construction and fields ---------------------------------------------------------------


def test_constructor_steps_and_fields():
    router = OneRouteRouter(None)
    app = VuraVovlication(1, router)
    assert app.router is router
    assert app.show_error_details is True
    assert type(app.exceptions_handlers) is ExceptionHandlersDict
    assert app.logger is logging.getLogger("tidewell.server")
    assert VuraVovlication(show_error_details=[], router=None).show_error_details is False


def test_new_instance_before_init_is_empty():
    app = VuraVovlication.__new__(VuraVovlication)
    assert (app.router, app.logger, app.exceptions_handlers) == (None, None, None)
    assert app.show_error_details is False


@pytest.mark.parametrize(
    ("args", "kwargs", "message"),
    [
        ((), {}, r"missing 2 required positional arguments: 'show_error_details' and 'router'"),
        ((True,), {}, r"missing 1 required positional argument: 'router'"),
        ((True, None, 3), {}, r"takes 2 positional arguments but 3 were given"),
        ((True,), {"routes": None}, r"unexpected keyword argument 'routes'"),
    ],
)
def test_constructor_argument_count(args, kwargs, message):
    with pytest.raises(TypeError, match=message):
        VuraVovlication(*args, **kwargs)


def test_constructor_uses_redefinitions_and_module_globals(monkeypatch):
    order = []

    class App(VuraVovlication):
        def init_exceptions_handlers(self):
            order.append(("registry", self.router, self.show_error_details))
            return "registry"

    sentinel_logger = logging.getLogger("tidewell.test.other")
    monkeypatch.setattr(keel, "get_logger", lambda: order.append("logger") or sentinel_logger)
    app = App(True, "router")
    # the registry is built after the router is stored and before the switch is
    assert order == [("registry", "router", False), "logger"]
    assert app.exceptions_handlers == "registry"
    assert app.logger is sentinel_logger


def test_constructor_propagates_errors(monkeypatch):
    def broken():
        raise LookupError("no logger")

    monkeypatch.setattr(keel, "get_logger", broken)
    with pytest.raises(LookupError, match="no logger"):
        VuraVovlication(False, None)


def test_property_rules():
    app = make_app()
    app.show_error_details = "yes"
    assert app.show_error_details is True
    app.show_error_details = 0
    assert app.show_error_details is False
    with pytest.raises(NotImplementedError, match=r"^__del__$"):
        del app.show_error_details
    for name in ("router", "logger"):
        with pytest.raises(AttributeError):
            setattr(app, name, None)
    registry = ExceptionHandlersDict()
    app.exceptions_handlers = registry
    assert app.exceptions_handlers is registry
    del app.exceptions_handlers
    assert app.exceptions_handlers is None


# --- the synchronous path ------------------------------------------------------------------


def test_sync_handler_response_is_returned_itself():
    response = Response(200)
    seen = []

    def handler(request):
        seen.append(request.route_values)
        return response

    app = make_app(handler, values={"id": "7"})
    request = make_request()
    assert app.handle(request) is response
    assert seen == [{"id": "7"}]  # stored before the handler ran
    assert app.router.requests == [request]


def test_response_subclass_is_returned_itself():
    class Mine(Response):
        pass

    response = Mine(201)
    assert make_app(lambda r: response).handle(make_request()) is response


@pytest.mark.parametrize("match", [None, False, 0])
def test_no_route_is_404_without_handlers(match):
    app = make_app(None)
    app.router.match = match
    app.exceptions_handlers = None  # no handler may be consulted
    response = app.handle(make_request())
    assert type(response) is Response
    assert (response.status, response.content) == (404, None)


def test_none_result_is_204():
    response = make_app(lambda r: None).handle(make_request())
    assert (type(response), response.status, response.content) == (Response, 204, None)


@pytest.mark.parametrize("value", [{"a": 1}, "text", 42])
def test_other_sync_results_are_returned_unchanged(value):
    assert make_app(lambda r: value).handle(make_request()) is value


def test_request_may_be_none_or_must_be_a_request():
    response = Response(200)
    assert make_app(None).handle(None).status == 404
    with pytest.raises(AttributeError, match="route_values"):
        make_app(lambda r: response).handle(None)
    with pytest.raises(
        TypeError,
        match=r"^Argument 'request' has incorrect type "
        r"\(expected tidewell\.messages\.Request, got str\)$",
    ):
        make_app(lambda r: response).handle("GET /")


def test_router_errors_propagate():
    class Broken:
        def get_match(self, request):
            raise KeyError("router")

    with pytest.raises(KeyError, match="router"):
        VuraVovlication(False, Broken()).handle(make_request())
    with pytest.raises(AttributeError, match="get_match"):
        VuraVovlication(False, object()).handle(make_request())


def test_handler_may_be_a_method_of_the_route():
    class Route:
        values = property(lambda self: {"k": "v"})

        def handler(self, request):
            return Response(202)

    class Router:
        def get_match(self, request):
            return Route()

    request = make_request()
    assert VuraVovlication(False, Router()).handle(request).status == 202
    assert request.route_values == {"k": "v"}


def test_route_attributes_follow_the_route_type():
    response = Response(200)
    app = make_app(lambda r: response, values={"id": "1"})
    plain_match = app.router.match

    class Overriding(RouteMatch):
        @property
        def values(self):
            return {"id": "from subclass"}

    sub_match = Overriding(plain_match.route, {"id": "2"})
    for match, expected in [(plain_match, {"id": "1"}), (sub_match, {"id": "from subclass"})] * 2:
        app.router.match = match
        request = make_request()
        assert app.handle(request) is response
        assert request.route_values == expected
    # a handler replaced on the route is seen on the next request
    other = Response(201)
    plain_match.route.handler = lambda r: other
    app.router.match = plain_match
    assert app.handle(make_request()) is other


# --- handler failures and awaitables ---------------------------------------------------------


def test_sync_exception_becomes_the_chain_coroutine(caplog):
    def handler(request):
        raise ValueError("boom")

    app = make_app(handler)
    result = app.handle(make_request())
    assert inspect.iscoroutine(result)
    response = run(result)
    assert (response.status, text_of(response)) == (500, "Internal Server Error")
    assert 'Unhandled exception - "GET /items/7?x=1"' in caplog.text


def test_missing_handler_attribute_is_guarded():
    class Router:
        def get_match(self, request):
            return object()  # no values either: that lookup is not guarded

    with pytest.raises(AttributeError, match="values"):
        VuraVovlication(False, Router()).handle(make_request())

    class NoHandler:
        values = None

    class Router2:
        def get_match(self, request):
            return NoHandler()

    assert run(VuraVovlication(False, Router2()).handle(make_request())).status == 500


@pytest.mark.parametrize("exc_type", [KeyboardInterrupt, SystemExit, asyncio.CancelledError])
def test_base_exceptions_propagate(exc_type):
    def handler(request):
        raise exc_type()

    async def async_handler(request):
        raise exc_type()

    with pytest.raises(exc_type):
        make_app(handler).handle(make_request())
    with pytest.raises(exc_type):
        run(make_app(async_handler).handle(make_request()))


class Awaitable:
    """An awaitable that is not a coroutine: it has only __await__."""

    def __init__(self, inner):
        self.inner = inner

    def __await__(self):
        return (yield from self.inner.__await__())


@pytest.mark.parametrize(
    "make_result",
    [
        pytest.param(lambda coro: coro, id="coroutine"),
        pytest.param(lambda coro: Awaitable(coro), id="__await__"),
        pytest.param(asyncio.ensure_future, id="task"),
    ],
)
def test_awaitable_results_are_wrapped(make_result):
    response = Response(200)

    async def inner():
        await asyncio.sleep(0)
        return response

    async def main():
        app = make_app(lambda request: make_result(inner()))
        result = app.handle(make_request())
        assert not isinstance(result, Response)
        assert inspect.isawaitable(result) and asyncio.iscoroutine(result)
        return await result

    assert asyncio.run(main()) is response


@pytest.mark.parametrize(
    ("value", "status"),
    [(None, 204), ({"a": 1}, 500), ("text", 500)],
)
def test_awaited_value_must_be_none_or_a_response(value, status, caplog):
    async def handler(request):
        return value

    response = run(make_app(handler).handle(make_request()))
    assert response.status == status
    if status == 500:
        record = next(r for r in caplog.records if r.levelno == logging.ERROR)
        assert isinstance(record.exc_info[1], TypeError)
        assert str(record.exc_info[1]) == (
            f"Cannot convert {type(value).__name__} to tidewell.messages.Response"
        )


def test_async_handler_exception_goes_through_the_registry():
    async def not_found(app, request, exc):
        return Response(410)

    async def handler(request):
        await asyncio.sleep(0)
        raise LookupError("gone")

    app = make_app(handler)
    app.exceptions_handlers[LookupError] = not_found
    assert run(app.handle(make_request())).status == 410


def test_chain_result_must_be_none_or_a_response():
    class App(VuraVovlication):
        async def handle_request_handler_exception(self, request, exc):
            return "not a response"

    async def handler(request):
        raise ValueError()

    with pytest.raises(TypeError, match=r"^Cannot convert str to tidewell\.messages\.Response$"):
        run(make_app(handler, cls=App).handle(make_request()))

    class NoneApp(VuraVovlication):
        async def handle_request_handler_exception(self, request, exc):
            return None

    assert run(make_app(handler, cls=NoneApp).handle(make_request())).status == 204


def test_chain_failure_propagates_with_the_handler_error_as_context():
    class App(VuraVovlication):
        async def handle_request_handler_exception(self, request, exc):
            raise RuntimeError("chain broke")

    async def handler(request):
        raise ValueError("first")

    with pytest.raises(RuntimeError, match="chain broke") as info:
        run(make_app(handler, cls=App).handle(make_request()))
    assert isinstance(info.value.__context__, ValueError)


def test_handle_coro_is_a_method_and_redefinitions_are_used():
    response = Response(200)

    async def inner():
        return response

    app = make_app()
    assert run(app._handle_coro(make_request(), inner())) is response
    assert run(app._handle_coro(request=None, coro=inner())) is response

    class App(VuraVovlication):
        def _handle_coro(self, request, coro):
            coro.close()
            return "redefined"

    async def handler(request):
        return response

    assert make_app(handler, cls=App).handle(make_request()) == "redefined"


def test_not_awaitable_given_to_handle_coro_is_a_handler_failure():
    response = run(make_app()._handle_coro(make_request(), 42))
    assert response.status == 500


def test_throw_and_close_at_the_handlers_await():
    async def handler(request):
        await asyncio.sleep(0)
        return Response(200)

    app = make_app(handler)
    aw = app.handle(make_request())
    assert aw.__qualname__ == "VuraVovlication._handle_coro"
    aw.send(None)
    with pytest.raises(StopIteration) as stop:
        aw.throw(ValueError("thrown"))  # at the await: answered through the registry
    assert stop.value.value.status == 500
    aw = app.handle(make_request())
    aw.send(None)
    assert aw.close() is None
    with pytest.raises(RuntimeError, match="cannot reuse already awaited coroutine"):
        aw.send(None)


def test_cancellation_reaches_the_handler_and_propagates():
    cancelled = []

    async def handler(request):
        try:
            await asyncio.sleep(10)
        except asyncio.CancelledError:
            cancelled.append(True)
            raise

    async def main():
        task = asyncio.ensure_future(make_app(handler).handle(make_request()))
        await asyncio.sleep(0)
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task

    asyncio.run(main())
    assert cancelled == [True]


# --- redefinitions -----------------------------------------------------------------------------


def test_redefined_handle_is_used_by_interpreter_and_native_callers():
    probe = pytest.importorskip("_keel_probe")

    class App(VuraVovlication):
        def handle(self, request):
            return ("redefined", super().handle(request))

    response = Response(200)
    app = make_app(lambda r: response, cls=App)
    assert app.handle(make_request()) == ("redefined", response)
    assert probe.handle(app, make_request()) == ("redefined", response)
    plain = make_app(lambda r: response)
    assert probe.handle(plain, make_request()) is response
