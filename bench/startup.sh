#!/usr/bin/env bash
# Start-up benchmark: the app beside a bare WebKitGTK window, under a private X server and session bus with
# an unlocked Secret Service (as a desktop session has). Usage: bench/startup.sh [runs]  (default 5).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${DOVREL_BUILD_DIR:-$root/build}
cmake --build "$build" --target dovrel-desktop dovrel_webext bare_webview bench_startup >/dev/null
home=$(mktemp -d /tmp/dovrel-bench-home.XXXXXX)
trap 'rm -rf "$home"' EXIT
HOME=$home xvfb-run -a -s "-screen 0 1600x1000x24" dbus-run-session -- bash -c '
  gnome-keyring-daemon --foreground --unlock --components=secrets >/dev/null 2>&1 < <(printf bench) &
  keyring=$!
  trap "kill $keyring 2>/dev/null; wait $keyring 2>/dev/null" EXIT
  sleep 1
  "$0" "$@"
' "$build/bench/bench_startup" "$@" 2> >(grep -v "^dbus-daemon\|^$" >&2)
