#!/usr/bin/env bash
# Builds the bench binaries, puts the probe next to the shell (it finds
# Resources from there) and runs every benchmark. Needs a display.
set -euo pipefail
BUILD=$(cd "${1:?usage: run_bench.sh BUILD_DIR}" && pwd)
HERE=$(cd "$(dirname "$0")" && pwd)
cmake --build "$BUILD" -j "$(nproc)" --target tarnwick shell_probe baseline_window
cp "$BUILD/bench/shell_probe" "$BUILD/Tarnwick.app/Contents/MacOS/shell_probe"
exec python3 "$HERE/bench.py" "$BUILD"
