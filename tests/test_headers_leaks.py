from leakcheck import blocks_kept

SETUP = """
from tidewell.headers import Header, Headers
"""

WORK = """
h = Headers([(b"Host", b"x"), ("X-A", "1"), (5, b"n")])
h.add(b"Content-Type", b"text/plain")
h.add(b"X-Custom-Header", b"v")
for key in (b"host", "HOST", b"content-type", "x-a", b"X-CUSTOM-HEADER", 5, "missing", "\\u212a"):
    h.get(key); h.get_first(key); h.contains(key); h.get_tuples(key)
h.set(b"x-a", b"2")
h.remove("host")
h.update({b"a": b"1"})
h.add_many([(b"b", b"2")])
Headers([(b"a", b"1"), (b"b", None)]).clone()
h2 = Headers([(b"a", b"1")]) + [(b"b", b"2")]
h2 += Header(b"C", b"3")
try:
    h.get_single(b"nope")
except ValueError:
    pass
try:
    Headers([None]).get(b"a")
except TypeError:
    pass
Header("a", "1") == Header("A", "1")
"""


def test_headers_do_not_leak():
    rounds = 2000
    # Allocator and cache noise stays in the hundreds; a leak of one block per round keeps
    # at least `rounds`.
    assert blocks_kept(SETUP, WORK, rounds=rounds) < rounds // 4
