#!/usr/bin/env bash
# The fault soak: a simulated camera farm with a mix of faults, run against vca-host --cameras
# in the AddressSanitizer and ThreadSanitizer trees at once, a tenth of the managers restarted
# every minute (every quarter of the run when it is shorter than 4 minutes). Prints a table of
# the checks and exits non-zero when any fails (memory by its trend: the last third of the run
# flat or settling, see scripts/soak_table.py):
#   scripts/soak.sh [CAMERAS] [SECONDS]      default 200 cameras, 600 s
# VCA_SOAK_TREES names the build trees (default "asan tsan"); they must be built
# (cmake --build --preset asan ...). Each tree's files are in $VCA_SOAK_DIR/<tree>/ (default
# build/soak): the farm's output, vca-host's JSON lines and standard error, the plugin's log.
set -euo pipefail
cd "$(dirname "$0")/.."

cameras="${1:-200}"
seconds="${2:-600}"
if ! [[ "$cameras" =~ ^[0-9]+$ && "$seconds" =~ ^[0-9]+$ ]] || [ "$cameras" -lt 1 ] || [ "$seconds" -lt 10 ]; then
  echo "usage: scripts/soak.sh [CAMERAS] [SECONDS]   (1 camera or more, 10 s or more)" >&2
  exit 2
fi
read -r -a trees <<<"${VCA_SOAK_TREES:-asan tsan}"
out="${VCA_SOAK_DIR:-build/soak}"
faults="refuse=10%,reset=5%,silent=5%,garbage=5%,slow=5%,basic=5%,wrong-password=2%,oversize=3%"
period=60
if [ "$seconds" -lt 240 ]; then
  period=$(( seconds / 4 ))
fi
churn="0.1/$period"

for tree in "${trees[@]}"; do
  for program in vca-host vca-camera-sim; do
    if [ ! -x "build/$tree/bin/$program" ]; then
      echo "soak: build/$tree/bin/$program is missing: build the tree first (cmake --build --preset $tree)" >&2
      exit 2
    fi
  done
done

# The programs carry the sanitizers' options of the test command (cmake/Sanitizers.cmake); a
# small quarantine of freed blocks is added, so that AddressSanitizer's memory levels off within
# the first minute and the memory check sees the plugin's own growth (the tests keep the default).
export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}quarantine_size_mb=16"
# Both programs hold a few descriptors per camera.
ulimit -n "$(ulimit -Hn)"

pids=()
cleanup() {
  for pid in "${pids[@]}"; do
    kill "$pid" 2>/dev/null || true
  done
}
trap cleanup EXIT INT TERM

# One tree's run: the farm, vca-host against it, then the farm ended with SIGTERM.
soak_tree() {
  local tree="$1" dir="$out/$1"
  rm -rf "$dir"
  mkdir -p "$dir"
  "build/$tree/bin/vca-camera-sim" --cameras "$cameras" --cameras-file "$dir/cameras.json" \
    --faults "$faults" --scene --quiet >"$dir/farm.out" 2>"$dir/farm.err" &
  local farm=$! host=""
  trap 'kill $farm $host 2>/dev/null || true' EXIT
  trap 'exit 1' INT TERM
  local waited=0
  until grep -q 'cameras file: ' "$dir/farm.out" 2>/dev/null; do
    if ! kill -0 "$farm" 2>/dev/null || [ "$waited" -ge 1200 ]; then
      echo "soak: the $tree farm did not write its cameras file (see $dir/farm.err)" >&2
      kill "$farm" 2>/dev/null || true
      wait "$farm" 2>/dev/null || true
      echo "-1" >"$dir/host.status"
      echo "-1" >"$dir/farm.status"
      return
    fi
    sleep 0.1
    waited=$(( waited + 1 ))
  done
  local status=0
  "build/$tree/bin/vca-host" --cameras "$dir/cameras.json" --json --seconds "$seconds" --churn "$churn" \
    --log "$dir/plugin.log" >"$dir/host.jsonl" 2>"$dir/host.err" &
  host=$!
  wait "$host" || status=$?
  host=""
  echo "$status" >"$dir/host.status"
  kill -TERM "$farm" 2>/dev/null || true
  status=0
  wait "$farm" || status=$?
  echo "$status" >"$dir/farm.status"
}

echo "soak: $cameras cameras for $seconds s in ${trees[*]}, faults $faults, churn $churn"
began=$(date +%s)
for tree in "${trees[@]}"; do
  soak_tree "$tree" &
  pids+=($!)
done
for pid in "${pids[@]}"; do
  wait "$pid" || true
done
pids=()
echo "soak: finished in $(( $(date +%s) - began )) s"

python3 scripts/soak_table.py --cameras "$cameras" --seconds "$seconds" --churn "$churn" \
  "${trees[@]/#/$out/}"
