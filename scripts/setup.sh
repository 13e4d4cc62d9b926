#!/usr/bin/env bash
# Installs what the build, the tests and the demo need on Debian 12, as root or with sudo.
# Idempotent: packages that are already there are left alone, and the package lists are
# refreshed only when something is missing.
#   scripts/setup.sh            native packages
#   scripts/setup.sh --i386     also the 32-bit x86 packages
#   scripts/setup.sh --fuzz     also clang 14 and libFuzzer, for scripts/fuzz.sh
set -euo pipefail
cd "$(dirname "$0")/.."

SUDO=""
if [ "$(id -u)" -ne 0 ]; then
  SUDO="sudo"
fi

packages=(
  build-essential cmake ninja-build pkg-config file binutils
  qtbase5-dev libasio-dev libcurl4-openssl-dev
  libgtest-dev libgmock-dev libbenchmark-dev libcpp-httplib-dev
)
for option in "$@"; do
  if [ "$option" = "--fuzz" ]; then
    packages+=(clang-14 libclang-rt-14-dev)
  fi
done

missing=()
for package in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$package")
  fi
done
if [ "${#missing[@]}" -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
else
  echo "setup: native packages present"
fi

for option in "$@"; do
  if [ "$option" = "--i386" ]; then
    bash scripts/install-i386-packages.sh
  fi
done
