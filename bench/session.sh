#!/usr/bin/env bash
# Runs a benchmark program (the arguments) with a HOME of its own under a private X server and session bus
# with an unlocked Secret Service, as a desktop session has.
set -euo pipefail
home=$(mktemp -d /tmp/dovrel-bench-home.XXXXXX)
trap 'rm -rf "$home"' EXIT
HOME=$home xvfb-run -a -s "-screen 0 1600x1000x24" dbus-run-session -- bash -c '
  gnome-keyring-daemon --foreground --unlock --components=secrets >/dev/null 2>&1 < <(printf bench) &
  keyring=$!
  trap "kill $keyring 2>/dev/null; wait $keyring 2>/dev/null" EXIT
  sleep 1
  "$0" "$@"
' "$@" 2> >(grep -v "^dbus-daemon\|^$" >&2)
