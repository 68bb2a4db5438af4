#!/usr/bin/env bash
# Checks that every #include "..." of src and tools points down the layers
# docs/architecture.md draws, and fails on one that points the wrong way.
# A room may include its own headers and those of the rooms listed for it;
# a bare name ("set_reader.h") is a header of the including file's folder.
set -euo pipefail
cd "$(dirname "$0")/../.."

# The rooms each room may include, besides itself. Nobody includes run.
declare -A allowed=(
  [src/sys]=""
  [src/core]="sys"
  [src/transfer]="core sys"
  [src/msg]="transfer core sys"
  [src/source]="msg transfer core sys"
  [src/log]="msg transfer core sys"
  [src/archive]="source log msg transfer core sys"
  [src/run]="archive source log msg transfer core sys"
  [tools/format]="sys"
  [tools/restore]="sys archive/archive_format.h"
  [tools/changer]="sys core msg restore/requests.h"
)

bad=0
checked=0
while IFS= read -r file; do
  folder=${file%/*}
  if [ -z "${allowed[$folder]+set}" ]; then
    echo "includes: $folder is no room of the layer table (tools/check/includes.sh)" >&2
    bad=1
    continue
  fi
  own=${folder#src/}
  while IFS= read -r line; do
    target=$(sed -E 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*"([^"]*)".*/\1/' <<<"${line#*:}")
    checked=$((checked + 1))
    case $target in
      */*) ;;
      *) continue ;;
    esac
    room=${target%%/*}
    ok=0
    [ "$room" = "$own" ] && ok=1
    for entry in ${allowed[$folder]}; do
      [ "$entry" = "$room" ] || [ "$entry" = "$target" ] && ok=1
    done
    if [ "$ok" = 0 ]; then
      echo "includes: $file:${line%%:*} includes $target, which $folder may not reach" >&2
      bad=1
    fi
  done < <(grep -nE '^[[:space:]]*#[[:space:]]*include[[:space:]]*"' "$file" || true)
done < <(find src tools -type f \( -name '*.cpp' -o -name '*.h' \) | sort)

if [ "$bad" != 0 ]; then
  exit 1
fi
echo "includes: $checked includes point down the layers"
