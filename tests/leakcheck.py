"""Leak checks in a fresh interpreter, so no other test's garbage can hide a leak."""

import subprocess
import sys
import textwrap

_RUNNER = """
import gc, sys
{setup}
def work():
{work}
for _ in range({warm}):
    work()
gc.collect()
before = sys.getallocatedblocks()
for _ in range({rounds}):
    work()
gc.collect()
print(sys.getallocatedblocks() - before)
"""


def blocks_kept(setup: str, work: str, warm: int = 200, rounds: int = 2000) -> int:
    """Memory blocks still allocated after `rounds` more calls of `work` than a warm-up.

    `setup` runs once at module level; `work` is the body of a function (unindented).
    A leak of one block per call shows as at least `rounds`.
    """
    script = _RUNNER.format(
        setup=textwrap.dedent(setup),
        work=textwrap.indent(textwrap.dedent(work), "    "),
        warm=warm,
        rounds=rounds,
    )
    out = subprocess.run(
        [sys.executable, "-c", script], capture_output=True, text=True, timeout=300
    )
    assert out.returncode == 0, out.stderr
    return int(out.stdout.strip().splitlines()[-1])
