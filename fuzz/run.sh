#!/bin/sh
# Builds every fuzz target (or the ones named) with libFuzzer and the address
# and undefined-behaviour sanitizers into build-fuzz/, then runs each for
# SECONDS (default 60) on a copy of its seed corpus. Exits non-zero when a
# target finds anything; the input that did it is left in build-fuzz/<name>/.
#
#   fuzz/run.sh [SECONDS] [NAME...]      e.g.  fuzz/run.sh 600 append_check
set -eu

here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
out="$root/build-fuzz"
seconds=${1:-60}
[ $# -gt 0 ] && shift

names="$*"
if [ -z "$names" ]; then
    for f in "$here"/*_fuzz.cpp; do
        names="$names $(basename "$f" _fuzz.cpp)"
    done
fi

# The project's sources (the rooms and their sub-rooms), without the
# programs' own main files.
sources=""
for f in "$root"/src/*/*.cpp "$root"/src/*/*/*.cpp "$root"/tools/restore/*.cpp; do
    [ -e "$f" ] || continue
    # A program's own main file has no place beside libFuzzer's main.
    grep -q '^int main(' "$f" && continue
    sources="$sources $f"
done

# The restore tool's mount is built against libfuse3, as the program is.
fuse_cflags=$(pkg-config --cflags fuse3)
fuse_libs=$(pkg-config --libs fuse3)
flags="-std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined -I$root/src -I$root/tools/restore -I$here $fuse_cflags"

# The project's sources are compiled once for all targets (fuzzer-no-link:
# instrumented, without libFuzzer's main), each only when it changed.
mkdir -p "$out/obj"
# Several runs of this script may start side by side (one target each): the
# first compiles, the others wait for it.
exec 9>"$out/obj/.lock"
flock 9
object_of() {
    echo "$out/obj/$(echo "${1#"$root"/}" | tr / _).o"
}
objects=""
for f in $sources; do
    objects="$objects $(object_of "$f")"
done
for f in $sources; do
    o=$(object_of "$f")
    if [ ! -e "$o" ] || [ "$f" -nt "$o" ] || [ -n "$(find "$root/src" "$here" -name '*.h' -newer "$o" | head -n 1)" ]; then
        echo "$f $o"
    fi
done | xargs -r -P "$(nproc)" -n 2 sh -c \
    'clang++ $0 -c "$1" -o "$2"' "$(echo "$flags" | sed 's/-fsanitize=fuzzer,/-fsanitize=fuzzer-no-link,/')"

flock -u 9

status=0
for name in $names; do
    target="$here/${name}_fuzz.cpp"
    [ -f "$target" ] || { echo "no fuzz target $name" >&2; exit 2; }
    dir="$out/$name"
    mkdir -p "$dir/corpus"
    echo "== building $name" >&2
    # shellcheck disable=SC2086
    clang++ $flags "$target" $objects $fuse_libs -lpthread -o "$dir/$name"
    if [ -d "$here/corpus/$name" ]; then
        cp -R "$here/corpus/$name/." "$dir/corpus/"
    fi
    echo "== running $name for $seconds s" >&2
    if ! (cd "$dir" && ASAN_OPTIONS=detect_leaks=1 "./$name" -max_total_time="$seconds" -close_fd_mask=3 \
            -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 corpus >"$dir/fuzz.log" 2>&1); then
        echo "== $name: a finding, see $dir/fuzz.log" >&2
        tail -n 60 "$dir/fuzz.log" >&2
        status=1
    fi
    grep -E '^stat::number_of_executed_units|^Done [0-9]+ runs' "$dir/fuzz.log" >&2 || true
done
exit $status
