#!/usr/bin/env bash
# Builds every fuzz target with libFuzzer, AddressSanitizer and
# UndefinedBehaviorSanitizer into build-fuzz/ and runs each for SECONDS on a
# copy of its corpus. Exits non-zero on a finding.
#   fuzz/run.sh [SECONDS] [NAME...]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-20}
shift || true
names=("$@")
if [ ${#names[@]} -eq 0 ]; then
    for f in fuzz/*_fuzz.cpp; do n=$(basename "$f" _fuzz.cpp); names+=("$n"); done
fi
mkdir -p build-fuzz
sources=()
for f in src/*/*.cpp tools/restore/*.cpp; do
    case "$f" in src/run/main.cpp|tools/restore/main.cpp) continue ;; esac
    sources+=("$f")
done
for name in "${names[@]}"; do
    clang++ -std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
        -Isrc -Itools/restore "fuzz/${name}_fuzz.cpp" "${sources[@]}" -lpthread -o "build-fuzz/${name}_fuzz"
    work=build-fuzz/corpus-$name
    rm -rf "$work"
    mkdir -p "$work"
    cp fuzz/corpus/"$name"/* "$work"/ 2>/dev/null || true
    "build-fuzz/${name}_fuzz" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 "$work"
done
