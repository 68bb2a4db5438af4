#!/usr/bin/env bash
# Checks that every #include "..." of src and tools points down the layers
# docs/architecture.md draws, and fails on one that points the wrong way.
# A room may include its own headers and those of the rooms listed for it;
# a bare name ("set_reader.h") is a header of the including file's folder.
# A folder inside a room (a sub-room, "src/sys/names") belongs to the room
# until it has a row of its own; then it is a room like the others, and
# "sys/names" is how the other rows name it.
#
# Every file outside src/sys that calls the platform (a sys_ operation)
# includes sys/sys.h itself, so that the includes show who uses the
# platform; core/run_state.h includes it for the platform's records only.
set -euo pipefail
cd "$(dirname "$0")/../.."

# The rooms each room may include, besides itself. Nobody includes run.
# The host codec (sys/codec) lies below the platform and includes nothing.
# The platform's sub-rooms include the ones below them and the platform's
# public headers (the records of sys/sys.h, the names of sys/name_shown.h
# and sys/ea_names.h), which declare what they define; src/sys/machine,
# without a row, is of the room sys.
declare -A allowed=(
  [src/sys/codec]=""
  [src/sys/fat]="sys/codec/byte_order.h"
  [src/sys/host]="sys/sys.h"
  [src/sys/names]="sys/host sys/sys.h sys/name_shown.h"
  [src/sys/media]="sys/names sys/host sys/codec sys/fat sys/sys.h sys/name_shown.h"
  [src/sys/fs]="sys/media sys/names sys/host sys/codec sys/sys.h sys/name_shown.h sys/ea_names.h"
  [src/sys/services]="sys/fs sys/media sys/names sys/host sys/codec sys/sys.h sys/name_shown.h sys/ea_names.h"
  [src/sys]="sys/services sys/fs sys/media sys/names sys/host sys/codec sys/fat"
  [src/core]="sys sys/codec"
  [src/transfer]="core sys sys/codec"
  [src/msg]="transfer core sys sys/codec"
  [src/source]="msg transfer core sys sys/codec"
  [src/log]="msg transfer core sys sys/codec"
  [src/archive]="source log msg transfer core sys sys/codec"
  [src/run]="archive source log msg transfer core sys sys/codec"
  [tools/format]="sys sys/codec"
  [tools/restore]="sys sys/codec sys/fat archive/archive_format.h"
  [tools/changer]="sys sys/codec core msg restore/requests.h"
)

# The row of the table a folder belongs to: the folder itself or the
# nearest folder above it that has one; empty when there is none.
row_of() {
  local folder=$1
  while [ -n "$folder" ]; do
    if [ -n "${allowed[$folder]+set}" ]; then
      echo "$folder"
      return
    fi
    case $folder in
      */*) folder=${folder%/*} ;;
      *) folder= ;;
    esac
  done
}

bad=0
checked=0
while IFS= read -r file; do
  folder=${file%/*}
  row=$(row_of "$folder")
  if [ -z "$row" ]; then
    echo "includes: $folder is no room of the layer table (tools/check/includes.sh)" >&2
    bad=1
    continue
  fi
  own=${row#src/}
  platform_included=0
  while IFS= read -r line; do
    target=$(sed -E 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*"([^"]*)".*/\1/' <<<"${line#*:}")
    checked=$((checked + 1))
    [ "$target" = sys/sys.h ] && platform_included=1
    case $target in
      */*) ;;
      *) continue ;;
    esac
    target_row=$(row_of "src/${target%/*}")
    room=${target_row#src/}
    ok=0
    [ -n "$room" ] && [ "$room" = "$own" ] && ok=1
    for entry in ${allowed[$row]}; do
      [ "$entry" = "$room" ] || [ "$entry" = "$target" ] && ok=1
    done
    if [ "$ok" = 0 ]; then
      echo "includes: $file:${line%%:*} includes $target, which $row may not reach" >&2
      bad=1
    fi
  done < <(grep -nE '^[[:space:]]*#[[:space:]]*include[[:space:]]*"' "$file" || true)

  case $row in
    src/sys | src/sys/*) continue ;;
  esac
  # A call is a sys_ name followed by its argument list, outside a comment.
  call=$(sed -E 's://.*$::' "$file" | grep -noE '\bsys_[a-z0-9_]+[[:space:]]*\(' | head -n 1 || true)
  if [ -n "$call" ] && [ "$platform_included" = 0 ]; then
    echo "includes: $file:${call%%:*} calls ${call#*:} of the platform without including sys/sys.h" >&2
    bad=1
  fi
done < <(find src tools -type f \( -name '*.cpp' -o -name '*.h' \) | sort)

if [ "$bad" != 0 ]; then
  exit 1
fi
echo "includes: $checked includes point down the layers; every caller of the platform includes sys/sys.h"
