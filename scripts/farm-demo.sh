#!/usr/bin/env bash
# Many cameras in one media server, on one machine: installs what is missing, builds, starts
# a simulated camera farm on loopback (a mix of faulty cameras among healthy ones, every rule
# firing on a schedule) and runs the plugin against all of them in one vca-host, which ends
# with a summary of the cameras that started and of those that failed, and why.
#   scripts/farm-demo.sh [CAMERAS [SECONDS]]
set -euo pipefail
cd "$(dirname "$0")/.."
cameras="${1:-200}"
seconds="${2:-60}"
faults="refuse=10%,reset=5%,silent=5%,garbage=5%,slow=5%,basic=5%,wrong-password=2%,oversize=3%"

bash scripts/setup.sh
cmake --preset native >/dev/null
cmake --build --preset native --target vca-host vca-camera-sim vca_metadata_plugin

bin=build/native/bin
demo=build/native/farm-demo
mkdir -p "$demo"
rm -rf "$demo/cameras.json" "$demo/cameras-passwords" "$demo/farm.log" "$demo/plugin.log"

"$bin/vca-camera-sim" --cameras "$cameras" --cameras-file "$demo/cameras.json" --faults "$faults" \
  --scene --quiet >"$demo/farm.log" 2>&1 &
farm=$!
trap 'kill "$farm" 2>/dev/null || true; wait "$farm" 2>/dev/null || true' EXIT

for _ in $(seq 300); do
  grep -q "^.* cameras file: " "$demo/farm.log" && break
  if ! kill -0 "$farm" 2>/dev/null; then
    echo "farm-demo: the camera farm did not start:"; cat "$demo/farm.log"; exit 1
  fi
  sleep 0.1
done
grep -q "^.* cameras file: " "$demo/farm.log" || { echo "farm-demo: the farm wrote no cameras file"; exit 1; }

echo "farm-demo: $cameras simulated cameras, faults $faults (the farm's log: $demo/farm.log)"
echo "farm-demo: running vca-host for $seconds s (the plugin's log: $demo/plugin.log)"
echo
status=0
"$bin/vca-host" --cameras "$demo/cameras.json" --seconds "$seconds" --log "$demo/plugin.log" || status=$?
exit "$status"
