#!/usr/bin/env bash
# Checks that every C++ file of src, tools, tests and fuzz is laid out as the
# checked-in .clang-format says; lists the files that drift and fails.
# Run clang-format -i on a listed file to lay it out.
set -euo pipefail
cd "$(dirname "$0")/../.."
if ! command -v clang-format >/dev/null; then
  echo "format: clang-format not found (Debian: apt-get install clang-format)" >&2
  exit 2
fi
mapfile -t files < <(find src tools tests fuzz -type f \( -name '*.cpp' -o -name '*.h' \) | sort)
drift=()
for f in "${files[@]}"; do
  clang-format --dry-run -Werror "$f" >/dev/null 2>&1 || drift+=("$f")
done
if [ ${#drift[@]} -gt 0 ]; then
  printf 'format: %s drifts from .clang-format\n' "${drift[@]}" >&2
  exit 1
fi
echo "format: ${#files[@]} files clean"
