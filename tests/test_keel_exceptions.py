"""The registry of exception handlers, the lookups, and the chain that answers failures."""

import logging

import pydantic
import pytest
from keel_helpers import make_app, make_request, run, text_of
from tidewell import keel
from tidewell.exceptions import (
    BadRequest,
    HTTPException,
    InternalServerError,
    InvalidExceptionHandler,
    NotFound,
    UnprocessableEntity,
)
from tidewell.keel import ExceptionHandlersDict, VuraVovlication
from tidewell.messages import Response

# --- registration --------------------------------------------------------------------------


async def three(app, request, exc):
    return Response(299)


async def var_args(*args):
    return Response(298)


async def two(app, request):
    return Response(200)


def plain(app, request, exc):
    return Response(200)


class CallableInstance:
    async def __call__(self, app, request, exc):
        return Response(200)


@pytest.mark.parametrize("handler", [three, var_args])
def test_registration_accepts(handler):
    registry = ExceptionHandlersDict()
    registry[KeyError] = handler
    registry[503] = handler
    assert registry == {KeyError: handler, 503: handler}


@pytest.mark.parametrize(
    "handler",
    [two, plain, lambda app, request, exc: None, CallableInstance(), None],
)
def test_registration_rejects(handler):
    registry = ExceptionHandlersDict({KeyError: three})
    with pytest.raises(InvalidExceptionHandler):
        registry[ValueError] = handler
    with pytest.raises(InvalidExceptionHandler):
        registry.update({ValueError: handler})
    with pytest.raises(InvalidExceptionHandler):
        ExceptionHandlersDict({ValueError: handler})
    assert registry == {KeyError: three}


def test_default_registrations():
    registry = make_app().exceptions_handlers
    assert list(registry.items()) == [
        (404, keel.handle_not_found),
        (400, keel.handle_bad_request),
        (422, keel.handle_unprocessable_entity),
        (UnprocessableEntity, keel.handle_unprocessable_entity),
        (pydantic.ValidationError, keel._default_pydantic_validation_error_handler),
    ]
    assert keel.ValidationError is pydantic.ValidationError
    assert 500 not in registry


# --- lookups -------------------------------------------------------------------------------


class Base(Exception):
    pass


class Special(Base):
    pass


class Other(Base):
    pass


async def base_handler(app, request, exc):
    return Response(501)


async def special_handler(app, request, exc):
    return Response(502)


def test_nearest_registered_class_wins():
    app = make_app()
    app.exceptions_handlers[Base] = base_handler
    app.exceptions_handlers[Special] = special_handler
    request = make_request()
    assert run(app.handle_exception(request, Special())).status == 502
    assert run(app.handle_exception(request, Other())).status == 501
    assert run(app.handle_exception(request, Base())).status == 501


def test_native_lookups():
    probe = pytest.importorskip("_keel_probe")
    app = make_app()
    app.exceptions_handlers[Base] = base_handler
    assert probe.get_exception_handler(app, Special()) is base_handler
    assert probe.get_exception_handler(app, Special(), None) is base_handler
    assert probe.get_exception_handler(app, Special(), Base) is None  # stops before Base
    assert probe.get_exception_handler(app, ValueError()) is None
    assert probe.is_handled_exception(app, Other()) is True
    assert probe.is_handled_exception(app, ValueError()) is False
    with pytest.raises(TypeError, match=r"^Expected Exception, got int$"):
        probe.get_exception_handler(app, 3)
    assert probe.get_http_exception_handler(app, NotFound()) is keel.handle_not_found


@pytest.mark.parametrize(
    ("exc", "expected"),
    [
        (NotFound(), "handle_not_found"),
        (HTTPException(404), "handle_not_found"),
        (BadRequest("x"), "handle_bad_request"),
        (UnprocessableEntity(), "handle_unprocessable_entity"),
        (HTTPException(418), "common_http_exception_handler"),
        (InternalServerError(ValueError()), "common_http_exception_handler"),
    ],
)
def test_http_handler_by_class_then_status_then_common(exc, expected):
    app = make_app()
    app.exceptions_handlers[HTTPException] = three  # never used for HTTP exceptions
    assert app.get_http_exception_handler(exc) is getattr(keel, expected)


def test_http_class_registration_beats_status():
    app = make_app()
    app.exceptions_handlers[NotFound] = special_handler
    assert app.get_http_exception_handler(NotFound()) is special_handler
    assert app.get_http_exception_handler(HTTPException(404)) is keel.handle_not_found
    with pytest.raises(
        TypeError,
        match=r"^Argument 'http_exception' has incorrect type \(expected HTTPException, "
        r"got ValueError\)$",
    ):
        app.get_http_exception_handler(ValueError())


def test_lookups_read_module_globals_at_call_time(monkeypatch):
    app = make_app()
    monkeypatch.setattr(keel, "common_http_exception_handler", special_handler)
    assert app.get_http_exception_handler(HTTPException(418)) is special_handler
    monkeypatch.setattr(keel, "get_class_instance_hierarchy", lambda exc: iter([Base]))
    app.exceptions_handlers[Base] = base_handler
    assert run(app.handle_exception(make_request(), ValueError())).status == 501

    def broken(exc):
        raise LookupError("hierarchy")

    monkeypatch.setattr(keel, "get_class_instance_hierarchy", broken)
    with pytest.raises(LookupError, match="hierarchy"):
        run(app.handle_exception(make_request(), ValueError()))


def test_registry_of_another_mapping_type_is_asked_through_its_protocol():
    class Registry(dict):
        def __contains__(self, key):
            return key is Base or super().__contains__(key)

        def __getitem__(self, key):
            return base_handler if key is Base else super().__getitem__(key)

    app = make_app()
    app.exceptions_handlers = Registry({418: special_handler})
    assert run(app.handle_exception(make_request(), Special())).status == 501
    assert app.get_http_exception_handler(HTTPException(418)) is special_handler
    assert app.get_http_exception_handler(HTTPException(419)) is keel.common_http_exception_handler


def test_redefined_http_lookup_is_used_natively():
    probe = pytest.importorskip("_keel_probe")

    class App(VuraVovlication):
        def get_http_exception_handler(self, http_exception):
            return special_handler

    app = make_app(cls=App)
    assert probe.get_http_exception_handler(app, NotFound()) is special_handler
    assert run(app.handle_http_exception(make_request(), NotFound())).status == 502


# --- the chain and its logs ------------------------------------------------------------------


def records(caplog):
    return [(r.levelno, r.getMessage(), r.exc_info is not None) for r in caplog.records]


def test_registered_class_answers_and_logs_a_handled_error(caplog):
    class MissingKey(KeyError):
        pass

    async def handler(request):
        raise MissingKey("k")

    app = make_app(handler)
    app.exceptions_handlers[KeyError] = special_handler
    assert run(app.handle(make_request())).status == 502
    assert records(caplog) == [(logging.INFO, "Handled error: \"GET /items/7?x=1\". 'k'", False)]


def test_unregistered_exception_is_logged_with_traceback_and_answered_500(caplog):
    def handler(request):
        raise ValueError("bad value")

    app = make_app(handler)
    response = run(app.handle(make_request()))
    assert (response.status, text_of(response)) == (500, "Internal Server Error")
    [record] = caplog.records
    assert (record.name, record.levelno) == ("tidewell.server", logging.ERROR)
    assert record.getMessage() == 'Unhandled exception - "GET /items/7?x=1"'
    assert isinstance(record.exc_info[1], ValueError)
    assert "bad value" in caplog.text  # the traceback


@pytest.mark.parametrize(
    ("exc", "status", "message"),
    [
        (NotFound(), 404, 'HTTP 404 - "GET /items/7?x=1". Not Found'),
        (HTTPException(418, "teapot"), 418, 'HTTP 418 - "GET /items/7?x=1". teapot'),
    ],
)
def test_http_exceptions_are_logged_as_handled(exc, status, message, caplog):
    def handler(request):
        raise exc

    response = run(make_app(handler).handle(make_request()))
    assert response.status == status
    assert records(caplog) == [(logging.INFO, message, False)]


def test_log_arguments_are_passed_separately(caplog):
    app = make_app()
    run(app.log_handled_exc(make_request(), KeyError("k")))
    [record] = caplog.records
    assert record.msg == 'Handled error: "%s %s". %s'
    assert record.args == ("GET", "/items/7?x=1", "'k'")


@pytest.mark.parametrize(
    ("path", "logged"),
    [(b"/caf\xe9", "/caf\ufffd"), ("/a\x01", "'/a\\x01'"), (b"/a\n", "b'/a\\n'")],
)
def test_logging_survives_any_path(path, logged, caplog):
    def handler(request):
        raise ValueError()

    request = make_request()
    request._path, request._raw_query, request._url = path, b"", None
    response = run(make_app(handler).handle(request))
    assert response.status == 500
    assert caplog.records[0].getMessage() == f'Unhandled exception - "GET {logged}"'


def test_failing_exception_handler_falls_back_to_500(caplog):
    async def failing(app, request, exc):
        raise RuntimeError("handler broke")

    def handler(request):
        raise KeyError("k")

    app = make_app(handler)
    app.exceptions_handlers[KeyError] = failing
    response = run(app.handle(make_request()))
    assert (response.status, text_of(response)) == (500, "Internal Server Error")
    record = caplog.records[-1]
    assert record.getMessage() == "Unhandled exception in exception_handler: failing"
    assert (record.levelno, type(record.exc_info[1])) == (logging.ERROR, RuntimeError)


def test_exception_handler_without_name_and_with_plain_result(caplog):
    class Anonymous:
        def __call__(self, app, request, exc):
            raise RuntimeError()

    app = make_app()
    request = make_request()
    run(app._apply_exception_handler(request, KeyError(), Anonymous()))
    assert caplog.records[-1].getMessage() == "Unhandled exception in exception_handler: anonymous"
    # a result that is not awaitable is returned as it is
    assert run(app._apply_exception_handler(request, KeyError(), lambda *a: "plain")) == "plain"


def test_registered_500_handler_and_its_failure(caplog):
    async def on_500(app, request, error):
        assert isinstance(error, InternalServerError)
        assert isinstance(error.source_error, ValueError)
        return Response(599)

    app = make_app()
    app.exceptions_handlers[500] = on_500
    assert run(app.handle_internal_server_error(make_request(), ValueError())).status == 599

    async def broken(app, request, error):
        raise RuntimeError("500 handler broke")

    app.exceptions_handlers[InternalServerError] = broken
    response = run(app.handle_internal_server_error(make_request(), ValueError()))
    assert (response.status, text_of(response)) == (500, "Internal Server Error")
    record = caplog.records[-1]
    assert record.getMessage() == (
        "An exception occurred while trying to apply the configured Internal Server Error handler!"
    )
    assert isinstance(record.exc_info[1], RuntimeError)


def test_500_handler_result_must_be_awaitable():
    app = make_app()
    app.exceptions_handlers = {500: lambda app, request, error: Response(200)}
    response = run(app.handle_internal_server_error(make_request(), ValueError()))
    assert (response.status, text_of(response)) == (500, "Internal Server Error")


class DetailsHandler:
    def __init__(self):
        self.calls = []

    def produce_response(self, request, exc):
        self.calls.append(exc)
        return Response(555)


def test_error_details_answer_every_500_path():
    first = ValueError("original")

    async def failing(app, request, exc):
        raise RuntimeError("handler broke")

    class App(VuraVovlication):  # the application layer provides the details handler
        pass

    app = make_app(show_error_details=True, cls=App)
    app.server_error_details_handler = details = DetailsHandler()
    request = make_request()
    assert run(app.handle_internal_server_error(request, first)).status == 555
    app.exceptions_handlers[ValueError] = failing
    assert run(app.handle_exception(request, first)).status == 555
    assert details.calls == [first, first]  # the request handler's error, not the handler's


def test_deleted_registry_answers_with_the_defaults():
    def handler(request):
        raise NotFound()

    app = make_app(handler)
    del app.exceptions_handlers
    response = run(app.handle(make_request()))
    assert (response.status, text_of(response)) == (404, "Not Found")
    app.router.match.route.handler = lambda request: 1 / 0
    assert run(app.handle(make_request())).status == 500


def test_pydantic_validation_error_end_to_end(caplog):
    class Item(pydantic.BaseModel):
        name: str
        price: float

    def handler(request):
        Item.model_validate({"name": "pen", "price": "cheap"})

    response = run(make_app(handler).handle(make_request()))
    assert response.status == 400
    assert response.content.type == b"application/json"
    assert response.content.body.decode().startswith('[\n    {\n        "type": "float_parsing"')
    assert caplog.records[-1].levelno == logging.INFO  # a handled error
