#!/usr/bin/env bash
# The plugin's main job, on one machine: installs what is missing, builds, starts a simulated
# VCA camera on loopback in its scene mode and runs the plugin against it for about 20
# seconds with vca-host, which loads it as a media server does and prints every event.
#   scripts/demo.sh [SECONDS]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-20}"

bash scripts/setup.sh
cmake --preset native >/dev/null
cmake --build --preset native --target vca-host vca-camera-sim vca_metadata_plugin

bin=build/native/bin
demo=build/native/demo
mkdir -p "$demo"
rm -f "$demo/camera.log" "$demo/plugin.log"

# A password made for this run only; the camera's configuration is readable by its owner only.
password="$(head -c 18 /dev/urandom | base64 | tr -dc 'A-Za-z0-9' | head -c 16)"
(
  umask 077
  cat >"$demo/camera.json" <<EOF
{
  "bindAddress": "127.0.0.1",
  "auth": "digest",
  "user": "admin",
  "password": "$password",
  "unitName": "VCA-DEMO",
  "rules": [
    {"number": 1, "name": "Motion Hall", "description": "Motion in the hall", "eventType": "md",
     "enabled": true, "tcpNotification": false},
    {"number": 2, "name": "Line Crossing", "description": "Entrance line", "eventType": "vca",
     "enabled": true, "tcpNotification": false},
    {"number": 3, "name": "Face Detection", "description": "Left disabled", "eventType": "fd",
     "enabled": false, "tcpNotification": false}
  ]
}
EOF
)

"$bin/vca-camera-sim" --config "$demo/camera.json" --scene >"$demo/camera.log" 2>&1 &
camera=$!
trap 'kill "$camera" 2>/dev/null || true; wait "$camera" 2>/dev/null || true' EXIT

port=""
for _ in $(seq 100); do
  port="$(sed -n 's/.*HTTP port: *\([0-9][0-9]*\).*/\1/p' "$demo/camera.log")"
  [ -n "$port" ] && break
  if ! kill -0 "$camera" 2>/dev/null; then
    echo "demo: the simulated camera did not start:"; cat "$demo/camera.log"; exit 1
  fi
  sleep 0.1
done
[ -n "$port" ] || { echo "demo: the simulated camera did not report its port"; exit 1; }

echo "demo: simulated camera at http://127.0.0.1:$port (its log: $demo/camera.log)"
echo "demo: running vca-host for $seconds s (the plugin's log: $demo/plugin.log)"
echo
VCA_PASSWORD="$password" "$bin/vca-host" --url "http://127.0.0.1:$port" --user admin \
  --seconds "$seconds" --log "$demo/plugin.log"
