"""lib_tidewell_core.so as the modules see it: how it is linked and loaded, and the shared
objects its lookups hand out. The probe extension is linked exactly as the headers,
messages and scribe modules are (tidewell_link_core in CMake)."""

import re
import shutil
import subprocess
import sys
from pathlib import Path

import pytest
import tidewell

_core_probe = pytest.importorskip("_core_probe")

CORE = Path(tidewell.__file__).parent / "lib_tidewell_core.so"
PROBE = Path(_core_probe.__file__)
C_ABI = {
    "tidewell_core_init",
    "get_interned_header_name_bytes",
    "get_interned_method_str",
    "get_interned_content_type_bytes",
    "simd_is_ascii_lowercase",
    "simd_lowercase_ascii",
    "scratchpad_init",
    "scratchpad_alloc",
    "scratchpad_destroy",
}

HEADERS, METHODS, CONTENT_TYPES = _core_probe.known_names()


def readelf(*args: str) -> str:
    if shutil.which("readelf") is None:
        pytest.skip("readelf (binutils) is not installed")
    return subprocess.run(
        ["readelf", *args], check=True, capture_output=True, text=True, timeout=30
    ).stdout


def dynamic(path: Path, tag: str) -> list[str]:
    return re.findall(rf"\({tag}\)\s+.*?\[(.*)\]", readelf("-d", str(path)))


def test_a_linked_module_needs_the_core_and_finds_it_beside_itself():
    assert "lib_tidewell_core.so" in dynamic(PROBE, "NEEDED")
    assert dynamic(PROBE, "RUNPATH") == ["$ORIGIN"]
    assert dynamic(PROBE, "RPATH") == []


def test_the_core_leaves_the_interpreter_unlinked_and_exports_only_its_abi():
    assert dynamic(CORE, "SONAME") == ["lib_tidewell_core.so"]
    needed = dynamic(CORE, "NEEDED")
    assert not [n for n in needed if "python" in n], needed
    exported = set()
    for line in readelf("--dyn-syms", "-W", str(CORE)).splitlines():
        fields = line.split()
        # Num: Value Size Type Bind Vis Ndx Name
        if len(fields) >= 8 and fields[4] == "GLOBAL" and fields[6] != "UND":
            exported.add(fields[7].split("@")[0])
    assert exported == C_ABI


def test_the_probe_loaded_the_package_copy_of_the_core():
    with open("/proc/self/maps") as maps:
        loaded = {Path(line.split()[-1]).resolve() for line in maps if "lib_tidewell_core" in line}
    assert loaded == {CORE.resolve()}


@pytest.mark.parametrize(
    ("lookup", "names", "kind"),
    [
        (_core_probe.header_name, HEADERS, bytes),
        (_core_probe.content_type, CONTENT_TYPES, bytes),
        (_core_probe.method, METHODS, str),
    ],
    ids=["header_name", "content_type", "method"],
)
def test_every_known_name_has_one_shared_object(lookup, names, kind):
    first = [lookup(n) for n in names]
    _core_probe.init()  # the next module's init: changes nothing
    for name, obj in zip(names, first, strict=True):
        assert type(obj) is kind
        assert obj == (name if kind is bytes else name.decode())
        assert lookup(bytes(name)) is obj
    if kind is str:
        # the interpreter's own interned strings, so "GET" in Python code is the same object
        assert all(obj is sys.intern(obj) for obj in first)


@pytest.mark.parametrize(
    ("lookup", "name"),
    [
        (_core_probe.header_name, b"Content-Type"),
        (_core_probe.header_name, b"content-typ"),
        (_core_probe.header_name, b"x-api-key"),
        (_core_probe.header_name, b""),
        (_core_probe.method, b"get"),
        (_core_probe.method, b"PROPFIND"),
        (_core_probe.content_type, b"application/JSON"),
        (_core_probe.content_type, b"text/html;charset=utf-8"),
    ],
)
def test_anything_else_is_a_clean_miss(lookup, name):
    assert lookup(name) is None
