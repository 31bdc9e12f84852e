"""Runs every benchmark: bench/bench_*.py, bench/bench_*.sh and the compiled bench_*
programs of the build.

Each runs in its own process (Python scripts with the venv's Python, shell scripts with
bash) with its output passed through as it comes. Arguments, if any, select benchmarks
whose name contains one of them (`tools/run_benchmarks.py routing`). The compiled ones
are looked for under $TIDEWELL_BUILD_DIR, else build/release. Exits non-zero when one
fails or overruns.
"""

from __future__ import annotations

import os
import subprocess
import sys
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
TIMEOUT_SECONDS = 600  # per benchmark; each is meant to finish in about a minute


def python() -> str:
    venv = ROOT / ".venv" / "bin" / "python"
    return str(venv) if venv.exists() else sys.executable


def build_dir() -> Path:
    return Path(os.environ.get("TIDEWELL_BUILD_DIR") or ROOT / "build" / "release")


def benchmarks() -> list[tuple[str, list[str]]]:
    found = [
        (str(script.relative_to(ROOT)), [python(), str(script)])
        for script in sorted((ROOT / "bench").glob("bench_*.py"))
    ]
    found += [
        (str(script.relative_to(ROOT)), ["bash", str(script)])
        for script in sorted((ROOT / "bench").glob("bench_*.sh"))
    ]
    build = build_dir()
    if build.is_dir():
        for program in sorted(build.rglob("bench_*")):
            if "CMakeFiles" in program.parts:
                continue
            if program.is_file() and os.access(program, os.X_OK):
                found.append((str(program), [str(program)]))
    return found


def main(selectors: list[str]) -> int:
    chosen = [
        (name, argv)
        for name, argv in benchmarks()
        if not selectors or any(s in name for s in selectors)
    ]
    if not chosen:
        print("run_benchmarks: no benchmark found", file=sys.stderr)
        return 1
    failures = []
    for name, argv in chosen:
        print(f"==> {name}", flush=True)
        start = time.monotonic()
        try:
            code = subprocess.run(argv, cwd=ROOT, timeout=TIMEOUT_SECONDS).returncode
        except subprocess.TimeoutExpired:
            code = f"stopped after {TIMEOUT_SECONDS} s"
        took = time.monotonic() - start
        status = "ok" if code == 0 else f"FAILED ({code})"
        print(f"<== {name}: {status} in {took:.1f} s\n", flush=True)
        if code != 0:
            failures.append(name)
    if failures:
        print(f"run_benchmarks: {len(failures)} failed: {', '.join(failures)}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
