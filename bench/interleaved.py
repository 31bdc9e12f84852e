"""Timing for the benchmarks: rows measured in interleaved rounds.

Each row is a callable `run(loops)` doing `loops * per_loop` operations. Its loop count is
calibrated to about `pass_seconds` a pass; then every round runs each row once, and a
row's figure is the median ns per operation over the rounds, its ratio (the row's time
over the first row's) the median of the per-round ratios, so load from elsewhere on a
shared machine hits every row alike.
"""

from __future__ import annotations

import gc
import statistics
import time
from collections.abc import Callable

Run = Callable[[int], None]


def calibrate(run: Run, pass_seconds: float) -> int:
    loops = 1
    while True:
        start = time.perf_counter()
        run(loops)
        took = time.perf_counter() - start
        if took >= pass_seconds / 4:
            return max(1, int(loops * pass_seconds / took))
        loops *= 2


def measure(
    timed: dict[str, Run], per_loop: int, rounds: int = 15, pass_seconds: float = 0.01
) -> tuple[dict[str, float], dict[str, float]]:
    """(median ns per operation, median ratio to the first row), both keyed by row."""
    loops = {name: calibrate(run, pass_seconds) for name, run in timed.items()}
    samples: dict[str, list[float]] = {name: [] for name in timed}
    ratios: dict[str, list[float]] = {name: [] for name in timed}
    first = next(iter(timed))
    gc.disable()
    try:
        for _ in range(rounds):
            this_round = {}
            for name, run in timed.items():
                start = time.perf_counter()
                run(loops[name])
                ns = (time.perf_counter() - start) / (loops[name] * per_loop) * 1e9
                samples[name].append(ns)
                this_round[name] = ns
            for name in timed:
                ratios[name].append(this_round[name] / this_round[first])
    finally:
        gc.enable()
    return (
        {n: statistics.median(s) for n, s in samples.items()},
        {n: statistics.median(r) for n, r in ratios.items()},
    )
