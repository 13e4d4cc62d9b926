#!/usr/bin/env bash
# The release archive as an integrator meets it: made by the i386-deploy tree
# (cmake --build --preset i386-deploy --target package), unpacked into an empty directory as a
# server's directory, checked with vca-host --check-load (the native one reads the files, the
# 32-bit one loads the plugin), then run by the 32-bit vca-host of the i386 tree, with the
# stand-ins of the i386 tree's standin/lib/libvek_*.so loaded first to play the server's
# libraries of those names, against the 32-bit simulated camera. Needs the i386 tree built (and the native one for the file-only check); exits
# non-zero, saying what failed, otherwise.
set -euo pipefail
cd "$(dirname "$0")/.."

fail() { echo "release-test: $*" >&2; exit 1; }

cmake --preset i386-deploy >/dev/null
cmake --build --preset i386-deploy --target package >build/logs/i386-deploy.package.log 2>&1 \
  || { cat build/logs/i386-deploy.package.log; fail "making the release archive failed"; }
version="$(sed -n 's/^project(.*VERSION \([0-9.]*\)).*/\1/p' CMakeLists.txt)"
archive="build/i386-deploy/packages/vca-metadata-plugin-$version-i386.tar.gz"
[ -f "$archive" ] || fail "no archive $archive"

work="$(mktemp -d)"
camera=""
cleanup() {
  if [ -n "$camera" ]; then kill "$camera" 2>/dev/null || true; wait "$camera" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
mkdir "$work/server"
tar -xzf "$archive" -C "$work/server"
plugin="$work/server/plugins/libvca_metadata_plugin.so"

expected="plugins/libvca_metadata_plugin.so plugins/vca/INSTALL.txt plugins/vca/manifest.json.example"
listed="$(cd "$work/server" && find . -type f | sed 's|^\./||' | sort | tr '\n' ' ')"
[ "$listed" = "$expected " ] || fail "the archive holds [$listed], expected [$expected]"
file -L "$plugin" | grep -q "ELF 32-bit LSB shared object, Intel 80386" || fail "$(file -L "$plugin")"
[ ! -e "$work/server/plugins/vca/manifest.json" ] || fail "the archive replaces the built-in manifest"

for host in build/native/bin/vca-host build/i386/bin/vca-host; do
  [ -x "$host" ] || continue
  "$host" --check-load "$plugin" >"$work/check-load.txt" 2>&1 \
    || { cat "$work/check-load.txt"; fail "$host --check-load $plugin found a problem"; }
done

# The i386 camera and host, as in scripts/demo.sh.
password="release-test-$$"
cat >"$work/camera.json" <<EOF
{"auth": "digest", "user": "admin", "password": "$password",
 "rules": [{"number": 1, "name": "Motion", "description": "Hall", "eventType": "md",
            "enabled": true, "tcpNotification": false}]}
EOF
build/i386/bin/vca-camera-sim --config "$work/camera.json" --scene >"$work/camera.log" 2>&1 &
camera=$!
port=""
for _ in $(seq 100); do
  port="$(sed -n 's/.*HTTP port: *\([0-9][0-9]*\).*/\1/p' "$work/camera.log")"
  [ -n "$port" ] && break
  kill -0 "$camera" 2>/dev/null || { cat "$work/camera.log"; fail "the simulated camera did not start"; }
  sleep 0.1
done
[ -n "$port" ] || fail "the simulated camera did not report its port"

manifest="$(build/i386/bin/vca-host --plugin "$plugin" --manifest)"
echo "$manifest" | grep -q "version $version+" || { echo "$manifest"; fail "vca-host --manifest shows no version $version"; }

# Motion fires every 4 s: 9 s give two started events.
cd "$work"
standins="$(ls "$OLDPWD"/build/i386/standin/lib/libvek_*.so | tr '\n' ' ')"
[ -n "$standins" ] || fail "no stand-ins in build/i386/standin/lib"
LD_PRELOAD="$standins" VCA_PASSWORD="$password" "$OLDPWD/build/i386/bin/vca-host" --plugin "$plugin" --url "http://127.0.0.1:$port" \
  --user admin --seconds 9 --json --log "$work/plugin.log" >"$work/host.json" 2>"$work/host.err" \
  || { cat "$work/host.err" "$work/plugin.log"; fail "vca-host failed with the unpacked plugin"; }
cd "$OLDPWD"
started="$(grep '"kind":"event"' "$work/host.json" | grep -c '"active":true' || true)"
[ "$started" -ge 1 ] || { cat "$work/host.json" "$work/plugin.log"; fail "no event from the unpacked plugin"; }
grep -q "vca_metadata_plugin" "$work/plugin.log" || fail "the unpacked plugin's log did not reach vca-host --log"
echo "release-test: $archive unpacked, checked and run: $started started events"
