import re
from collections.abc import Callable, Iterable
from typing import Any, Final

_INT_RX_STR: Final[re.Pattern[str]]
_INT_RX_BYTES: Final[re.Pattern[bytes]]
_FLOAT_RX_STR: Final[re.Pattern[str]]
_FLOAT_RX_BYTES: Final[re.Pattern[bytes]]
_UUID_RX_STR: Final[re.Pattern[str]]
_UUID_RX_BYTES: Final[re.Pattern[bytes]]
unquote: Callable[[str], str]

_MatchResult = tuple[Any, dict[str, str] | None] | None

class RadixNode:
    segment_str: str
    segment_bytes: bytes
    route: Any
    children_str: dict[str, RadixNode]
    children_bytes: dict[bytes, RadixNode]
    param_child: RadixNode | None
    param_name: str | None
    param_names: list[str] | None
    param_validator_str: re.Pattern[str] | None
    param_validator_bytes: re.Pattern[bytes] | None
    wildcard_child: RadixNode | None
    wildcard_name: str | None
    wildcard_suffix_str: str | None
    wildcard_suffix_bytes: bytes | None
    is_leaf: bool
    def __init__(self, segment_str: str | None = "", segment_bytes: bytes | None = b"") -> None: ...

class RadixTree:
    root: RadixNode
    static_routes_str: dict[str, Any]
    static_routes_bytes: dict[bytes, Any]
    def __init__(self) -> None: ...
    def insert(
        self,
        pattern: str | bytes | object,
        route: Any,
        param_names: Iterable[str | bytes] | None = None,
    ) -> None: ...
    def match(self, path: str | bytes | object, /) -> _MatchResult: ...

class RadixRouter:
    trees: dict[str | bytes, RadixTree]
    static_matches: dict[tuple[str | bytes, str | bytes], RouteMatch]
    def __init__(self) -> None: ...
    def add_route(
        self,
        method: str | bytes | object,
        pattern: str | bytes | object,
        route: Any,
        param_names: Iterable[str | bytes] | None = None,
    ) -> None: ...
    def get_match(
        self, method: str | bytes | object, path: str | bytes | object
    ) -> _MatchResult: ...
    def get_static_match(self, method: str | bytes, path: str | bytes) -> RouteMatch | None: ...
    def freeze(self) -> None: ...

class RouteMatch:
    pattern: Any
    _values: dict[str, Any] | None
    route: Any
    def __init__(self, route: Any, values: dict[str, Any] | None = None) -> None: ...
    @property
    def values(self) -> dict[str, Any] | None: ...
    @property
    def handler(self) -> Any: ...
