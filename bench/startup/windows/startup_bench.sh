#!/usr/bin/env bash
# Time from process start to the first painted frame of nimbrel-installer.exe
# (its test build) under Wine, beside two peers under Wine in the same run:
# a minimal Win32 window program (one text, one input, one button), and the
# fair floor, the same window after one HTTPS request to a refused port
# through the program's libcurl and OpenSSL (the program's first frame waits
# for its self-update's request). Taken in turns, medians printed side by
# side; and the size of the shipped executable.
# Both start in one Wine prefix whose server is kept running, so Wine's own
# start (wineboot) is not measured. Without a display it runs on Xvfb.
#
# Usage: bench/startup/windows/startup_bench.sh [runs]   (after the mingw
# build: cmake --build --preset mingw)
set -euo pipefail
cd "$(dirname "$0")/../../.."
build=build/mingw
installer=$build/installer/src/main/nimbrel-installer-testbuild.exe
shipped=$build/installer/src/main/nimbrel-installer.exe
peer=$build/bench/startup/windows/startup_peer_win32.exe
floor=$build/bench/startup/windows/startup_peer_https.exe
for program in "$installer" "$shipped" "$peer" "$floor"; do
  if [[ ! -f "$program" ]]; then
    echo "$program is missing: build the mingw preset first" >&2
    exit 1
  fi
done

if [[ "${1:-}" == --on-display ]]; then
  shift
elif [[ -z "${DISPLAY:-}" ]]; then
  exec xvfb-run -a -s "-screen 0 1280x1024x24" "$0" --on-display "$@"
fi
runs=${1:-9}

work=$(mktemp -d /tmp/nimbrel-startup-bench-XXXXXX)
export WINEPREFIX=$work/prefix WINEDEBUG=-all NO_COLOR=1
wine=/usr/lib/wine/wine64
wineserver=/usr/lib/wine/wineserver
cleanup() {
  "$wineserver" -k 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
# A server that stays between the runs, then the prefix made.
mkdir -p "$WINEPREFIX"
"$wineserver" -p
"$wine" wineboot -i >/dev/null 2>&1

# Milliseconds from start until the program writes "first-frame", after
# which it closes its window and ends.
first_frame_ms() {
  local started line
  started=$(date +%s%N)
  while IFS= read -r line; do
    if [[ "$line" == *first-frame* ]]; then
      echo $((($(date +%s%N) - started) / 1000000))
      cat >/dev/null
      return 0
    fi
  done < <("$@" 2>/dev/null)
  echo "no first frame from: $*" >&2
  return 1
}

mkdir -p "$work/product"
product="Z:${work//\//\\}\\product"
# The self-update asks a store on a loopback port nothing listens on, with a
# well-formed key, as the Linux benchmark does.
run_installer() {
  NIMBREL_TEST_PRODUCT_DIR="$product" NIMBREL_TEST_FIRST_FRAME=close \
    NIMBREL_TEST_RELEASE_STORE_URL=https://127.0.0.1:9 \
    NIMBREL_TEST_RELEASE_PUBLIC_KEY=AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA= \
    first_frame_ms "$wine" "$installer"
}
run_peer() { first_frame_ms "$wine" "$peer"; }
run_floor() { first_frame_ms "$wine" "$floor"; }

median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

# One unmeasured run each, so all start from warm caches.
run_installer >/dev/null
run_peer >/dev/null
run_floor >/dev/null
installer_times=()
peer_times=()
floor_times=()
for ((i = 0; i < runs; i++)); do
  peer_times+=("$(run_peer)")
  floor_times+=("$(run_floor)")
  installer_times+=("$(run_installer)")
done
peer_ms=$(printf '%s\n' "${peer_times[@]}" | median)
floor_ms=$(printf '%s\n' "${floor_times[@]}" | median)
installer_ms=$(printf '%s\n' "${installer_times[@]}" | median)
size=$(stat -c %s "$shipped")
row() { printf '%-40s first frame %6d ms   (median of %d, under Wine)\n' "$1" "$2" "$runs"; }
row "minimal Win32 window" "$peer_ms"
row "window after one refused HTTPS request" "$floor_ms"
row "nimbrel-installer.exe" "$installer_ms"
awk -v a="$installer_ms" -v b="$peer_ms" -v f="$floor_ms" -v s="$size" \
  'BEGIN { printf "installer / window: %.2fx   installer / floor: %.2fx   nimbrel-installer.exe: %.1f MiB\n", a / b, a / f, s / 1048576 }'
