#!/usr/bin/env bash
# Requests per second over HTTP, GET / answered with "hello", on three servers:
# - granian RSGI (1 worker, 1 runtime thread): tidewell and a bare RSGI callable (the
#   limit), beside Starlette under granian ASGI (the same server options);
# - granian ASGI (the same options): tidewell, Starlette and a bare ASGI callable;
# - uvicorn (1 worker, --http httptools, --loop uvloop where uvloop is installed, else
#   asyncio, no access log): tidewell, Starlette and the bare ASGI callable.
# The tidewell rows serve one Application object, through __rsgi__ or as an ASGI callable.
# wrk loads each from 127.0.0.1 at 64 connections for DURATION seconds per row (default
# 10). All servers run side by side and wrk visits them in turn, ROUNDS slices each
# (default 5), so load from elsewhere on the shared machine hits every row alike;
# requests/s are medians over the slices and each ratio (tidewell's requests/s over the
# row's, on the same server) is the median of the per-round ratios. GRANIAN_FLAGS adds
# options to every granian server (`--task-impl rust`, say). wrk comes from Debian
# (tools/setup.sh installs it as root); without it the benchmark is skipped.
set -euo pipefail
cd "$(dirname "$0")/.."

duration=${DURATION:-10}
rounds=${ROUNDS:-5}
connections=64
py=.venv/bin/python
slice=$(( duration / rounds > 0 ? duration / rounds : 1 ))

if ! command -v wrk >/dev/null; then
    echo "bench_http: SKIPPED: wrk is not installed (Debian package wrk; tools/setup.sh installs it as root)"
    exit 0
fi

has() { $py -c "import $1" 2>/dev/null; }

# Row name, server, module:app. Names start with the server's key in the summary.
rows=("rsgi.tidewell granian-rsgi tidewell_app:app" "rsgi.bare granian-rsgi bare_app:app"
      "asgi.tidewell granian-asgi tidewell_app:app" "asgi.bare granian-asgi bare_asgi_app:app")
if has starlette; then
    rows+=("asgi.starlette granian-asgi starlette_app:app")
else
    echo "starlette: not installed (tools/setup.sh --bench)"
fi
uvicorn_flags=(--workers 1 --no-access-log --log-level warning)
if has uvicorn && has httptools; then
    uvicorn_flags+=(--http httptools)
    if has uvloop; then
        uvicorn_flags+=(--loop uvloop)
    else
        uvicorn_flags+=(--loop asyncio)
        echo "uvloop: not installed, uvicorn runs on asyncio's loop (tools/setup.sh --bench)"
    fi
    rows+=("uvicorn.tidewell uvicorn tidewell_app:app" "uvicorn.bare uvicorn bare_asgi_app:app")
    has starlette && rows+=("uvicorn.starlette uvicorn starlette_app:app")
else
    echo "uvicorn: SKIPPED: uvicorn or httptools is not installed (tools/setup.sh --bench)"
fi

names=()
pids=()
ports=()
logdir=$(mktemp -d -t tidewell-bench-http.XXXXXX)
stop_servers() {
    for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
    for pid in "${pids[@]}"; do
        for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
        kill -KILL "$pid" 2>/dev/null || true
        wait "$pid" 2>/dev/null || true
    done
    rm -rf "$logdir"
}
trap stop_servers EXIT

free_port() {
    $py -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

for row in "${rows[@]}"; do
    read -r name server target <<<"$row"
    port=$(free_port)
    case $server in
        granian-*)
            cmd=($py -m granian --interface "${server#granian-}" --host 127.0.0.1 --port "$port"
                 --workers 1 --runtime-threads 1 --no-ws --log-level warning ${GRANIAN_FLAGS:-}
                 --working-dir bench/http "$target") ;;
        uvicorn)
            cmd=($py -m uvicorn --host 127.0.0.1 --port "$port" "${uvicorn_flags[@]}"
                 --app-dir bench/http "$target") ;;
    esac
    # A simple command, so that $! is the server itself and the signals reach it.
    "${cmd[@]}" >"$logdir/$name.log" 2>&1 &
    names+=("$name")
    pids+=($!)
    ports+=("$port")
done

for i in "${!names[@]}"; do
    ready=0
    for _ in $(seq 150); do
        if [ "$(curl -s --max-time 1 "http://127.0.0.1:${ports[$i]}/" 2>/dev/null)" = hello ]; then
            ready=1
            break
        fi
        kill -0 "${pids[$i]}" 2>/dev/null || break
        sleep 0.1
    done
    if [ $ready = 0 ]; then
        echo "bench_http: ${names[$i]} did not start:" >&2
        cat "$logdir/${names[$i]}.log" >&2
        exit 1
    fi
done

version() { $py -c "import importlib.metadata as m; print(m.version('$1'))"; }
echo "granian $(version granian): 1 worker, 1 runtime thread"
if has uvicorn && has httptools; then
    echo "uvicorn $(version uvicorn): ${uvicorn_flags[*]}"
fi
echo "wrk: 1 thread, $connections connections, $rounds slices of ${slice} s per row;" \
    "GET / -> \"hello\""
results=()
for round in $(seq "$rounds"); do
    line="$round"
    for i in "${!names[@]}"; do
        rps=$(wrk -t1 -c$connections -d"${slice}s" --timeout 5s "http://127.0.0.1:${ports[$i]}/" |
            awk '/^Requests\/sec:/ { print $2 }')
        line="$line ${names[$i]}=${rps:-0}"
    done
    results+=("$line")
done

printf '%s\n' "${results[@]}" >"$logdir/results"
$py - "$logdir/results" <<'PY'
import statistics
import sys

with open(sys.argv[1]) as f:
    rounds = [dict(item.split("=") for item in line.split()[1:]) for line in f if line.strip()]
rps = {n: [float(r[n]) for r in rounds] for n in rounds[0]}


def ratio(ours: str, theirs: str) -> float | None:
    """ours' requests/s over theirs', the median of the per-round ratios."""
    if ours not in rps or theirs not in rps:
        return None
    return statistics.median(a / b for a, b in zip(rps[ours], rps[theirs], strict=True))


# Per server: its tidewell row, then the rows shown beside it. Starlette has no RSGI
# interface: under granian RSGI it is compared as granian serves it over ASGI.
servers = {
    "granian RSGI": ("rsgi.tidewell", ["rsgi.bare", "asgi.starlette"]),
    "granian ASGI": ("asgi.tidewell", ["asgi.bare", "asgi.starlette"]),
    "uvicorn": ("uvicorn.tidewell", ["uvicorn.bare", "uvicorn.starlette"]),
}
labels = {
    "rsgi.tidewell": "tidewell (RSGI)",
    "rsgi.bare": "limit: bare RSGI callable",
    "asgi.tidewell": "tidewell (ASGI)",
    "asgi.bare": "limit: bare ASGI callable",
    "asgi.starlette": "starlette (ASGI)",
    "uvicorn.tidewell": "tidewell",
    "uvicorn.bare": "limit: bare ASGI callable",
    "uvicorn.starlette": "starlette",
}
print(f"\n  {'server':<13} {'row':<28} {'requests/s':>11} {'tidewell/row':>13}")
summary = []
for server, (ours, others) in servers.items():
    if ours not in rps:
        continue
    for n in [ours, *others]:
        if n in rps:
            print(f"  {server:<13} {labels[n]:<28} {statistics.median(rps[n]):11.0f} "
                  f"{ratio(ours, n):13.2f}")  # fmt: skip
    star, bare = ratio(ours, others[1]), ratio(ours, others[0])
    parts = [f"tidewell/bare {bare:.2f}"]
    if star is not None:
        parts.insert(0, f"tidewell/starlette {star:.2f}")
        # The server's own cost per request, shared with wrk on the same cores, bounds
        # what any application reaches against Starlette: the bare callable's ratio.
        parts.append(f"ceiling: bare/starlette {ratio(others[0], others[1]):.2f}")
    summary.append(f"  {server:<13} " + ", ".join(parts))
print()
print("\n".join(summary))

print()
share = ratio("rsgi.tidewell", "rsgi.bare")
print(f"target: granian RSGI, tidewell >= 85% of the bare RSGI app: {share:.0%}, "
      f"{'met' if share >= 0.85 else 'MISSED'}")  # fmt: skip
times = ratio("rsgi.tidewell", "asgi.starlette")
if times is not None:
    print(f"target: granian RSGI, tidewell >= 2x Starlette: {times:.2f}x, "
          f"{'met' if times >= 2 else 'MISSED'}")  # fmt: skip
times = ratio("uvicorn.tidewell", "uvicorn.starlette")
if times is not None:
    print(f"target: uvicorn, tidewell >= 1.5x Starlette: {times:.2f}x, "
          f"{'met' if times >= 1.5 else 'MISSED'}")  # fmt: skip
PY
