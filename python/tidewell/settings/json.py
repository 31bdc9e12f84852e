"""The JSON functions the framework uses for bodies and events (msgspec unless replaced).

`json_settings.loads(text)` parses a request body; `json_settings.dumps(obj)` serialises
`JSONContent` bodies and server-sent event data and may return `str` or `bytes`.
"""

from __future__ import annotations

from collections.abc import Callable
from typing import Any

import msgspec

_default_loads = msgspec.json.decode
_default_dumps = msgspec.json.encode


class JSONSettings:
    # Plain slots, not properties: the native contents module reads `dumps` on every
    # JSONContent it builds. Assignments go through use() so the flags stay in step.
    __slots__ = ("dumps", "has_custom_dumps", "has_custom_loads", "loads")

    loads: Callable[[Any], Any]
    dumps: Callable[[Any], str | bytes]
    has_custom_loads: bool
    has_custom_dumps: bool

    def __init__(self) -> None:
        self.reset()

    def use(
        self,
        loads: Callable[[Any], Any] | None = None,
        dumps: Callable[[Any], str | bytes] | None = None,
    ) -> None:
        """Replaces the functions given; the others stay as they are."""
        for name, fn in (("loads", loads), ("dumps", dumps)):
            if fn is None:
                continue
            if not callable(fn):
                raise TypeError(
                    f"json_settings.use(): {name} must be callable, got {type(fn).__name__}"
                )
            object.__setattr__(self, name, fn)
            object.__setattr__(self, f"has_custom_{name}", True)

    def reset(self) -> None:
        """Goes back to msgspec for both functions."""
        object.__setattr__(self, "loads", _default_loads)
        object.__setattr__(self, "dumps", _default_dumps)
        object.__setattr__(self, "has_custom_loads", False)
        object.__setattr__(self, "has_custom_dumps", False)

    def __setattr__(self, name: str, value: Any) -> None:
        if name in ("loads", "dumps"):
            self.use(**{name: value})
        else:
            raise AttributeError(f"json_settings.{name} cannot be set; use json_settings.use()")


json_settings = JSONSettings()
