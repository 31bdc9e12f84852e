from leakcheck import blocks_kept

SETUP = """
from tidewell.routing import RadixRouter, RadixTree, RouteMatch

class Route:
    def __init__(self, pattern, names=None):
        self.pattern, self.handler, self.param_names = pattern, None, names
"""

WORK = """
router = RadixRouter()
router.add_route("GET", "/a/{x}/c", Route("/a/{x}/c", ["x"]))
router.add_route("GET", "/f/*.txt", Route("/f/*.txt"))
router.add_route("GET", "/s", Route("/s"))
router.add_route("GET", "/n/{v:int}", Route("/n/{v:int}"))
router.add_route("GET", "/u/{x}/À", Route("/u/{x}/À", ["x"]))
router.add_route("GET", "/w/*.TXTÀ", Route("/w/*.TXTÀ"))
router.add_route("GET", "/v/*İ", Route("/v/*İ"))
for path in ("/a/1/c", b"/a/%41/c", "/f/x/y.txt", b"/f//x.TXT", "/s/", "/n/5",
             "/n/x", "/a/é/c", "/none", "//a//1//c//", b"/u/1/\\xc3\\x80", b"/u/1/\\xff",
             b"/w/a.txt\\xc3\\x80", b"/w/\\xff.txt\\xc3\\x80", b"/v/x\\xc4\\xb0", "/v/xİ"):
    router.get_match("GET", path)
    router.get_match(b"get", path)
RouteMatch(Route("/"), {"a": "%41", "b": b"x"})
try:
    RouteMatch(Route("/"), {"a": b"\\xff"})
except UnicodeDecodeError:
    pass
tree = RadixTree()
tree.insert(b"/x/{y}", Route("/x/{y}"), [b"y"])
tree.root.children_str["x"].children_str["z"] = "junk"
try:
    tree.match("/x/z")
except TypeError:
    pass
"""


def test_routing_does_not_leak():
    rounds = 2000
    # Allocator and cache noise stays in the hundreds; a leak of one block per round keeps
    # at least `rounds`.
    assert blocks_kept(SETUP, WORK, rounds=rounds) < rounds // 4
