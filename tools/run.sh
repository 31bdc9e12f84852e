#!/usr/bin/env bash
# Serves examples/hello.py under granian over RSGI until interrupted.
# HOST, PORT and WORKERS override the defaults (127.0.0.1, 8000, 1).
set -euo pipefail
cd "$(dirname "$0")/.."

host=${HOST:-127.0.0.1}
port=${PORT:-8000}
workers=${WORKERS:-1}
echo "run: examples/hello.py on http://$host:$port/ with $workers worker(s); Ctrl-C stops"
echo "run: try  curl http://$host:$port/"
exec .venv/bin/granian --interface rsgi --host "$host" --port "$port" --workers "$workers" \
    --no-ws --working-dir examples hello:app
