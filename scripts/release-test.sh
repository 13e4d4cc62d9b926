#!/usr/bin/env bash
# The release archives as an integrator meets them:
#   the plugin archive (made by the i386-deploy tree), unpacked into an empty directory as a
#     server's directory: exactly its plugins/ files, 32-bit x86;
#   the 32-bit tools archive (made by the i386 tree) and, when the native tree is built, the
#     64-bit one: each unpacks into one directory named after it, holds the tools and their
#     private lib/vca-tools/ only, nothing named like a server's file;
#   from the unpacked 32-bit tools, as on the server itself: vca-host --check-load (text and
#     --json, the load really run) and --manifest --plugin on the unpacked plugin, then vca-host
#     with that plugin, the stand-ins of the i386 tree's standin/lib/libvek_*.so loaded first to
#     play the server's libraries of those names, against the unpacked 32-bit simulated camera.
# Needs the i386 tree built (cmake --build --preset i386); exits non-zero, saying what failed.
set -euo pipefail
cd "$(dirname "$0")/.."
root="$PWD"

fail() { echo "release-test: $*" >&2; exit 1; }

version="$(sed -n 's/^project(.*VERSION \([0-9.]*\)).*/\1/p' CMakeLists.txt)"
mkdir -p build/logs

# package PRESET: makes the archive of that tree.
package() {
  cmake --preset "$1" >"build/logs/$1.package.configure.log" 2>&1 \
    || { cat "build/logs/$1.package.configure.log"; fail "configuring $1 failed"; }
  cmake --build --preset "$1" --target package >"build/logs/$1.package.log" 2>&1 \
    || { cat "build/logs/$1.package.log"; fail "making the $1 archive failed"; }
}

[ -x build/i386/bin/vca-host ] || fail "the i386 tree is not built (cmake --build --preset i386)"
package i386-deploy
package i386
plugin_archive="build/i386-deploy/packages/vca-metadata-plugin-$version-i386.tar.gz"
tools_archive="build/i386/packages/vca-tools-$version-i386.tar.gz"
native_tools_archive=""
if [ -x build/native/bin/vca-host ]; then
  package native
  native_tools_archive="build/native/packages/vca-tools-$version-amd64.tar.gz"
fi
for archive in "$plugin_archive" "$tools_archive" $native_tools_archive; do
  [ -f "$archive" ] || fail "no archive $archive"
done

work="$(mktemp -d)"
camera=""
cleanup() {
  if [ -n "$camera" ]; then kill "$camera" 2>/dev/null || true; wait "$camera" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

# The plugin archive: the server's plugins/ files and nothing else, no directory of its own.
mkdir "$work/server"
tar -xzf "$plugin_archive" -C "$work/server"
plugin="$work/server/plugins/libvca_metadata_plugin.so"
expected="plugins/libvca_metadata_plugin.so plugins/vca/INSTALL.txt plugins/vca/manifest.json.example"
listed="$(cd "$work/server" && find . -type f | sed 's|^\./||' | sort | tr '\n' ' ')"
[ "$listed" = "$expected " ] || fail "$plugin_archive holds [$listed], expected [$expected]"
file -L "$plugin" | grep -q "ELF 32-bit LSB shared object, Intel 80386" || fail "$(file -L "$plugin")"
[ ! -e "$work/server/plugins/vca/manifest.json" ] || fail "the archive replaces the built-in manifest"

# check_tools_layout ARCHIVE ARCH ELF-KIND: one top-level directory named after the archive;
# bin/ with the two tools, INSTALL.txt, and the private lib/vca-tools/ (the load probe and,
# while the tools link any, libraries of ours); no plugin and nothing else in lib/.
check_tools_layout() {
  local archive="$1" arch="$2" kind="$3" top="vca-tools-$version-$2" entry name bad=""
  while IFS= read -r entry; do
    case "$entry" in
      "$top/" | "$top/bin/" | "$top/lib/" | "$top/lib/vca-tools/") ;;
      "$top/INSTALL.txt" | "$top/bin/vca-host" | "$top/bin/vca-camera-sim" | "$top/lib/vca-tools/vca-load-probe") ;;
      "$top/lib/vca-tools/"*.so) ;;
      *) bad="$bad $entry" ;;
    esac
  done < <(tar -tzf "$archive")
  [ -z "$bad" ] || fail "$archive holds what it must not (not under $top/, or not a tool):$bad"
  mkdir "$work/$arch"
  tar -xzf "$archive" -C "$work/$arch"
  [ "$(ls -A "$work/$arch")" = "$top" ] || fail "$archive unpacks into [$(ls -A "$work/$arch" | tr '\n' ' ')], not $top/"
  for name in bin/vca-host bin/vca-camera-sim lib/vca-tools/vca-load-probe INSTALL.txt; do
    [ -f "$work/$arch/$top/$name" ] || fail "$archive has no $top/$name"
  done
  for name in bin/vca-host bin/vca-camera-sim lib/vca-tools/vca-load-probe; do
    file -L "$work/$arch/$top/$name" | grep -q "$kind" || fail "$top/$name is not $kind: $(file -L "$work/$arch/$top/$name")"
  done
}
check_tools_layout "$tools_archive" i386 "ELF 32-bit LSB .*Intel 80386"
tools="$work/i386/vca-tools-$version-i386"
if [ -n "$native_tools_archive" ]; then
  check_tools_layout "$native_tools_archive" amd64 "ELF 64-bit LSB .*x86-64"
fi

# The check on the server itself: the 32-bit vca-host of the tools archive loads the plugin.
"$tools/bin/vca-host" --check-load "$plugin" >"$work/check-load.txt" 2>&1 \
  || { cat "$work/check-load.txt"; fail "the 32-bit vca-host --check-load $plugin found a problem"; }
grep -q "the plugin loaded and its entry point was found" "$work/check-load.txt" \
  || { cat "$work/check-load.txt"; fail "the 32-bit vca-host --check-load did not load the plugin"; }
"$tools/bin/vca-host" --check-load "$plugin" --json >"$work/check-load.json" 2>&1 \
  || { cat "$work/check-load.json"; fail "the 32-bit vca-host --check-load --json found a problem"; }
tail -n 1 "$work/check-load.json" | python3 -c '
import json, sys
verdict = json.loads(sys.stdin.read())
sys.exit(0 if verdict.get("kind") == "verdict" and verdict.get("loads") is True and verdict.get("load") == "passed" else 1)' \
  || { cat "$work/check-load.json"; fail "the --check-load --json verdict is not a passed load"; }
# The 64-bit tools check the 32-bit plugin through its loader's trace, and say what they leave out.
if [ -n "$native_tools_archive" ]; then
  native_tools="$work/amd64/vca-tools-$version-amd64"
  "$native_tools/bin/vca-host" --check-load "$plugin" >"$work/check-load-64.txt" 2>&1 \
    || { cat "$work/check-load-64.txt"; fail "the 64-bit vca-host --check-load $plugin found a problem"; }
  grep -q "Load: not run" "$work/check-load-64.txt" \
    || { cat "$work/check-load-64.txt"; fail "the 64-bit vca-host did not say that it cannot load a 32-bit plugin"; }
fi

manifest="$("$tools/bin/vca-host" --plugin "$plugin" --manifest)" \
  || { echo "$manifest"; fail "the 32-bit vca-host --manifest --plugin failed"; }
echo "$manifest" | grep -q "version $version+" || { echo "$manifest"; fail "vca-host --manifest shows no version $version"; }

# The 32-bit camera and host of the tools archive, as in scripts/demo.sh; the configuration,
# which holds the password, is its owner's only.
password="release-test-$$-$RANDOM"
(
  umask 077
  cat >"$work/camera.json" <<EOF
{"auth": "digest", "user": "admin", "password": "$password",
 "rules": [{"number": 1, "name": "Motion", "description": "Hall", "eventType": "md",
            "enabled": true, "tcpNotification": false}]}
EOF
)
"$tools/bin/vca-camera-sim" --config "$work/camera.json" --scene >"$work/camera.log" 2>&1 &
camera=$!
port=""
for _ in $(seq 100); do
  port="$(sed -n 's/.*HTTP port: *\([0-9][0-9]*\).*/\1/p' "$work/camera.log")"
  [ -n "$port" ] && break
  kill -0 "$camera" 2>/dev/null || { cat "$work/camera.log"; fail "the simulated camera did not start"; }
  sleep 0.1
done
[ -n "$port" ] || fail "the simulated camera did not report its port"
! grep -q "$password" "$work/camera.log" || fail "the simulated camera's output holds its password"

# Motion fires every 4 s: 9 s give two started events.
cd "$work"
standins="$(ls "$root"/build/i386/standin/lib/libvek_*.so | tr '\n' ' ')"
[ -n "$standins" ] || fail "no stand-ins in build/i386/standin/lib"
LD_PRELOAD="$standins" VCA_PASSWORD="$password" "$tools/bin/vca-host" --plugin "$plugin" --url "http://127.0.0.1:$port" \
  --user admin --seconds 9 --json --log "$work/plugin.log" >"$work/host.json" 2>"$work/host.err" \
  || { cat "$work/host.err" "$work/plugin.log"; fail "vca-host failed with the unpacked plugin"; }
cd "$root"
started="$(grep '"kind":"event"' "$work/host.json" | grep -c '"active":true' || true)"
[ "$started" -ge 1 ] || { cat "$work/host.json" "$work/plugin.log"; fail "no event from the unpacked plugin"; }
grep -q "vca_metadata_plugin" "$work/plugin.log" || fail "the unpacked plugin's log did not reach vca-host --log"
echo "release-test: $plugin_archive and $tools_archive${native_tools_archive:+ and $native_tools_archive} unpacked and checked; the 32-bit tools loaded the plugin and ran it: $started started events"
