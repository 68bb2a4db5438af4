#!/usr/bin/env python3
"""Restore speed and memory, side by side with the tools people use instead.

Backs up, on a scratch machine, one 1 GiB file and a tree of 20,000 files in
200 directories onto the fixed drive T:, then times, in one run:
  - veldar-restore of the 1 GiB file from the set's folder, and from the drive
    T: through the platform, against `cat FILE > OUT` of the same bytes;
  - veldar-restore of the tree, from the folder and from T:, against
    `tar -xf` of a tar of the same tree.
It prints the wall times, the ratios and each program's peak resident memory
(which must not grow with the set: the reader holds only the index and one
buffer).

    python3 bench/restore_bench.py [--bin build/bin] [--big-mib 1024] [--files 20000] [--dirs 200] [--keep DIR]
"""
import argparse
import os
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from backup_bench import drop_target, make_big_file, make_tree, timed, veldar, write_profile  # noqa: E402


def fresh(path):
    shutil.rmtree(path, ignore_errors=True)
    os.makedirs(path)
    return path


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    ap = argparse.ArgumentParser()
    ap.add_argument("--bin", default=os.path.join(here, "..", "build", "bin"))
    ap.add_argument("--big-mib", type=int, default=1024)
    ap.add_argument("--files", type=int, default=20000)
    ap.add_argument("--dirs", type=int, default=200)
    ap.add_argument("--keep", help="work in this directory and keep it")
    args = ap.parse_args()

    backup = os.path.abspath(os.path.join(args.bin, "veldar"))
    restore = os.path.abspath(os.path.join(args.bin, "veldar-restore"))
    for b in (backup, restore):
        if not os.path.exists(b):
            sys.exit(f"no {b}: build first (./test.sh or cmake --build build)")
    work = args.keep or tempfile.mkdtemp(prefix="veldar-restore-bench-")
    src, dst, home, out = (os.path.join(work, n) for n in ("src", "dst", "home", "out"))
    for d in (src, dst, home):
        os.makedirs(d, exist_ok=True)
    env = {"VELDAR_MACHINE": write_profile(work, src, dst), "HOME": home, "LANG": "C.UTF-8",
           "PATH": os.environ.get("PATH", "/usr/bin:/bin")}
    folder = os.path.join(dst, "VELDAR")
    print(f"work directory: {work}")
    results = []

    def restores(name, other, other_run):
        for where, set_arg in (("folder", folder), ("drive T:", "T:")):
            r = timed([restore, "restore", set_arg, fresh(out)], env=env)
            o = other_run()
            results.append((f"{name}, {where}", r, other, o))
        shutil.rmtree(out, ignore_errors=True)

    big_dir = os.path.join(src, "BIG")
    os.makedirs(big_dir, exist_ok=True)
    big = os.path.join(big_dir, "BIG.BIN")
    make_big_file(big, args.big_mib)
    drop_target(dst)
    code = veldar(backup, env, "S:\\BIG\\BIG.BIN")[2]
    if code != 0:
        sys.exit(f"the backup of the big file ended with {code}")

    def cat_big():
        with open(os.path.join(fresh(out), "cat.out"), "wb") as f:
            return timed(["cat", big], stdout=f)

    restores(f"{args.big_mib} MiB file", "cat", cat_big)
    shutil.rmtree(big_dir)

    tree = os.path.join(src, "TREE")
    make_tree(tree, args.files, args.dirs)
    drop_target(dst)
    code = veldar(backup, env, "S:\\TREE")[2]
    if code != 0:
        sys.exit(f"the backup of the tree ended with {code}")
    tar = os.path.join(work, "tree.tar")
    subprocess.run(["tar", "-cf", tar, "-C", src, "TREE"], check=True)
    restores(f"{args.files} files in {args.dirs} dirs", "tar -xf",
             lambda: timed(["tar", "-xf", tar, "-C", fresh(out)]))
    os.remove(tar)

    print(f"{'case':40} {'restore s':>9} {'other s':>9} {'ratio':>6} {'restore KiB':>11} {'other KiB':>10}  exit")
    for name, (vs, vk, vc), other, (os_, ok, oc) in results:
        ratio = vs / os_ if os_ > 0 else float("inf")
        print(f"{name:40} {vs:9.2f} {os_:9.2f} {ratio:6.2f} {vk:11d} {ok:10d}  restore {vc}, {other} {oc}")

    if not args.keep:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
