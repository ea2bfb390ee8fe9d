#!/usr/bin/env bash
# The whole wizard end to end as the Windows program: the cloud simulator of
# the Linux build on 127.0.0.1, the installer's test build under Wine against
# it (portal, sites, release store, CA and release key all the simulator's;
# the store serves the Windows test service), driven through its three
# screens by window_driver.exe, from the empty setup screen to a service
# running on Wine's service manager and back to uninstalled. A site's
# administrator approves or denies the code in the simulator's page with
# curl; "Open Browser" reaches a stand-in browser registered in the prefix.
# A picture of every screen goes to the screenshot folder.
#
#   walkthrough.sh --simulator FILE --installer EXE --driver EXE --browser EXE \
#                  --service EXE --screenshots DIR
#
# Runs on a virtual display of its own (xvfb-run) in the Wine prefix named by
# WINEPREFIX; with --display it uses $DISPLAY instead. Everything else it
# writes is in a temporary folder, removed at the end.
set -euo pipefail

args=("$@")
on_display=0
simulator="" installer="" driver="" browser="" service="" shots=""
while (($#)); do
  case "$1" in
    --on-display) on_display=1 ;;
    --display) on_display=1 ;;
    --simulator) simulator=$2; shift ;;
    --installer) installer=$2; shift ;;
    --driver) driver=$2; shift ;;
    --browser) browser=$2; shift ;;
    --service) service=$2; shift ;;
    --screenshots) shots=$2; shift ;;
    *) echo "walkthrough.sh: unknown argument $1" >&2; exit 2 ;;
  esac
  shift
done
for given in simulator installer driver browser service shots; do
  if [[ -z "${!given}" ]]; then
    echo "walkthrough.sh: --$given is missing" >&2
    exit 2
  fi
done
if [[ ! -x "$simulator" ]]; then
  echo "walkthrough.sh: the cloud simulator $simulator is not built; build the default" \
    "preset first (cmake --preset default && cmake --build --preset default" \
    "--target nimbrel-cloud-sim)" >&2
  exit 1
fi
: "${WINEPREFIX:?WINEPREFIX must name the Wine prefix of the walkthrough}"
if ((on_display == 0)); then
  exec xvfb-run -a -s "-screen 0 1280x1024x24" "$0" --on-display "${args[@]}"
fi

export WINEPREFIX WINEDEBUG="${WINEDEBUG:--all}" NO_COLOR=1
# No menu entries or file associations of the prefix in the user's desktop.
export WINEDLLOVERRIDES="${WINEDLLOVERRIDES:-winemenubuilder.exe=d}"
# Arguments with non-ASCII text reach Windows programs through the locale.
export LC_ALL=C.UTF-8
wine=/usr/lib/wine/wine64
wineserver=/usr/lib/wine/wineserver

readonly display_name="Filiale Köln-Süd"
readonly service_name=quorvane-nimbrel
readonly setup_title="Quorvane Nimbrel Installer - Enter Setup Information"
readonly sites_title="Quorvane Nimbrel Installer - Authorization to sites that need internal access"
readonly service_title="Quorvane Nimbrel Installer - Nimbrel Service Status"
readonly denied_text="Failed with authorization flow\nBad response from server: error: access_denied The request was denied"

work=$(mktemp -d)
product="$work/product"
sim_pid="" installer_pid=""
passed=0

say() { printf '==> %s\n' "$*"; }

# shellcheck source=test_steps.sh
source "$(dirname "$0")/test_steps.sh"

finish() {
  local status=$?
  if ((passed == 0)); then
    echo "--- installer log" >&2
    cat "$product"/data/logs/installer/* >&2 2>/dev/null || echo "(none)" >&2
    echo "--- installer output" >&2
    cat "$work/installer.out" >&2 2>/dev/null || true
    echo "--- simulator log" >&2
    cat "$work/simulator.log" >&2 2>/dev/null || true
  fi
  if [[ -n "$sim_pid" ]]; then
    kill "$sim_pid" 2>/dev/null || true
    wait "$sim_pid" 2>/dev/null || true
  fi
  "$wineserver" -k 2>/dev/null || true
  if [[ -n "$installer_pid" ]]; then wait "$installer_pid" 2>/dev/null || true; fi
  rm -rf "$work"
  exit "$status"
}
trap finish EXIT

fail() {
  echo "walkthrough: $*" >&2
  exit 1
}

drive() {
  "$wine" "$driver" "$@"
}

# A picture of the installer's window content, once Wine has handed its last paint
# to the X server (a moment after the window changed).
shot() {
  local rect
  sleep 0.5
  rect=$(drive window-rect)
  mkdir -p "$shots"
  import -window root -crop "$rect" +repage "$shots/$1.png"
}

service_state() {
  "$wine" sc query "$service_name" 2>&1 | tr -d '\r' || true
}

say "Preparing the Wine prefix $WINEPREFIX"
"$wine" wineboot -i
"$wineserver" -w
# What an earlier run that failed half-way may have left registered.
"$wine" sc stop "$service_name" >/dev/null 2>&1 || true
"$wine" sc delete "$service_name" >/dev/null 2>&1 || true
# The stand-in browser opens http and https addresses (Wine reads the
# machine's classes). The desktop shell starts it with the shell's own
# environment, so its record's name is on the command line.
record="$work/browser-record"
for scheme in http https; do
  "$wine" reg add "HKLM\\Software\\Classes\\$scheme\\shell\\open\\command" /ve \
    /d "\"$(windows_path "$browser")\" \"$(windows_path "$record")\" \"%1\"" /f >/dev/null
done

say "Starting the cloud simulator"
start_simulator "$simulator" "$work/sim" "$work/simulator.log" --service-exe "$service"
addresses="$work/sim/addresses.json"
portal=$(jq -r .portal "$addresses")
store=$(jq -r .store "$addresses")
ca_file=$(jq -r .ca_file "$addresses")
client_id=$(jq -r '.client_ids[0]' "$addresses")
release_key=$(jq -r .release_public_key "$addresses")
mapfile -t sites < <(jq -r '.sites[]' "$addresses")
((${#sites[@]} == 3)) || fail "the simulator has ${#sites[@]} sites, not 3"
listen_port=$(drive free-port | tr -d '\r')

say "Starting the installer under Wine"
NIMBREL_TEST_PRODUCT_DIR=$(windows_path "$product") \
  NIMBREL_TEST_PORTAL_URL="$portal" \
  NIMBREL_TEST_RELEASE_STORE_URL="$store" \
  NIMBREL_TEST_EXTRA_ROOT_PEM=$(windows_path "$ca_file") \
  NIMBREL_TEST_RELEASE_PUBLIC_KEY="$release_key" \
  "$wine" "$installer" >"$work/installer.out" 2>&1 &
installer_pid=$!

say "Setup information"
drive wait-window wait-title "$setup_title" wait-text "0/36" wait-no-button Next
shot 01-setup-empty
drive type "Name to show in Quorvane Cloud Application's admin" "$display_name" \
  type "Client Id that was provided to you" "$client_id" \
  type "IP to listen on" 127.0.0.1 \
  type "Port to listen on" "$listen_port" \
  wait-text "Valid Client Id format" wait-text "Valid IP" wait-text "Valid port" wait-button Next
shot 02-setup-filled

say "Site authorization"
drive click Next wait-title "$sites_title" \
  wait-text "Setup each site that needs internal access" \
  wait-button-in-row "${sites[0]}" Authorize wait-button-in-row "${sites[1]}" Authorize \
  wait-button-in-row "${sites[2]}" Authorize wait-no-button Next
expected_setup=$(jq -n --arg id "$client_id" --arg name "$display_name" --argjson port "$listen_port" \
  '{client_id: $id, display_name: $name, port: $port, ip: "127.0.0.1", allowed_sites: []}')
[[ $(jq -S . "$product/config/setup.json") == "$(jq -S . <<<"$expected_setup")" ]] ||
  fail "the setup screen's Next saved $(cat "$product/config/setup.json"), not $expected_setup"
shot 03-site-list

user_codes=()
# Authorize: the code the window shows for the site; "Open Browser" hands the
# site's page to the browser.
start_authorization() {
  local site=$1 code
  drive click-in-row "$site" Authorize wait-button "Open Browser" \
    wait-text "Using a browser on this device or another visit" wait-text "and enter the code" >&2
  code=$(drive text-below "and enter the code" | tr -d '\r')
  [[ "$code" =~ ^[BCDFGHJKLMNPQRSTVWXZ]{4}-[BCDFGHJKLMNPQRSTVWXZ]{4}$ ]] ||
    fail "the code shown for $site is \"$code\""
  printf '%s' "$code"
}
open_browser() {
  local site=$1
  rm -f "$record"
  drive click "Open Browser"
  for _ in $(seq 300); do
    [[ -f "$record" ]] && break
    sleep 0.1
  done
  [[ "$(cat "$record" 2>/dev/null)" == "1"$'\n'"https://$site/device" ]] ||
    fail "the browser got \"$(cat "$record" 2>/dev/null)\" for $site"
}
# What the site's administrator does on the page: the form, then the code.
decide() {
  local site=$1 code=$2 action=$3
  curl -fsS --cacert "$ca_file" "https://$site/device" | grep -q 'action="/device"' ||
    fail "no form on https://$site/device"
  curl -fsS --cacert "$ca_file" -o /dev/null --data-urlencode "user_code=$code" \
    --data-urlencode "action=$action" "https://$site/device"
}

code=$(start_authorization "${sites[0]}")
user_codes+=("$code")
shot 04-site-waiting-for-approval
open_browser "${sites[0]}"
decide "${sites[0]}" "$code" approve
drive wait-button-in-row "${sites[0]}" Revoke wait-no-text "and enter the code" wait-button Next

code=$(start_authorization "${sites[1]}")
user_codes+=("$code")
open_browser "${sites[1]}"
decide "${sites[1]}" "$code" approve
drive wait-button-in-row "${sites[1]}" Revoke

code=$(start_authorization "${sites[2]}")
user_codes+=("$code")
decide "${sites[2]}" "$code" deny
drive wait-text "$denied_text" wait-button-in-row "${sites[2]}" Authorize
shot 05-sites-authorized-and-denied

registrations=$(curl -fsS --cacert "$ca_file" "$portal/sim/registrations")
[[ $(jq length <<<"$registrations") == 2 ]] || fail "registrations: $registrations"
jq -e --arg id "$client_id" --arg name "$display_name" --argjson port "$listen_port" \
  'all(.[]; .client_id == $id and .displayName == $name and .hostAddress == "127.0.0.1"
        and .hostPort == $port)' <<<"$registrations" >/dev/null ||
  fail "registrations: $registrations"
first_site_key=$(jq -r --arg site "${sites[0]}" '.[] | select(.site == $site) | .publicKey' \
  <<<"$registrations")
[[ -n "$first_site_key" ]] || fail "no registration of ${sites[0]}: $registrations"

drive click-in-row "${sites[1]}" Revoke wait-button-in-row "${sites[1]}" Authorize \
  wait-button-in-row "${sites[0]}" Revoke
shot 06-site-revoked

say "Service management"
# The installation's progress line shows for about a second, too short for
# a picture.
drive click Next wait-title "$service_title" wait-text "Installing service..."
drive wait-text "status: Running" \
  wait-buttons "Check Service Status,Stop Service,Uninstall Service,Back"
shot 08-service-running
[[ $(service_state) == *RUNNING* ]] || fail "sc query: $(service_state)"
expected_setup=$(jq -n --arg id "$client_id" --arg name "$display_name" --argjson port "$listen_port" \
  --arg site "${sites[0]}" --arg key "$first_site_key" \
  '{client_id: $id, display_name: $name, port: $port, ip: "127.0.0.1",
    allowed_sites: [{fqdn: $site, public_key: $key}]}')
[[ $(jq -S . "$product/config/setup.json") == "$(jq -S . <<<"$expected_setup")" ]] ||
  fail "the site screen's Next saved $(cat "$product/config/setup.json"), not $expected_setup"
cmp "$product/data/nimbrel.exe" "$service" ||
  fail "the installed executable is not the test service from the store"
[[ ! -e "$product/data/service.exe" ]] || fail "the archive's service.exe was left beside it"
[[ $(openssl x509 -noout -pubkey -in "$product/data/certs/cert.pem") == \
  "$(openssl pkey -pubout -in "$product/data/certs/key.pem")" ]] ||
  fail "the certificate and its key do not match"
log=$(cat "$product"/data/logs/installer/*)
[[ "$log" == *"Downloading binary from $store/quorvane-nimbrel-service-1.0.0-windows.zip"* ]] ||
  fail "the log names no download from the store"
for code in "${user_codes[@]}"; do
  [[ "$log" != *"$code"* ]] || fail "the log holds a user code"
done

drive click "Stop Service" wait-text "status: Stopped" \
  wait-buttons "Check Service Status,Start Service,Uninstall Service,Back"
[[ $(service_state) == *STOPPED* ]] || fail "sc query: $(service_state)"
shot 09-service-stopped

drive click "Start Service" wait-text "status: Running"
[[ $(service_state) == *RUNNING* ]] || fail "sc query: $(service_state)"

drive click "Uninstall Service" wait-text "status: Not Installed" \
  wait-buttons "Install Service,Back"
[[ $(service_state) != *RUNNING* && $(service_state) != *STOPPED* ]] ||
  fail "the service is still there: $(service_state)"
[[ -f "$product/data/nimbrel.exe" ]] || fail "removing the service removed its executable"
shot 10-service-uninstalled

drive close
status=0
wait "$installer_pid" || status=$?
installer_pid=""
((status == 0)) || fail "the installer ended with $status"
passed=1
say "The walkthrough passed; pictures in $shots"
