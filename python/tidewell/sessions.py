"""The session a request carries: a dict-like store that remembers whether it changed."""

from __future__ import annotations

from collections.abc import Iterator, MutableMapping
from typing import Any


class Session(MutableMapping[str, Any]):
    """A mutable mapping; `modified` turns true on the first change and stays so."""

    __slots__ = ("_values", "modified")

    def __init__(self, values: dict[str, Any] | None = None) -> None:
        self._values: dict[str, Any] = dict(values) if values else {}
        self.modified = False

    def __getitem__(self, key: str) -> Any:
        return self._values[key]

    def __setitem__(self, key: str, value: Any) -> None:
        self._values[key] = value
        self.modified = True

    def __delitem__(self, key: str) -> None:
        del self._values[key]
        self.modified = True

    def __iter__(self) -> Iterator[str]:
        return iter(self._values)

    def __len__(self) -> int:
        return len(self._values)

    def __contains__(self, key: object) -> bool:
        return key in self._values

    def get(self, key: str, default: Any = None) -> Any:
        return self._values.get(key, default)

    def clear(self) -> None:
        if self._values:
            self._values.clear()
            self.modified = True

    def to_dict(self) -> dict[str, Any]:
        """A copy of the values, e.g. for serialising the session."""
        return dict(self._values)

    def __eq__(self, other: object) -> bool:
        if isinstance(other, Session):
            return self._values == other._values
        if isinstance(other, dict):
            return self._values == other
        return NotImplemented

    __hash__ = None  # type: ignore[assignment]  # mutable

    def __repr__(self) -> str:
        return f"<Session {self._values!r}>"
