#!/usr/bin/env bash
# Builds the fuzz targets (cmake --preset fuzz: clang 14, libFuzzer, ASan, UBSan) and runs each
# for SECONDS (default 60) over several cores, then prints per target the executions, the
# coverage (cov: edges, ft: features) and the findings.
#   scripts/fuzz.sh [SECONDS] [TARGET...]      default: every target of fuzz/
# VCA_FUZZ_JOBS sets the number of worker processes per target (default 4).
# Findings go to fuzz/crashes/<target>/, which the test command replays from then on; what
# the fuzzer learns goes to build/fuzz/corpus/<target>/ (the checked-in seeds stay as they are).
set -euo pipefail
cd "$(dirname "$0")/.."

seconds="${1:-60}"
if [ "$#" -gt 0 ]; then
  shift
fi
if ! [[ "$seconds" =~ ^[0-9]+$ ]] || [ "$seconds" -lt 1 ]; then
  echo "usage: scripts/fuzz.sh [SECONDS] [TARGET...]" >&2
  exit 2
fi
jobs="${VCA_FUZZ_JOBS:-4}"

all_targets=()
for directory in fuzz/*/; do
  name="$(basename "$directory")"
  if [ -d "fuzz/$name/corpus" ]; then
    all_targets+=("$name")
  fi
done
targets=("$@")
if [ "${#targets[@]}" -eq 0 ]; then
  targets=("${all_targets[@]}")
fi
for target in "${targets[@]}"; do
  if [ ! -d "fuzz/$target/corpus" ]; then
    echo "fuzz: no target '$target' (targets: ${all_targets[*]})" >&2
    exit 2
  fi
done

bash scripts/setup.sh --fuzz
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j4

mkdir -p build/fuzz/logs
results=()
# Absolute paths: a target may change its working directory (the manifest's does).
root="$(pwd)"
for target in "${targets[@]}"; do
  work="$root/build/fuzz/corpus/$target"
  crashes="$root/fuzz/crashes/$target"
  log="build/fuzz/logs/$target.log"
  mkdir -p "$work" "$crashes"
  before="$(find "$crashes" -maxdepth 1 -type f ! -name '.*' | wc -l)"
  options=(-fork="$jobs" -ignore_crashes=1 -ignore_timeouts=1 -ignore_ooms=1
    -max_total_time="$seconds" -timeout=30 -rss_limit_mb=2048 -artifact_prefix="$crashes/")
  if [ -f "fuzz/$target/$target.dict" ]; then
    options+=(-dict="$root/fuzz/$target/$target.dict")
  fi
  echo "fuzz: $target for ${seconds}s over $jobs processes (log: $log)"
  # The working corpus comes first: libFuzzer adds what it finds there.
  "build/fuzz/bin/${target}_fuzzer" "${options[@]}" "$work" "$root/fuzz/$target/corpus" >"$log" 2>&1 || true
  last="$(grep -E '^#[0-9]+: cov: ' "$log" | tail -n 1 || true)"
  executions="$(sed -nE 's/^#([0-9]+):.*/\1/p' <<<"$last")"
  coverage="$(sed -nE 's/.* cov: ([0-9]+) ft: ([0-9]+) .*/\1\/\2/p' <<<"$last")"
  after="$(find "$crashes" -maxdepth 1 -type f ! -name '.*' | wc -l)"
  results+=("$(printf '%-22s %14s %14s %9s' "$target" "${executions:-?}" "${coverage:-?}" "$((after - before))")")
done

echo
printf '%-22s %14s %14s %9s\n' target executions "cov/ft" findings
for line in "${results[@]}"; do
  echo "$line"
done
findings="$(find fuzz/crashes -mindepth 2 -maxdepth 2 -type f ! -name '.*' | wc -l)"
if [ "$findings" -gt 0 ]; then
  echo "fuzz: $findings reproducer(s) under fuzz/crashes/; the test command replays them"
fi
