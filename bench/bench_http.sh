#!/usr/bin/env bash
# Requests per second over HTTP: granian (1 worker, 1 runtime thread) serving GET / with
# "hello" from tidewell over RSGI, from a bare RSGI callable (the limit) and from Starlette
# over ASGI, loaded by wrk from 127.0.0.1 at 64 connections for DURATION seconds per row
# (default 10). The three servers run side by side and wrk visits them in turn, ROUNDS
# slices each (default 5), so load from elsewhere on the shared machine hits every row
# alike; requests/s are medians over the slices and each ratio is the median of the
# per-round ratios. GRANIAN_FLAGS adds options to every server (`--task-impl rust`, say).
# wrk comes from Debian (tools/setup.sh installs it as root); without it the benchmark is
# skipped.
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

names=(tidewell bare)
targets=("rsgi tidewell_app:app" "rsgi bare_app:app")
if $py -c 'import starlette' 2>/dev/null; then
    names+=(starlette)
    targets+=("asgi starlette_app:app")
else
    echo "starlette: not installed (tools/setup.sh --bench)"
fi

pids=()
ports=()
logdir=$(mktemp -d -t tidewell-bench-http.XXXXXX)
stop_servers() {
    for pid in "${pids[@]}"; do kill -INT "$pid" 2>/dev/null || true; done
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

for i in "${!names[@]}"; do
    read -r interface target <<<"${targets[$i]}"
    port=$(free_port)
    $py -m granian --interface "$interface" --host 127.0.0.1 --port "$port" --workers 1 \
        --runtime-threads 1 --no-ws --log-level warning ${GRANIAN_FLAGS:-} \
        --working-dir bench/http "$target" \
        >"$logdir/${names[$i]}.log" 2>&1 &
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

echo "granian $($py -c 'import importlib.metadata as m; print(m.version("granian"))'):" \
    "1 worker, 1 runtime thread; wrk: 1 thread, $connections connections," \
    "$rounds slices of ${slice} s per row; GET / -> \"hello\""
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
names = list(rounds[0])
rps = {n: [float(r[n]) for r in rounds] for n in names}
ratio = {n: statistics.median(float(r["tidewell"]) / float(r[n]) for r in rounds) for n in names}
labels = {
    "tidewell": "tidewell (RSGI)",
    "bare": "limit: bare RSGI callable",
    "starlette": "starlette (ASGI)",
}
print(f"\n  {'row':<28} {'requests/s':>11} {'tidewell/row':>13}")
for n in names:
    print(f"  {labels[n]:<28} {statistics.median(rps[n]):11.0f} {ratio[n]:13.2f}")
share = ratio["bare"]
print(f"\ntarget: tidewell >= 85% of the bare RSGI app: {share:.0%}, "
      f"{'met' if share >= 0.85 else 'MISSED'}")
if "starlette" in ratio:
    times = ratio["starlette"]
    print(f"target: tidewell >= 2x Starlette: {times:.2f}x, {'met' if times >= 2 else 'MISSED'}")
    # What no application can beat: the server's own cost per request, here shared with
    # wrk on the same cores, bounds the ratio any RSGI app can reach against Starlette.
    ceiling = ratio["starlette"] / ratio["bare"]
    print(f"(ceiling: the bare RSGI callable itself is {ceiling:.2f}x Starlette here)")
PY
