from datetime import datetime
from enum import IntEnum
from types import CapsuleType
from typing import ClassVar, Final

from typing_extensions import disjoint_base

class CookieSameSiteMode(IntEnum):
    UNDEFINED = 0
    LAX = 1
    STRICT = 2
    NONE = 3

@disjoint_base
class Cookie:
    """A cookie to send in a set-cookie header. The name must be an RFC 6265 token."""

    __hash__: ClassVar[None]  # type: ignore[assignment]
    _name: str
    _value: str
    name: str
    value: str
    expires: datetime | None
    domain: str | None
    path: str | None
    http_only: bool
    secure: bool
    max_age: int
    same_site: CookieSameSiteMode
    def __init__(
        self,
        name: str,
        value: str,
        expires: datetime | None = None,
        domain: str | None = None,
        path: str | None = None,
        http_only: bool = False,
        secure: bool = False,
        max_age: int = -1,
        same_site: CookieSameSiteMode | int = CookieSameSiteMode.UNDEFINED,
    ) -> None: ...
    def clone(self) -> Cookie: ...
    def __eq__(self, other: object, /) -> bool: ...

_C_API: Final[CapsuleType]

def parse_cookie(value: bytes | str) -> Cookie: ...
def write_cookie_for_response(cookie: Cookie) -> bytes: ...
def split_value(raw: bytes, separator: bytes | str) -> tuple[bytes, bytes]: ...
