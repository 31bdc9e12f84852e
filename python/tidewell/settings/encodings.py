"""What happens to a body that does not decode with its declared character set.

The default refuses it with `BadRequest`: a body that contradicts its own headers is the
client's error, and guessing another charset would hand the application altered text.
"""

from __future__ import annotations

from collections.abc import Callable

from tidewell.exceptions import BadRequest

Decoder = Callable[[bytes, UnicodeDecodeError], str]


def _refuse(body: bytes, error: UnicodeDecodeError) -> str:
    raise BadRequest(
        f"The body does not decode with its declared charset {error.encoding}: "
        f"{error.reason} at byte {error.start}."
    ) from error


class EncodingsSettings:
    __slots__ = ("_decoder",)

    def __init__(self) -> None:
        self._decoder: Decoder = _refuse

    def use(self, decoder: Decoder) -> None:
        """Sets the function called as decoder(body, error) for undecodable bodies."""
        if not callable(decoder):
            raise TypeError(
                f"encodings_settings.use(): expected a callable, got {type(decoder).__name__}"
            )
        self._decoder = decoder

    def reset(self) -> None:
        self._decoder = _refuse

    def decode(self, body: bytes, error: UnicodeDecodeError) -> str:
        return self._decoder(body, error)


encodings_settings = EncodingsSettings()
