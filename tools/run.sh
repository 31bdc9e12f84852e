#!/usr/bin/env bash
# Serves examples/hello.py until interrupted, under the server SERVER names:
#   granian (the default: RSGI), granian-asgi (granian over ASGI) or uvicorn (ASGI).
# HOST, PORT and WORKERS override the defaults (127.0.0.1, 8000, 1).
set -euo pipefail
cd "$(dirname "$0")/.."

server=${SERVER:-granian}
host=${HOST:-127.0.0.1}
port=${PORT:-8000}
workers=${WORKERS:-1}

case $server in
granian) command=(.venv/bin/granian --interface rsgi --no-ws --working-dir examples) ;;
granian-asgi) command=(.venv/bin/granian --interface asgi --no-ws --working-dir examples) ;;
uvicorn) command=(.venv/bin/uvicorn --app-dir examples) ;;
*)
    echo "run: SERVER=$server is not one of granian, granian-asgi, uvicorn" >&2
    exit 2
    ;;
esac

echo "run: examples/hello.py under $server on http://$host:$port/ with $workers worker(s); Ctrl-C stops"
echo "run: try  curl http://$host:$port/"
exec "${command[@]}" --host "$host" --port "$port" --workers "$workers" hello:app
