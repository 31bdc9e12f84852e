"""The default exception handlers, the validation-details format and the logger."""

import inspect
import json
import logging

import msgspec
import pydantic
import pytest
from keel_helpers import make_app, make_request, run, text_of
from tidewell import keel
from tidewell.exceptions import BadRequest, HTTPException, NotFound, UnprocessableEntity
from tidewell.keel import _format_validation_details as fmt


def answer(handler, exc):
    return run(handler(make_app(), make_request(), exc))


# --- the plain handlers ----------------------------------------------------------------------


@pytest.mark.parametrize(
    ("handler", "exc", "status", "text"),
    [
        (keel.handle_not_found, NotFound(), 404, "Resource not found"),
        (keel.handle_internal_server_error, ValueError(), 500, "Internal Server Error"),
        (keel.common_http_exception_handler, HTTPException(418), 418, "I'm a Teapot"),
        (keel.common_http_exception_handler, HTTPException(503, "x"), 503, "Service Unavailable"),
        (keel.handle_bad_request, BadRequest("no body"), 400, "Bad Request: no body"),
        (keel.handle_bad_request, HTTPException(409, "clash"), 400, "Bad Request: clash"),
    ],
)
def test_text_responses(handler, exc, status, text):
    response = answer(handler, exc)
    assert (response.status, text_of(response)) == (status, text)
    assert response.content.type == b"text/plain; charset=utf-8"


def test_handlers_are_coroutine_functions_with_their_docs():
    for name in (
        "handle_not_found",
        "handle_internal_server_error",
        "handle_bad_request",
        "handle_unprocessable_entity",
        "_default_pydantic_validation_error_handler",
        "common_http_exception_handler",
    ):
        assert inspect.iscoroutinefunction(getattr(keel, name)), name
    assert keel.handle_not_found.__doc__ == (
        "Default Not Found handler, returns a simple 404 response."
    )
    assert keel.handle_internal_server_error.__doc__ == (
        "Default Internal Server Error handler, returns a simple 500 response."
    )
    assert "422 Unprocessable Entity" in keel.handle_unprocessable_entity.__doc__
    assert keel.handle_not_found.__module__ == "tidewell.keel"


def test_unknown_status_raises_from_the_enumeration():
    with pytest.raises(ValueError, match="599 is not a valid HTTPStatus"):
        answer(keel.common_http_exception_handler, HTTPException(599))


@pytest.mark.parametrize(
    ("handler", "args", "message"),
    [
        (
            keel.handle_not_found,
            ("GET /", NotFound()),
            r"Argument 'request' has incorrect type \(expected tidewell\.messages\.Request, "
            r"got str\)",
        ),
        (
            keel.common_http_exception_handler,
            (None, NotFound()),
            r"Argument 'request' has incorrect type \(expected tidewell\.messages\.Request, "
            r"got NoneType\)",
        ),
        (
            keel.handle_bad_request,
            (make_request(), ValueError()),
            r"Argument 'http_exception' has incorrect type \(expected HTTPException, "
            r"got ValueError\)",
        ),
    ],
)
def test_argument_types(handler, args, message):
    with pytest.raises(TypeError, match=f"^{message}$"):
        run(handler(make_app(), *args))


# --- bad request with a context error --------------------------------------------------------


class Model(pydantic.BaseModel):
    name: str
    price: float


def test_bad_request_answers_with_the_context_json():
    try:
        try:
            Model.model_validate({"name": "pen"})
        except pydantic.ValidationError:
            raise BadRequest("invalid body") from None
    except BadRequest as caught:
        exc = caught
    assert isinstance(exc.__context__, pydantic.ValidationError)
    response = answer(keel.handle_bad_request, exc)
    assert response.status == 400
    assert response.content.type == b"application/json"
    assert response.content.body == exc.__context__.json().encode()


def test_bad_request_context_without_callable_json():
    class NoJson(Exception):
        json = "not callable"

    try:
        try:
            raise NoJson()
        except NoJson:
            raise HTTPException(409, "conflict") from None
    except HTTPException as caught:
        exc = caught
    assert text_of(answer(keel.handle_bad_request, exc)) == "Bad Request: conflict"


def test_pydantic_handler_answers_400_with_indented_json():
    with pytest.raises(pydantic.ValidationError) as info:
        Model.model_validate({"price": "x"})
    response = answer(keel._default_pydantic_validation_error_handler, info.value)
    assert response.status == 400
    assert response.content.type == b"application/json"
    assert response.content.body == info.value.json(indent=4).encode()


# --- unprocessable entity and the details format ------------------------------------------------


@pytest.mark.parametrize(
    ("exc", "detail"),
    [
        (
            UnprocessableEntity(),
            [{"loc": ["body"], "msg": "Unprocessable entity", "type": "validation_error"}],
        ),
        (
            UnprocessableEntity("price is required"),
            [{"loc": ["body"], "msg": "price is required", "type": "validation_error"}],
        ),
        (
            UnprocessableEntity("bad", details=("not", "a list")),
            [{"loc": ["body"], "msg": "bad", "type": "validation_error"}],
        ),
        (
            UnprocessableEntity(details=["a", 1]),
            [
                {"loc": ["body"], "msg": "a", "type": "validation_error"},
                {"loc": ["body"], "msg": "1", "type": "validation_error"},
            ],
        ),
    ],
)
def test_unprocessable_entity(exc, detail):
    response = answer(keel.handle_unprocessable_entity, exc)
    assert (response.status, response.content.type) == (422, b"application/json")
    assert json.loads(response.content.body) == {"detail": detail}


def test_unprocessable_entity_key_order_and_plain_exception():
    class Plain(HTTPException):
        def __init__(self):
            super().__init__(422)

    response = answer(keel.handle_unprocessable_entity, Plain())
    assert response.content.body == (
        b'{"detail":[{"loc":["body"],"msg":"Unprocessable entity","type":"validation_error"}]}'
    )


def test_unprocessable_entity_needs_bytes_from_the_encoder(monkeypatch):
    class Encoder:
        class json:
            @staticmethod
            def encode(value):
                return "text"

    monkeypatch.setattr(keel, "msgspec", Encoder)
    with pytest.raises(TypeError, match=r"^Expected bytes, got str$"):
        answer(keel.handle_unprocessable_entity, UnprocessableEntity())
    monkeypatch.setattr(keel, "msgspec", msgspec)


def entry(loc, msg):
    return {"loc": loc, "msg": msg, "type": "validation_error"}


SEP = " - at `"


@pytest.mark.parametrize(
    ("details", "expected"),
    [
        (
            "Expected `float`" + SEP + "$.items[0].price`",
            [entry(["body", "items", 0, "price"], "Expected `float`")],
        ),
        ("Object missing field" + SEP + "$`", [entry(["body"], "Object missing field")]),
        ("no separator here", [entry(["body"], "no separator here")]),
        ("a" + SEP + "b" + SEP + "$.x", [entry(["body", "x"], "a" + SEP + "b")]),
        ("m" + SEP + "..y``", [entry(["body", "y"], "m")]),
        ("m" + SEP + "$[12][a]", [entry(["body", 12, "a"], "m")]),
        (["x", "y"], [entry(["body"], "x"), entry(["body"], "y")]),
        ([], []),
        ([3, None], [entry(["body"], "3"), entry(["body"], "None")]),
        ({"a": 1}, [entry(["body"], "{'a': 1}")]),
    ],
)
def test_format_validation_details(details, expected):
    assert fmt(details) == {"detail": expected}


def test_format_validation_details_passes_formatted_shapes_through():
    formatted = {"detail": ["anything"]}
    assert fmt(formatted) is formatted
    one = {"loc": ["body", "x"], "msg": "m", "type": "t"}
    result = fmt(one)
    assert result == {"detail": [one]} and result["detail"][0] is one
    many = [one, "anything after"]
    assert fmt(many)["detail"] is many


@pytest.mark.parametrize(
    ("details", "default", "msg"),
    [
        (None, None, "Validation error"),
        ((1,), "given", "given"),
        (3.5, 42, "42"),
        (None, "", "Validation error"),
    ],
)
def test_format_validation_details_other_values(details, default, msg):
    assert fmt(details, default) == {"detail": [entry(["body"], msg)]}


def test_format_validation_details_str_subclass_and_bad_digits():
    class Text(str):
        pass

    result = fmt(Text("m" + SEP + "$.a"))
    assert result == {"detail": [entry(["body", "a"], "m")]}
    assert type(result["detail"][0]["msg"]) is str
    with pytest.raises(ValueError):
        fmt("m" + SEP + "$.a[\u00b2]")  # a superscript two is a digit int() refuses


# --- the logger --------------------------------------------------------------------------------


def test_get_logger():
    logger = keel.get_logger()
    logger.setLevel(logging.DEBUG)
    again = keel.get_logger()
    assert again is logger is logging.getLogger("tidewell.server")
    assert logger.level == logging.INFO
