#!/usr/bin/env bash
# Read-storm benchmark (bench/read_storm.cpp), in a session with a Secret Service, where the offline cache
# keeps its key.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${DOVREL_BUILD_DIR:-$root/build}
cmake --build "$build" --target dovrel-desktop dovrel_webext bench_read_storm >/dev/null
"$root/bench/session.sh" "$build/bench/bench_read_storm" "$@"
