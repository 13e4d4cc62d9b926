#!/usr/bin/env bash
# Installs what the 32-bit x86 build (cmake --preset i386) needs, beside the native packages:
# the multilib compiler and the i386 development packages of the project's libraries.
# Idempotent: does nothing but check when everything is already there.
#
# Multi-Arch "same" packages must carry the same version in both architectures, so apt may
# upgrade some native packages (libc6, libssl3, ...) to the mirror's current version.
set -euo pipefail

# The i386 packages the build uses (cpp-httplib: the HTTP client's test servers). The native
# moc/rcc (qtbase5-dev-tools) serve both builds; standalone Asio (libasio-dev) is
# architecture-independent.
readonly kPackages=(
    g++-multilib
    qtbase5-dev:i386
    libcurl4-openssl-dev:i386
    libgtest-dev:i386
    libgmock-dev:i386
    libcpp-httplib-dev:i386
)

log()
{
    echo "install-i386-packages: $*"
}

run()
{
    log "+ ${sudo[*]}${sudo:+ }$*"
    "${sudo[@]}" "$@"
}

isInstalled()
{
    [[ "$(dpkg-query -W -f='${db:Status-Status}' "$1" 2>/dev/null)" == "installed" ]]
}

hasI386Lists()
{
    compgen -G "/var/lib/apt/lists/*_binary-i386_Packages*" >/dev/null
}

missing=()
for package in "${kPackages[@]}"; do
    if ! isInstalled "${package}"; then
        missing+=("${package}")
    fi
done
if [[ ${#missing[@]} -eq 0 ]]; then
    log "all i386 packages are installed: ${kPackages[*]}"
    exit 0
fi
log "missing: ${missing[*]}"

sudo=()
if [[ "$(id -u)" -ne 0 ]]; then
    if ! command -v sudo >/dev/null; then
        log "not root and no sudo: run this script as root" >&2
        exit 1
    fi
    sudo=(sudo)
fi

needUpdate=0
if ! dpkg --print-foreign-architectures | grep -qx i386; then
    run dpkg --add-architecture i386
    needUpdate=1
fi
if ! hasI386Lists; then
    needUpdate=1
fi
if [[ ${needUpdate} -eq 1 ]]; then
    run apt-get update -q -o DPkg::Lock::Timeout=300
fi

install()
{
    run env DEBIAN_FRONTEND=noninteractive \
        apt-get install -y -q --no-install-recommends -o DPkg::Lock::Timeout=300 "${missing[@]}"
}
# Package lists that are present but stale make the download fail: refresh them once and retry.
if ! install; then
    if [[ ${needUpdate} -eq 1 ]]; then
        exit 1
    fi
    log "install failed; refreshing the package lists and retrying once"
    run apt-get update -q -o DPkg::Lock::Timeout=300
    install
fi
log "installed: ${missing[*]}"
