# Steps the Windows end-to-end scripts (walkthrough.sh, release_update.sh)
# share; sourced by them, which define `fail`.

# The folder as a Windows program sees it (drive Z: is the root).
windows_path() {
  local path
  path=$(realpath -m "$1")
  printf 'Z:%s' "${path//\//\\}"
}

# Starts the cloud simulator SIMULATOR in the background with its state in
# STATE and the further arguments, its output in LOG; sets sim_pid and
# returns once the simulator has written STATE/addresses.json.
# Usage: start_simulator SIMULATOR STATE LOG [ARGUMENTS...]
start_simulator() {
  local simulator=$1 state=$2 log=$3
  shift 3
  "$simulator" --state "$state" "$@" >"$log" 2>&1 &
  sim_pid=$!
  for _ in $(seq 300); do
    [[ -f "$state/addresses.json" ]] && return 0
    kill -0 "$sim_pid" 2>/dev/null || fail "the simulator ended"
    sleep 0.1
  done
  fail "the simulator wrote no addresses"
}
