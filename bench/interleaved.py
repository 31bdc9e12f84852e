"""Timing for the benchmarks: rows measured in interleaved rounds.

Each row is a callable `run(loops)` doing `loops * per_loop` operations. Its loop count is
calibrated to about `pass_seconds` a pass; then every round runs each row once, and a
row's figure is the median ns per operation over the rounds, its ratio (the row's time
over another's) the median of the per-round ratios, so load from elsewhere on a shared
machine hits every row alike.
"""

from __future__ import annotations

import gc
import statistics
import time
from collections.abc import Callable, Hashable, Mapping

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


def interleave[Key: Hashable](
    timed: Mapping[Key, Run],
    per_loop: int | Mapping[Key, int],
    rounds: int = 15,
    pass_seconds: float = 0.01,
    rotate: bool = False,
) -> dict[Key, list[float]]:
    """ns per operation of every pass, by row, in round order (`per_loop` for every row or
    by row). With `rotate`, a different row goes first in every round, so none always pays
    the same slot (for long tables, where the order within a round matters)."""
    loops = {name: calibrate(run, pass_seconds) for name, run in timed.items()}
    ops = {
        name: loops[name] * (per_loop if isinstance(per_loop, int) else per_loop[name])
        for name in timed
    }
    order = list(timed.items())
    samples: dict[Key, list[float]] = {name: [] for name in timed}
    gc.collect()
    gc.disable()
    try:
        for round_ in range(rounds):
            shift = round_ * len(order) // rounds if rotate else 0
            for name, run in order[shift:] + order[:shift]:
                start = time.perf_counter()
                run(loops[name])
                samples[name].append((time.perf_counter() - start) / ops[name] * 1e9)
    finally:
        gc.enable()
    return samples


class Timings:
    """Figures from the samples of `interleave`."""

    def __init__(self, samples: Mapping[Hashable, list[float]]):
        self.samples = samples

    def ns(self, which: Hashable) -> float | None:
        """Median ns per operation, None for a row that was not timed."""
        values = self.samples.get(which)
        return statistics.median(values) if values else None

    def ratio(self, ours: Hashable, theirs: Hashable) -> float | None:
        """`ours` over `theirs`, the median of the per-round ratios: load that changes
        between rounds cancels out. None where either row was not timed."""
        a, b = self.samples.get(ours), self.samples.get(theirs)
        if not a or not b:
            return None
        return statistics.median(x / y for x, y in zip(a, b, strict=True))


def measure(
    timed: dict[str, Run], per_loop: int, rounds: int = 15, pass_seconds: float = 0.01
) -> tuple[dict[str, float], dict[str, float]]:
    """(median ns per operation, median ratio to the first row), both keyed by row."""
    timings = Timings(interleave(timed, per_loop, rounds, pass_seconds))
    first = next(iter(timed))
    return (
        {name: timings.ns(name) for name in timed},
        {name: timings.ratio(name, first) for name in timed},
    )
