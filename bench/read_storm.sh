#!/usr/bin/env bash
# Read-storm benchmark (bench/read_storm.cpp) under a private X server and session bus with an unlocked
# Secret Service, where the offline cache keeps its key.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${DOVREL_BUILD_DIR:-$root/build}
cmake --build "$build" --target dovrel-desktop dovrel_webext bench_read_storm >/dev/null
home=$(mktemp -d /tmp/dovrel-bench-home.XXXXXX)
trap 'rm -rf "$home"' EXIT
HOME=$home xvfb-run -a -s "-screen 0 1600x1000x24" dbus-run-session -- bash -c '
  gnome-keyring-daemon --foreground --unlock --components=secrets >/dev/null 2>&1 < <(printf bench) &
  keyring=$!
  trap "kill $keyring 2>/dev/null; wait $keyring 2>/dev/null" EXIT
  sleep 1
  "$0" "$@"
' "$build/bench/bench_read_storm" "$@" 2> >(grep -v "^dbus-daemon\|^$" >&2)
