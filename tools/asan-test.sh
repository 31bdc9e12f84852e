#!/usr/bin/env bash
# Runs the Python tests against an AddressSanitizer/UBSan build of the native modules.
#
#   tools/asan-test.sh build/asan [pytest arguments...]
#
# The build (configured with -DTIDEWELL_ASAN=ON) writes its modules to <build>/pkg/tidewell.
# This script completes that directory into a whole package (the Python sources linked in
# from python/, never the uninstrumented .so files beside them), puts it first on the path,
# checks that every compiled module really loads from there, and runs pytest with the
# sanitizer runtimes preloaded (the interpreter itself is not instrumented).
set -euo pipefail
cd "$(dirname "$0")/.."

build=${1:?usage: tools/asan-test.sh <asan build dir> [pytest args...]}
shift
build=$(cd "$build" && pwd)
pkg=$build/pkg
py=.venv/bin/python

[ -d "$pkg/tidewell" ] || { echo "asan-test: $pkg/tidewell missing: build first" >&2; exit 1; }

# Mirror python/ into pkg/: directories are made, sources are symlinked, compiled modules
# are skipped (pkg/ holds the instrumented ones). Stale links to removed sources go.
find "$pkg" -type l ! -exec test -e {} \; -delete
(cd python && find . -type d ! -name __pycache__ ! -path '*/__pycache__/*') | while read -r dir; do
    mkdir -p "$pkg/$dir"
done
(cd python && find . -type f ! -name '*.so' ! -path '*/__pycache__/*') | while read -r file; do
    ln -sfn "$PWD/python/$file" "$pkg/$file"
done

asan=$(g++ -print-file-name=libasan.so)
ubsan=$(g++ -print-file-name=libubsan.so)
for lib in "$asan" "$ubsan"; do
    [ -e "$lib" ] || { echo "asan-test: $lib not found (g++ sanitizer runtimes)" >&2; exit 1; }
done

export PYTHONPATH=$pkg${PYTHONPATH:+:$PYTHONPATH}
export TIDEWELL_BUILD_DIR=$build
export LD_PRELOAD="$asan $ubsan"
# The interpreter leaks by design at exit; leak checking is the leak tests' job. The
# interpreter's small-object allocator would hide overruns inside its arenas: use malloc.
export ASAN_OPTIONS=detect_leaks=0:abort_on_error=1:strict_string_checks=1:detect_stack_use_after_return=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export PYTHONMALLOC=malloc

# Every compiled module must come from pkg/, or the run would test the wrong code.
"$py" - "$pkg" <<'EOF'
import importlib
import pathlib
import sys

pkg = pathlib.Path(sys.argv[1]).resolve()
modules = sorted(
    p.name.split(".")[0] for p in (pkg / "tidewell").glob("*.so") if not p.name.startswith("lib")
)
if not modules:
    sys.exit("asan-test: no compiled module in " + str(pkg / "tidewell"))
for name in modules:
    module = importlib.import_module("tidewell." + name)
    where = pathlib.Path(module.__file__).resolve()
    if pkg not in where.parents:
        sys.exit(f"asan-test: tidewell.{name} loaded from {where}, not from {pkg}")
    print(f"asan-test: tidewell.{name} <- {where}")
EOF

# --capture=sys: a sanitizer writes its report to file descriptor 2 and ends the process;
# pytest's default fd capture would swallow it.
exec "$py" -m pytest -p no:cacheprovider --capture=sys "$@"
