"""URL parsing: `URL(value)` against `urllib.parse.urlsplit` and yarl on the same texts.

Texts: the origin-form target `/a/b?x=1` (what a server hands over for most requests)
and an absolute URL with port, query and fragment.

Three ways of feeding each text, because every contender keeps a cache of recent parses
(urlsplit an lru_cache of 128, yarl its own caches, tidewell 256 direct-mapped slots):
- same object: one bytes object passed again and again (its hash is computed once);
- equal text: a fresh bytes object with the same content on every call, as a server
  delivers it (hash and comparison paid every time, the parse is still cached); the
  copy that makes it, `bytes(bytearray)` (`bytearray.decode()` for yarl), is in every
  row, the limit included;
- distinct texts: 4096 different texts in turn (`/a/b?x=0`, `/a/b?x=1`, ...), more than
  any cache holds, so each call parses.

Rows:
- tidewell: `URL(value)`; fields are built at construction (nothing lazy).
- urlsplit: `urllib.parse.urlsplit(value)` on the same bytes; the uncached parse is
  reached by the distinct texts.
- yarl: `yarl.URL(text)` on the str form (decoding is not counted against it).
- limit: `value.partition(b"?")`, the least an origin-form split can do in the
  interpreter.

Each figure is the median of several passes in ns per call; passes of all rows are
interleaved in rounds, and a ratio (the row's time over tidewell's) is the median of the
ratios within each round, so load on the shared machine hits both sides alike.
"""

from __future__ import annotations

import sys
import urllib.parse
from collections.abc import Callable
from importlib.metadata import version

from interleaved import measure
from tidewell.url import URL

ROUNDS = 15
PASS_SECONDS = 0.01
DISTINCT = 4096
TARGET = 3.0  # URL(b"/a/b?x=1") at least this many times faster than urlsplit

TEXTS = {
    "origin-form": b"/a/b?x=1",
    "absolute": b"https://api.example.com:8443/v1/users/42?page=2&sort=name#top",
}

try:
    import yarl
except ImportError:  # a bench extra; the table says when it is missing
    yarl = None


def feeds(text: bytes) -> dict[str, list]:
    base = text.split(b"?")[0]
    return {
        "same object": [text] * 256,
        "equal text": [bytearray(text)] * 256,  # copied into a new object per call
        "distinct texts": [base + b"?x=%d" % i for i in range(DISTINCT)],
    }


def loop(f: Callable, values: list) -> Callable[[int], None]:
    def run(loops: int) -> None:
        for _ in range(loops):
            for v in values:
                f(v)

    return run


def loop_fresh(f: Callable, values: list[bytearray], copy: Callable) -> Callable[[int], None]:
    def run(loops: int) -> None:
        for _ in range(loops):
            for v in values:
                f(copy(v))

    return run


def partition(value: bytes):
    return value.partition(b"?")


def rows(values: list, feed: str) -> dict[str, Callable[[int], None]]:
    contenders = {"tidewell URL": URL, "urllib.parse.urlsplit": urllib.parse.urlsplit}
    if yarl is not None:
        contenders[f"yarl {version('yarl')}"] = yarl.URL
    contenders["limit: bytes.partition"] = partition
    out = {}
    for name, f in contenders.items():
        wants_str = f is not URL and name.startswith("yarl")
        if feed == "equal text":
            out[name] = loop_fresh(f, values, bytearray.decode if wants_str else bytes)
        elif wants_str:
            texts = [v.decode() for v in values]
            if feed == "same object":
                texts = [texts[0]] * len(texts)
            out[name] = loop(f, texts)
        else:
            out[name] = loop(f, values)
    return out


def check_agreement() -> None:
    for text in TEXTS.values():
        ours, ref = URL(text), urllib.parse.urlsplit(text)
        assert (ours.path, ours.query or b"", ours.fragment or b"") == (
            ref.path,
            ref.query,
            ref.fragment,
        ), text
        assert (ours.schema or b"", ours.port or None) == (ref.scheme, ref.port), text


def main() -> int:
    check_agreement()
    print(f"Python {sys.version.split()[0]}; ns per call, median of {ROUNDS} rounds;")
    print("x = the row's time over tidewell's (higher: tidewell faster)")
    if yarl is None:
        print("yarl: not installed (tools/setup.sh --bench)")
    verdict = None
    for label, text in TEXTS.items():
        print(f"\n{label}: {text.decode()}")
        print(f"  {'feed':<15} {'row':<24} {'ns/call':>9} {'x':>7}")
        for feed, values in feeds(text).items():
            medians, ratios = measure(rows(values, feed), len(values), ROUNDS, PASS_SECONDS)
            for name, ns in medians.items():
                print(f"  {feed:<15} {name:<24} {ns:9.1f} {ratios[name]:7.2f}")
            if label == "origin-form" and feed == "same object":
                verdict = ratios["urllib.parse.urlsplit"]
    met = verdict >= TARGET
    print(f"\ntarget: URL(b'/a/b?x=1') >= {TARGET:.0f}x faster than urlsplit on the same text: "
          f"{verdict:.2f}x, {'met' if met else 'MISSED'}")  # fmt: skip
    return 0


if __name__ == "__main__":
    sys.exit(main())
