#!/usr/bin/env bash
# Start-up benchmark: the app beside a bare WebKitGTK window, under a private X server and session bus with
# an unlocked Secret Service (as a desktop session has). Usage: bench/startup.sh [runs]  (default 5).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${DOVREL_BUILD_DIR:-$root/build}
cmake --build "$build" --target dovrel-desktop dovrel_webext bare_webview bench_startup >/dev/null
"$root/bench/session.sh" "$build/bench/bench_startup" "$@"
