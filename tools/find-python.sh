#!/usr/bin/env bash
# Prints the path of a working CPython 3.13: PATH first, then pyenv's versions.
# pyenv shims are on PATH even when 3.13 is not the selected version, so every
# candidate is run once to prove it works.
set -u
try() {
    [ -x "$1" ] || return 1
    "$1" -c 'import sys; assert sys.version_info[:2] == (3, 13)' >/dev/null 2>&1 || return 1
    echo "$1"
    exit 0
}
if p=$(command -v python3.13 2>/dev/null); then try "$p"; fi
if root=$(pyenv root 2>/dev/null); then
    for p in "$root"/versions/3.13*/bin/python3.13; do try "$p"; done
fi
for p in /usr/local/bin/python3.13 /usr/bin/python3.13 "$HOME"/.pyenv/versions/3.13*/bin/python3.13; do
    try "$p"
done
echo "no working CPython 3.13 found on PATH or under pyenv" >&2
exit 1
