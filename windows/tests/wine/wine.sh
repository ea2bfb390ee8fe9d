#!/usr/bin/env bash
# Runs the back-end's Windows tests under Wine, in the prefix named by
# WINEPREFIX (the build's own). "boot" prepares the prefix and waits until
# Wine is idle (the first service calls can fail otherwise); "run" runs one
# test program; "stop" ends the prefix's Wine processes (services included).
set -euo pipefail
: "${WINEPREFIX:?WINEPREFIX must name the Wine prefix of the build}"
export WINEPREFIX
export WINEDEBUG="${WINEDEBUG:--all}"
wine=/usr/lib/wine/wine64
wineserver=/usr/lib/wine/wineserver

case "${1:-}" in
  boot)
    "$wine" wineboot -i
    "$wineserver" -w
    ;;
  run)
    shift
    exec "$wine" "$@"
    ;;
  stop)
    "$wineserver" -k || true
    ;;
  *)
    echo "usage: $0 boot | run <program.exe> [arguments...] | stop" >&2
    exit 2
    ;;
esac
