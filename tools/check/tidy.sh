#!/usr/bin/env bash
# Runs clang-tidy with the checked-in .clang-tidy over every translation unit
# of src, tools and tests, as the build compiles them; fails on any finding.
#   $1  build directory holding compile_commands.json (default: build)
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
if [ ! -f "$build/compile_commands.json" ]; then
  echo "tidy: no compile_commands.json in $build; configure the build first" >&2
  exit 2
fi
runner=$(command -v run-clang-tidy || command -v run-clang-tidy.py || true)
if [ -z "$runner" ]; then
  echo "tidy: run-clang-tidy not found (Debian: apt-get install clang-tidy)" >&2
  exit 2
fi
# Every finding is an error by .clang-tidy, so the runner's status is the verdict.
if ! "$runner" -quiet -p "$build" -j "$(nproc)" "^$root/(src|tools|tests)/" >"$build/clang-tidy.log" 2>&1; then
  sed -E 's/\x1b\[[0-9;]*m//g' "$build/clang-tidy.log" | grep -E "(warning|error):" | sort -u >&2 ||
    cat "$build/clang-tidy.log" >&2
  echo "tidy: findings above (full output in $build/clang-tidy.log)" >&2
  exit 1
fi
echo "tidy: clean"
