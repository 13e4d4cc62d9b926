#!/usr/bin/env bash
# Installs what is missing, builds every configuration and runs every test:
#   native              all tests
#   asan                all tests under AddressSanitizer (leak detection on) and UBSan
#   tsan                all tests under ThreadSanitizer
#   i386                all tests in the 32-bit x86 build the media server loads
#   i386-deploy         the plugin archive, which scripts/release-test.sh unpacks and checks
#                       and runs with the 32-bit tools archive of the i386 tree
# then a one-minute fault soak (scripts/soak.sh) in the asan and tsan trees, then the release
# test.
# The five trees build in parallel; the test runs follow one another. Exits non-zero when
# any build or test fails.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh --i386

presets=(native asan tsan i386 i386-deploy)
test_presets=(native asan tsan i386)
jobs=$(nproc)
build_jobs=$(( jobs / 4 + 1 ))
test_jobs=$(( jobs > 4 ? jobs : 4 ))

mkdir -p build/logs
for preset in "${presets[@]}"; do
  cmake --preset "$preset" >"build/logs/$preset.configure.log" 2>&1 || { cat "build/logs/$preset.configure.log"; exit 1; }
done

echo "test: building ${presets[*]}"
pids=()
for preset in "${presets[@]}"; do
  cmake --build --preset "$preset" -j "$build_jobs" >"build/logs/$preset.log" 2>&1 &
  pids+=($!)
done
failed=0
for i in "${!presets[@]}"; do
  if ! wait "${pids[$i]}"; then
    echo "test: the ${presets[$i]} build failed:"
    grep -E -A5 'error|Error|FAILED' "build/logs/${presets[$i]}.log" | head -60
    failed=1
  fi
done
[ "$failed" -eq 0 ] || exit 1

# The media server loads 32-bit x86 code only: the i386 plugin must be nothing else.
if file -L build/i386/plugins/*.so | grep -v "ELF 32-bit LSB shared object, Intel 80386"; then
  echo "test: the plugin of the i386 build is not 32-bit x86"
  exit 1
fi

# The sanitizer trees' programs carry their run-time options (cmake/Sanitizers.cmake).
for preset in "${test_presets[@]}"; do
  echo "test: running the $preset tests"
  ctest --preset "$preset" -j "$test_jobs" --timeout 300 || failed=1
done
# A short fault soak: a farm of cameras with faults against vca-host in both sanitizer trees at once.
echo "test: the fault soak (40 cameras, 60 s, asan and tsan)"
bash scripts/soak.sh 40 60 || failed=1
echo "test: the release archive"
bash scripts/release-test.sh || failed=1
[ "$failed" -eq 0 ] || { echo "test: some tests failed"; exit 1; }
echo "test: every configuration passed"
