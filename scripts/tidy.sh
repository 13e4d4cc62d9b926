#!/usr/bin/env bash
# clang-tidy with the project's .clang-tidy over FILES, or over every C++ source of the tree
# when none are given, using the compile database of the native tree. Debian 12's clang-tidy 14
# reads neither -std=c++23 (its name is -std=c++2b) nor GCC's -fno-gnu-unique, so it gets a
# copy of the database without them.
set -euo pipefail
cd "$(dirname "$0")/.."

database=build/native/compile_commands.json
[ -f "$database" ] || { echo "tidy: no $database; run first: cmake --preset native" >&2; exit 1; }
mkdir -p build/native/tidy
sed -e 's/ -fno-gnu-unique//g' -e 's/-std=c++23/-std=c++2b/g' "$database" >build/native/tidy/compile_commands.json

if [ $# -gt 0 ]; then
  exec clang-tidy -p build/native/tidy --quiet "$@"
fi
git ls-files '*.cpp' | xargs -P 4 -n 8 clang-tidy -p build/native/tidy --quiet
