import pickle
from datetime import UTC, datetime, timedelta

import msgspec
import pytest
from tidewell.exceptions import (
    BadRequest,
    BadRequestFormat,
    ContentTooLarge,
    FailedRequestError,
    HTTPException,
    InternalServerError,
    InvalidArgument,
    InvalidExceptionHandler,
    InvalidOperation,
    MessageAborted,
    NotFound,
    UnprocessableEntity,
    UnsupportedMediaType,
)
from tidewell.sessions import Session
from tidewell.settings.encodings import encodings_settings
from tidewell.settings.json import json_settings
from tidewell.utils import get_class_instance_hierarchy
from tidewell.utils.time import utcnow
from wardkeep import Identity

CAUSE = ValueError("bad byte")


@pytest.mark.parametrize(
    ("exc", "cls", "status", "text", "attrs"),
    [
        (HTTPException(418, "teapot"), HTTPException, 418, "teapot", {}),
        (HTTPException(503), HTTPException, 503, "Service Unavailable", {}),
        (HTTPException(599), HTTPException, 599, "HTTP 599", {}),
        (BadRequest("Missing Host header"), BadRequest, 400, "Missing Host header", {}),
        (BadRequest(), BadRequest, 400, "Bad Request", {}),
        (
            BadRequestFormat("Cannot parse", CAUSE),
            BadRequest,
            400,
            "Cannot parse",
            {"inner_exception": CAUSE},
        ),
        (NotFound(), HTTPException, 404, "Not Found", {}),
        (
            ContentTooLarge(1024),
            HTTPException,
            413,
            "The request body is larger than 1024 bytes",
            {"limit": 1024},
        ),
        (UnsupportedMediaType(), HTTPException, 415, "Unsupported Media Type", {}),
        (
            UnprocessableEntity(),
            HTTPException,
            422,
            "Unprocessable Content",
            {"message": None, "details": None},
        ),
        (
            UnprocessableEntity("bad", [{"loc": []}]),
            HTTPException,
            422,
            "bad",
            {"message": "bad", "details": [{"loc": []}]},
        ),
        (
            InternalServerError(CAUSE),
            HTTPException,
            500,
            "Internal Server Error",
            {"source_error": CAUSE},
        ),
        (
            InternalServerError(),
            HTTPException,
            500,
            "Internal Server Error",
            {"source_error": None},
        ),
        (
            FailedRequestError(404, "gone"),
            HTTPException,
            404,
            "The response status code does not indicate success: 404",
            {"data": "gone"},
        ),
    ],
)
def test_http_exceptions(exc, cls, status, text, attrs):
    assert isinstance(exc, cls) and exc.status == status and str(exc) == text
    for name, value in attrs.items():
        assert getattr(exc, name) is value or getattr(exc, name) == value
    clone = pickle.loads(pickle.dumps(exc))
    assert type(clone) is type(exc) and clone.status == status and str(clone) == text


def test_framework_errors_are_plain_exceptions():
    for cls in (InvalidExceptionHandler, InvalidArgument, InvalidOperation, MessageAborted):
        assert issubclass(cls, Exception) and not issubclass(cls, HTTPException)
    assert str(InvalidExceptionHandler())  # raised without arguments, still says why
    assert str(MessageAborted())


def test_encodings_settings_refuse_undecodable_bodies_by_default():
    body = b"caf\xe9"
    try:
        body.decode("utf-8")
    except UnicodeDecodeError as error:
        caught = error
    with pytest.raises(BadRequest, match="does not decode with its declared charset utf-8") as info:
        encodings_settings.decode(body, caught)
    assert info.value.__cause__ is caught
    encodings_settings.use(lambda b, e: b.decode("latin-1"))
    try:
        assert encodings_settings.decode(body, caught) == "café"
    finally:
        encodings_settings.reset()
    with pytest.raises(TypeError, match="expected a callable"):
        encodings_settings.use("latin-1")


def test_json_settings():
    assert json_settings.loads is msgspec.json.decode and json_settings.dumps is msgspec.json.encode
    assert not json_settings.has_custom_loads and not json_settings.has_custom_dumps
    loads, dumps = (lambda text: "loaded"), (lambda obj: "dumped")
    try:
        json_settings.use(loads=loads)
        assert json_settings.loads is loads and json_settings.has_custom_loads
        assert json_settings.dumps is msgspec.json.encode and not json_settings.has_custom_dumps
        json_settings.dumps = dumps  # assignment goes through use()
        assert json_settings.has_custom_dumps
        with pytest.raises(TypeError, match="must be callable"):
            json_settings.use(dumps=5)
        with pytest.raises(AttributeError, match=r"use json_settings\.use"):
            json_settings.has_custom_loads = False
    finally:
        json_settings.reset()
    assert json_settings.loads is msgspec.json.decode and not json_settings.has_custom_loads


def test_utils():
    assert get_class_instance_hierarchy(BadRequestFormat("x")) == (
        BadRequestFormat,
        BadRequest,
        HTTPException,
        Exception,
        BaseException,
        object,
    )
    now = utcnow()
    assert now.tzinfo is not None and now.utcoffset() == timedelta(0)
    assert abs(datetime.now(UTC) - now) < timedelta(seconds=5)


@pytest.mark.parametrize(
    ("change", "modified"),
    [
        (lambda s: s["a"], False),
        (lambda s: s.get("missing"), False),
        (lambda s: "a" in s and len(s) and list(s), False),
        (lambda s: s.__setitem__("b", 2), True),
        (lambda s: s.__delitem__("a"), True),
        (lambda s: s.update(c=3), True),
        (lambda s: s.clear(), True),
        (lambda s: s.pop("a"), True),
    ],
)
def test_session_tracks_modification(change, modified):
    values = {"a": 1}
    session = Session(values)
    change(session)
    assert session.modified is modified
    assert values == {"a": 1}  # the session keeps its own copy


def test_session_mapping_behaviour():
    session = Session()
    assert len(session) == 0 and not session.modified and session == {}
    session["x"] = [1]
    assert session == Session({"x": [1]}) and session.to_dict() == {"x": [1]}
    Session().clear()
    with pytest.raises(KeyError):
        session["nope"]


def test_identity():
    anonymous = Identity()
    assert anonymous.claims == {} and not anonymous.is_authenticated()
    user = Identity({"sub": "42"}, "Bearer")
    assert user.is_authenticated() and user["sub"] == "42" and user.get("name") is None
    assert not Identity({"sub": "1"}, "").is_authenticated()
