#!/usr/bin/env bash
# A release made by scripts/release, end to end under Wine: with keys and a
# code-signing authority of its own, the test makes release 1.2.4 (its
# program built to talk to the cloud simulator on 127.0.0.1 and to keep its
# files in a test folder), publishes it to an S3-compatible server on
# loopback (s3rver, installed from tests/s3-server's lock file) and puts it in
# the simulator's store. Then the test build of 1.2.3:
#  - finds 1.2.4 in the simulator's store, replaces itself and restarts into
#    it: the restarted program logs 1.2.4 (and no development-build line), and
#    the executable at the program's path is the release's and verifies with
#    osslsigncode against the test authority;
#  - finds 1.2.4 in the published store and updates to it the same way;
#  - refuses 1.2.4 signed with another Ed25519 key, and 1.2.4 whose archive
#    was changed after signing: its executable stays as it was and nothing is
#    left in its data folder but its log.
#
#   release_update.sh --simulator FILE --installer EXE --service EXE --build-dir DIR
#
# Runs in the Wine prefix named by WINEPREFIX, without a display: the
# programs end when their window cannot open, after the update and the start
# line. Everything else goes to a temporary folder, removed at the end;
# DIR keeps the release builds (so later runs reuse their objects) and the
# S3 server's packages.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source_dir=$(cd "$here/../../.." && pwd)

simulator="" installer="" service="" build_dir=""
while (($#)); do
  case "$1" in
    --simulator) simulator=$2 ;;
    --installer) installer=$2 ;;
    --service) service=$2 ;;
    --build-dir) build_dir=$2 ;;
    *) echo "release_update.sh: unknown argument $1" >&2; exit 2 ;;
  esac
  shift 2
done
for given in simulator installer service build_dir; do
  [[ -n "${!given}" ]] || { echo "release_update.sh: --${given//_/-} is missing" >&2; exit 2; }
done
if [[ ! -x "$simulator" ]]; then
  echo "release_update.sh: the cloud simulator $simulator is not built; build the default" \
    "preset first (cmake --preset default && cmake --build --preset default" \
    "--target nimbrel-cloud-sim)" >&2
  exit 1
fi
: "${WINEPREFIX:?WINEPREFIX must name the Wine prefix of the test}"
export WINEPREFIX WINEDEBUG="${WINEDEBUG:--all}" NO_COLOR=1
export WINEDLLOVERRIDES="${WINEDLLOVERRIDES:-winemenubuilder.exe=d}"
unset DISPLAY WAYLAND_DISPLAY
wine=/usr/lib/wine/wine64
wineserver=/usr/lib/wine/wineserver

work=$(mktemp -d)
sim_pid="" s3_pid=""
passed=0
say() { printf '==> %s\n' "$*"; }
fail() {
  echo "release_update: $*" >&2
  exit 1
}
finish() {
  local status=$?
  if ((passed == 0)); then
    echo "--- installer log" >&2
    cat "$work"/product/data/logs/installer/* >&2 2>/dev/null || echo "(none)" >&2
    for file in "$work"/*.out "$work"/simulator.log "$work"/s3.log; do
      [[ -f "$file" ]] || continue
      echo "--- $(basename "$file")" >&2
      cat "$file" >&2
    done
  fi
  for pid in "$sim_pid" "$s3_pid"; do
    [[ -n "$pid" ]] || continue
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  "$wineserver" -k 2>/dev/null || true
  rm -rf "$work"
  exit "$status"
}
trap finish EXIT

# shellcheck source=test_steps.sh
source "$(dirname "$0")/test_steps.sh"

say "Preparing the Wine prefix $WINEPREFIX"
"$wine" wineboot -i >"$work/wineboot.out" 2>&1
"$wineserver" -w

say "Test keys and a test code-signing authority"
mkdir -p "$work/keys"
(
  cd "$work/keys"
  umask 077
  openssl genpkey -algorithm ed25519 -out release-key.pem
  openssl genpkey -algorithm ed25519 -out other-release-key.pem
  openssl req -x509 -newkey rsa:2048 -nodes -keyout ca-key.pem -out ca.pem -days 2 \
    -subj "/CN=Nimbrel test code-signing authority" \
    -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign
  openssl req -newkey rsa:2048 -nodes -keyout signer-key.pem -out signer.csr \
    -subj "/O=Quorvane test/CN=Quorvane test publisher"
  printf '%s\n' basicConstraints=CA:FALSE keyUsage=critical,digitalSignature \
    extendedKeyUsage=codeSigning >signer.ext
  openssl x509 -req -in signer.csr -CA ca.pem -CAkey ca-key.pem -CAcreateserial -days 2 \
    -extfile signer.ext -out signer.pem
) >"$work/keys.out" 2>&1 || fail "making the test keys failed"
public_key=$(openssl pkey -in "$work/keys/release-key.pem" -pubout -outform DER | tail -c 32 | base64)

say "Starting the cloud simulator"
start_simulator "$simulator" "$work/sim" "$work/simulator.log" \
  --release-key "$work/keys/release-key.pem" --service-exe "$service"
sim_store=$(jq -r .store "$work/sim/addresses.json")
sim_portal=$(jq -r .portal "$work/sim/addresses.json")
sim_ca=$(jq -r .ca_file "$work/sim/addresses.json")
[[ $(jq -r .release_public_key "$work/sim/addresses.json") == "$public_key" ]] ||
  fail "the simulator signs with another key than the test's"

say "Starting an S3-compatible server on loopback"
s3_packages="$build_dir/s3-server"
if ! cmp -s "$source_dir/tests/s3-server/package-lock.json" "$s3_packages/package-lock.json" ||
  [[ ! -x "$s3_packages/node_modules/.bin/s3rver" ]]; then
  rm -rf "$s3_packages" && mkdir -p "$s3_packages"
  cp "$source_dir/tests/s3-server/package.json" "$source_dir/tests/s3-server/package-lock.json" \
    "$s3_packages/"
  (cd "$s3_packages" && npm ci --no-audit --no-fund --ignore-scripts) >"$work/npm.out" 2>&1 ||
    fail "npm could not install s3rver from tests/s3-server/package-lock.json"
fi
# Its TLS certificate comes from the simulator's authority, which the test
# build trusts already.
(
  cd "$work/keys"
  openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout s3-key.pem -out s3.csr \
    -subj /CN=127.0.0.1
  printf 'subjectAltName=IP:127.0.0.1\nextendedKeyUsage=serverAuth\n' >s3.ext
  openssl x509 -req -in s3.csr -CA "$sim_ca" -CAkey "$work/sim/ca/ca-key.pem" -CAcreateserial \
    -days 2 -extfile s3.ext -out s3.pem
) >"$work/s3-keys.out" 2>&1 || fail "making the S3 server's certificate failed"
mkdir -p "$work/s3"
"$s3_packages/node_modules/.bin/s3rver" -d "$work/s3" -a 127.0.0.1 -p 0 \
  --key "$work/keys/s3-key.pem" --cert "$work/keys/s3.pem" \
  --configure-bucket nimbrel-releases >"$work/s3.log" 2>&1 &
s3_pid=$!
s3_port=""
for _ in $(seq 300); do
  s3_port=$(sed -n 's/.*listening on 127\.0\.0\.1:\([0-9][0-9]*\).*/\1/p' "$work/s3.log")
  [[ -n "$s3_port" ]] && break
  kill -0 "$s3_pid" 2>/dev/null || fail "the S3 server ended"
  sleep 0.1
done
[[ -n "$s3_port" ]] || fail "the S3 server names no port"
s3_endpoint="https://127.0.0.1:$s3_port"

say "Making release 1.2.4 with scripts/release"
product="$work/product"
release="$work/release"
# s3rver's fixed test credentials; nothing here can reach a real store.
AWS_ACCESS_KEY_ID=S3RVER AWS_SECRET_ACCESS_KEY=S3RVER AWS_DEFAULT_REGION=us-east-1 \
  AWS_CA_BUNDLE="$sim_ca" AWS_CONFIG_FILE=/dev/null AWS_SHARED_CREDENTIALS_FILE=/dev/null \
  "$source_dir/scripts/release" --version 1.2.4 --signing-key "$work/keys/release-key.pem" \
  --code-signing-cert "$work/keys/signer.pem" --code-signing-key "$work/keys/signer-key.pem" \
  --code-signing-ca "$work/keys/ca.pem" --service "$service" --out "$release" \
  --publish s3://nimbrel-releases --endpoint-url "$s3_endpoint" \
  --build-dir "$build_dir/release" \
  --test-build-setting "NIMBREL_PRODUCT_DIR=$(windows_path "$product")" \
  --test-build-setting "NIMBREL_RELEASE_STORE_URL=$sim_store" \
  --test-build-setting "NIMBREL_PORTAL_URL=$sim_portal" \
  --test-build-setting "NIMBREL_EXTRA_CA_FILE=$sim_ca" >"$work/release.out" 2>&1 ||
  fail "scripts/release failed"
installer_zip=quorvane-nimbrel-installer-1.2.4-windows.zip
service_zip=quorvane-nimbrel-service-1.2.4-windows.zip
[[ "$(ls "$release" | sort)" == "$(printf '%s\n' SHA256SUMS nimbrel-installer.exe "$installer_zip" \
  "$service_zip" | sort)" ]] || fail "the release folder holds: $(ls "$release")"
(cd "$release" && sha256sum --check --quiet SHA256SUMS) || fail "SHA256SUMS does not match"
[[ "$(unzip -Z1 "$release/$installer_zip")" == installer.exe ]] || fail "the installer archive's entries"
[[ "$(unzip -Z1 "$release/$service_zip")" == service.exe ]] || fail "the service archive's entries"
unzip -p "$release/$service_zip" service.exe | cmp - "$service" || fail "the service archive's service.exe"
unzip -p "$release/$installer_zip" installer.exe | cmp - "$release/nimbrel-installer.exe" ||
  fail "the installer archive's installer.exe is not the signed program"
# Every sum it wrote, it printed.
while IFS= read -r line; do
  grep -qxF "$line" "$work/release.out" || fail "scripts/release did not print \"$line\""
done <"$release/SHA256SUMS"
release_sign="$build_dir/release/tools/tools/release-sign/release-sign"
for object in "$installer_zip" "$service_zip"; do
  curl -fsS --cacert "$sim_ca" -o "$work/published-$object" "$s3_endpoint/nimbrel-releases/$object" ||
    fail "$object was not published"
  cmp "$work/published-$object" "$release/$object" || fail "the published $object differs"
done

cp "$release/$installer_zip" "$release/$service_zip" "$work/sim/store/"

# Runs a fresh copy of the test build of 1.2.3 against STORE (its product
# folder emptied first); its console output goes to NAME.out. Echoes its exit
# code.
program="$work/program/nimbrel-installer.exe"
run_test_build() {
  local name=$1 store=$2 status=0
  rm -rf "$product" "$work/program"
  mkdir -p "$work/program"
  cp "$installer" "$program"
  NIMBREL_TEST_PRODUCT_DIR=$(windows_path "$product") \
    NIMBREL_TEST_RELEASE_STORE_URL="$store" \
    NIMBREL_TEST_PORTAL_URL="$sim_portal" \
    NIMBREL_TEST_EXTRA_ROOT_PEM=$(windows_path "$sim_ca") \
    NIMBREL_TEST_RELEASE_PUBLIC_KEY="$public_key" \
    "$wine" "$program" >"$work/$name.out" 2>&1 || status=$?
  # The restarted program, if any, is done too. A build that keeps
  # updating and restarting itself would never be: that fails the run.
  if ! timeout 300 "$wineserver" -w; then
    echo "$name: the programs were still running after 300 s" >>"$work/$name.out"
    status=124
  fi
  echo "$status"
}
installer_log() { cat "$product"/data/logs/installer/* 2>/dev/null || true; }
# The message of each log line, without its time and level.
log_messages() { installer_log | tr -d '\r' | sed -E 's/^[^ ]+ +[A-Z]+ [a-z_]+: //'; }

updated_to_release() {
  local name=$1 status=$2
  ((status == 0)) || fail "$name: the test build ended with $status"
  grep -q "New release found! v1.2.3 --> v1.2.4" "$work/$name.out" ||
    fail "$name: the test build did not find 1.2.4"
  local messages
  messages=$(log_messages)
  # The restarted program's start line, with nothing after it about a
  # development build: it is the release.
  grep -qx "Starting Quorvane Nimbrel ui 1.2.4" <<<"$messages" ||
    fail "$name: the restarted program's log names no 1.2.4"
  ! grep -q "development build" <<<"$messages" || fail "$name: the release calls itself a development build"
  ! grep -q "Starting Quorvane Nimbrel ui 1.2.3" <<<"$messages" || fail "$name: 1.2.3 opened its window"
  cmp "$program" "$release/nimbrel-installer.exe" || fail "$name: the program's path holds another build"
  osslsigncode verify -CAfile "$work/keys/ca.pem" -in "$program" >"$work/$name-verify.out" 2>&1 ||
    fail "$name: the updated program's Authenticode signature does not verify"
}

say "The test build of 1.2.3 updates itself from the simulator's store"
updated_to_release simulator "$(run_test_build simulator "$sim_store")"

say "The test build of 1.2.3 finds the published release and updates itself"
updated_to_release published "$(run_test_build published "$s3_endpoint/nimbrel-releases")"

refused() {
  local name=$1 status=$2
  local messages
  messages=$(log_messages)
  grep -q "^Failed to update installer: SignatureError: " <<<"$messages" ||
    fail "$name: no signature error in the log"
  cmp "$program" "$installer" || fail "$name: the program was replaced"
  # It goes on as 1.2.3, which says it is a development build; its window
  # cannot open without a display.
  grep -A1 -x "Starting Quorvane Nimbrel ui 1.2.3" <<<"$messages" | tail -n 1 |
    grep -q "^This is a development build" || fail "$name: no development-build line after the start line"
  ((status == 1)) || fail "$name: the test build ended with $status, not 1 (no display)"
  [[ "$(ls -A "$product/data")" == logs ]] || fail "$name: left in the data folder: $(ls -A "$product/data")"
}

say "A release signed with another key is refused"
"$release_sign" "$work/sim/store/$installer_zip" "$work/keys/other-release-key.pem" >/dev/null
refused other-key "$(run_test_build other-key "$sim_store")"

say "A release whose archive was changed after signing is refused"
cp "$release/$installer_zip" "$work/sim/store/$installer_zip"
# One byte inside the program's compressed data, its bits flipped.
changed="$work/sim/store/$installer_zip"
byte=$(od -An -tu1 -j4096 -N1 "$changed" | tr -d ' ')
printf "\\x$(printf %02x $((byte ^ 255)))" | dd of="$changed" bs=1 seek=4096 conv=notrunc status=none
! cmp -s "$changed" "$release/$installer_zip" || fail "the archive is unchanged"
refused changed "$(run_test_build changed "$sim_store")"

passed=1
say "The release passed end to end"
