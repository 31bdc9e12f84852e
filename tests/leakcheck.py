"""Leak checks in a fresh interpreter, so no other test's garbage can hide a leak.

The allocator and the interpreter's caches keep a few hundred blocks of noise between two
counts, so a check asserts fewer kept blocks than a fraction of the rounds (`rounds // 4`):
a leak of one block per round keeps at least `rounds`.
"""

import subprocess
import sys
import textwrap

_RUNNER = """
import gc, sys
{setup}
{kind}def work(i):
{work}
{driver}
rounds({warm})
gc.collect()
before = sys.getallocatedblocks()
rounds({count})
gc.collect()
print(sys.getallocatedblocks() - before)
"""

_SYNC_DRIVER = """
def rounds(n):
    for i in range(n):
        work(i)
"""

# One event loop for every round, made before the first count: a loop per round would
# count the loop's own bookkeeping.
_ASYNC_DRIVER = """
import asyncio as _asyncio

async def _rounds(n):
    for i in range(n):
        await work(i)

_loop = _asyncio.new_event_loop()

def rounds(n):
    _loop.run_until_complete(_rounds(n))
"""


def blocks_kept(
    setup: str, work: str, warm: int = 200, rounds: int = 2000, asynchronous: bool = False
) -> int:
    """Memory blocks still allocated after `rounds` more calls of `work` than a warm-up.

    `setup` runs once at module level; `work` is the body of a function (unindented) that
    gets the round's number as `i`, counting from 0 in the warm-up and again in the rounds.
    With `asynchronous`, `work` is the body of a coroutine function (it may await), every
    round awaited in turn on one event loop. A leak of one block per call shows as at
    least `rounds`.
    """
    script = _RUNNER.format(
        setup=textwrap.dedent(setup),
        kind="async " if asynchronous else "",
        work=textwrap.indent(textwrap.dedent(work), "    "),
        driver=_ASYNC_DRIVER if asynchronous else _SYNC_DRIVER,
        warm=warm,
        count=rounds,
    )
    out = subprocess.run(
        [sys.executable, "-c", script], capture_output=True, text=True, timeout=300
    )
    assert out.returncode == 0, out.stderr
    return int(out.stdout.strip().splitlines()[-1])
