#!/usr/bin/env bash
# Sets up a fresh checkout: Debian packages (as root), the .venv from CPython 3.13,
# and the Python packages the build, tests and (with --bench) benchmarks need.
set -euo pipefail
cd "$(dirname "$0")/.."

want_bench=0
[ "${1:-}" = "--bench" ] && want_bench=1

# Debian packages: GoogleTest for tests/native, wrk for the serving benchmarks.
missing=()
[ -f /usr/include/gtest/gtest.h ] || missing+=(googletest libgtest-dev)
command -v wrk >/dev/null || missing+=(wrk)
if [ ${#missing[@]} -gt 0 ]; then
    if [ "$(id -u)" = 0 ] && command -v apt-get >/dev/null; then
        echo "setup: installing Debian packages: ${missing[*]}"
        export DEBIAN_FRONTEND=noninteractive
        apt-get install -y --no-install-recommends "${missing[@]}" >/dev/null 2>&1 ||
            { apt-get update >/dev/null 2>&1 &&
              apt-get install -y --no-install-recommends "${missing[@]}" >/dev/null; }
    else
        echo "setup: WARNING: missing Debian packages (${missing[*]}); run as root to install them." >&2
        echo "setup: WARNING: what needs them is skipped and says so." >&2
    fi
fi

if [ ! -x .venv/bin/python ]; then
    py=$(tools/find-python.sh)
    echo "setup: creating .venv from $py"
    "$py" -m venv .venv
fi

.venv/bin/python -m pip install -q --disable-pip-version-check --upgrade pip
reqs=$(.venv/bin/python tools/requirements.py build test $([ $want_bench = 1 ] && echo bench))
# shellcheck disable=SC2086
.venv/bin/python -m pip install -q --disable-pip-version-check $reqs

# The package is used in place: python/ on sys.path, the compiled modules written
# beside their Python siblings by the build.
site=$(.venv/bin/python -c 'import sysconfig; print(sysconfig.get_paths()["purelib"])')
echo "$PWD/python" > "$site/tidewell-dev.pth"
