#!/usr/bin/env bash
# Builds the benchmarks in the native tree (RelWithDebInfo) and runs them all, each against its
# baseline measured in the same run; bench/README.md explains the figures. About 45 minutes,
# most of it the many-cameras benchmark (three rounds of 60 s windows at each N).
#
#   scripts/bench.sh [--preset NAME] [--quick]
#
# --quick: fewer repetitions, one round of short windows (about four minutes), for a first look.
set -euo pipefail
cd "$(dirname "$0")/.."

preset=native
quick=0
while [[ $# -gt 0 ]]; do
  case "$1" in
    --preset) preset="$2"; shift 2 ;;
    --quick) quick=1; shift ;;
    *) echo "usage: scripts/bench.sh [--preset NAME] [--quick]" >&2; exit 2 ;;
  esac
done

command -v curl >/dev/null || { echo "curl is missing: run scripts/setup.sh" >&2; exit 1; }
# 10000 cameras need about 10000 descriptors in the measured process.
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true
if [[ $(ulimit -n) -lt 12000 ]]; then
  echo "ulimit -n is $(ulimit -n): the 10000-camera run needs 12000 or more" >&2
fi

cmake --preset "$preset" >/dev/null
cmake --build --preset "$preset" -j4 --target vca_metadata_plugin \
  framing_bench path_bench latency_bench stop_bench start_bench cameras_bench bench-farm
bin="build/$preset/bin"

if [[ $quick -eq 1 ]]; then
  reps=3 runs=3 windows=(--idle 6 --loaded 3 --rounds 1) starts=10
else
  reps=5 runs=5 windows=() starts=20
fi

echo "== 1. framing and parse against memcpy + memchr"
"$bin/framing_bench" --benchmark_repetitions=$reps --benchmark_report_aggregates_only=true
echo "== 2. the whole path through the plugin against recv + memchr"
"$bin/path_bench" --runs $runs --allocations
echo "== 3. write -> handleMetadata latency against a one-way plain Asio reader"
"$bin/latency_bench" --runs 3
echo "== 4. stop error against a plain timer"
"$bin/stop_bench"
echo "== 5. many cameras in one process against plain Asio sockets"
"$bin/cameras_bench" --counts 100,1000,10000 "${windows[@]}"
echo "== 6. start against one curl command line, for each login"
for auth in digest basic none; do
  "$bin/start_bench" --runs $starts --auth $auth
done
