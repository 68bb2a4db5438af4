#!/usr/bin/env bash
# Builds veldar and its companion programs and runs every test: the unit
# tests and the black-box tests on scratch machines.
#   BUILD_DIR   build directory (default: build)
#   CMAKE_ARGS  extra configuration, e.g. -DVELDAR_SANITIZE=ON
set -euo pipefail
cd "$(dirname "$0")"
build=${BUILD_DIR:-build}
# shellcheck disable=SC2086
cmake -S . -B "$build" -G Ninja ${CMAKE_ARGS:-}
cmake --build "$build"
ctest --test-dir "$build" --output-on-failure -j "$(nproc)"
