#!/usr/bin/env bash
# Runs a Windows program that opens windows under Wine, on a virtual X
# display of its own (Xvfb through xvfb-run, a free display number), in the
# Wine prefix named by WINEPREFIX. The prefix is the window tests' own: its
# Wine processes are bound to the display they started on, so each run boots
# them on its display and ends them afterwards.
set -euo pipefail
: "${WINEPREFIX:?WINEPREFIX must name the Wine prefix of the window tests}"
export WINEPREFIX
export WINEDEBUG="${WINEDEBUG:--all}"
wine=/usr/lib/wine/wine64
wineserver=/usr/lib/wine/wineserver

if [[ "${1:-}" != --on-display ]]; then
  exec xvfb-run -a -s "-screen 0 1280x1024x24" "$0" --on-display "$@"
fi
shift
"$wine" wineboot -i
"$wineserver" -w
status=0
if [[ -n "${NIMBREL_SCREENSHOT_DIR:-}" ]]; then
  # A picture of the display once the program says its window is ready
  # (ImageMagick's import); the program sees the folder as a Wine path.
  shots=$(realpath -m "$NIMBREL_SCREENSHOT_DIR")
  mkdir -p "$shots"
  rm -f "$shots/ready" "$shots/taken"
  (
    for _ in $(seq 600); do
      if [[ -e "$shots/ready" ]]; then
        sleep 1  # Wine hands what was painted to the X server a moment later
        import -window root "$shots/win32_window.png" || true
        touch "$shots/taken"
        break
      fi
      sleep 0.1
    done
  ) &
  export NIMBREL_SCREENSHOT_DIR="Z:${shots//\//\\}"
fi
"$wine" "$@" || status=$?
"$wineserver" -k || true
exit "$status"
