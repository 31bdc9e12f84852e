"""Authentication primitives: who made a request."""

from __future__ import annotations

from typing import Any

__all__ = ["Identity"]


class Identity:
    """The claims known about a request's user; authenticated when a mode is set.

    `Identity()` is the anonymous identity every request starts with.
    """

    __slots__ = ("authentication_mode", "claims")

    def __init__(
        self, claims: dict[str, Any] | None = None, authentication_mode: str | None = None
    ) -> None:
        self.claims: dict[str, Any] = claims if claims is not None else {}
        self.authentication_mode = authentication_mode

    def is_authenticated(self) -> bool:
        return bool(self.authentication_mode)

    def __getitem__(self, key: str) -> Any:
        return self.claims[key]

    def get(self, key: str, default: Any = None) -> Any:
        return self.claims.get(key, default)

    def __repr__(self) -> str:
        mode = self.authentication_mode
        return f"<Identity {'anonymous' if not mode else mode} claims={self.claims!r}>"
