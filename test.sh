#!/usr/bin/env bash
# Builds veldar and its companion programs and runs every test: the unit
# tests and the black-box tests on scratch machines.
#   --checks    also check the layout (clang-format) and run clang-tidy over
#               the build's translation units, failing on any finding
#   BUILD_DIR   build directory (default: build)
#   CMAKE_ARGS  extra configuration, e.g. -DVELDAR_SANITIZE=ON
set -euo pipefail
cd "$(dirname "$0")"
checks=0
if [ "${1:-}" = --checks ]; then
  checks=1
  shift
fi
if [ $# -gt 0 ]; then
  echo "usage: ./test.sh [--checks]" >&2
  exit 2
fi
build=${BUILD_DIR:-build}
[ "$checks" = 0 ] || tools/check/format.sh
# shellcheck disable=SC2086
cmake -S . -B "$build" -G Ninja ${CMAKE_ARGS:-}
cmake --build "$build"
[ "$checks" = 0 ] || tools/check/tidy.sh "$build"
ctest --test-dir "$build" --output-on-failure -j "$(nproc)"
