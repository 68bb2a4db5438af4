#!/usr/bin/env python3
"""Backup speed and memory, side by side with the tools people use instead.

Builds a scratch machine with a fixed source drive S: and a fixed target drive
T:, then times, in one run:
  - one 1 GiB file: veldar against `cat FILE > OUT`;
  - a tree of 20,000 files of 100 bytes to 30 KB in 200 directories: veldar /S
    against `tar -cf OUT DIR`.
It prints the wall times, the ratios and each program's peak resident memory.

    python3 bench/backup_bench.py [--bin build/bin] [--big-mib 1024] [--files 20000] [--dirs 200] [--keep DIR]
"""
import argparse
import os
import random
import re
import shutil
import subprocess
import sys
import tempfile
import time


def write_profile(root, src, dst):
    profile = os.path.join(root, "machine.ini")
    with open(profile, "w") as f:
        f.write("[machine]\ndefault_drive = S\n")
        f.write(f"[drive S]\ntype = fixed\npath = {src}\n")
        f.write(f"[drive T]\ntype = fixed\npath = {dst}\n")
    return profile


def timed(argv, env=None, stdin=None, stdout=subprocess.DEVNULL):
    """Runs argv; returns (seconds, peak RSS in KiB, exit code).

    The peak is the child's own high-water mark (VmHWM), sampled until it
    exits: the rusage of a child started from this process would also count
    the interpreter's pages it was forked with.
    """
    start = time.perf_counter()
    proc = subprocess.Popen(argv, env=env, stdin=stdin, stdout=stdout, stderr=subprocess.DEVNULL)
    peak = 0
    status_path = f"/proc/{proc.pid}/status"
    while proc.poll() is None:
        try:
            with open(status_path) as f:
                m = re.search(r"^VmHWM:\s+(\d+) kB", f.read(), re.M)
            if m:
                peak = max(peak, int(m.group(1)))
        except OSError:
            pass
        time.sleep(0.005)
    elapsed = time.perf_counter() - start
    return elapsed, peak, proc.returncode


def make_big_file(path, mib):
    block = os.urandom(1 << 20)
    with open(path, "wb") as f:
        for _ in range(mib):
            f.write(block)


def make_tree(root, files, dirs):
    rng = random.Random(1)
    payload = os.urandom(30 * 1024)
    paths = []
    for d in range(dirs):
        # Two levels, so the walk descends as well as moving across.
        sub = os.path.join(root, f"D{d // 20:03d}", f"E{d:03d}")
        os.makedirs(sub, exist_ok=True)
        paths.append(sub)
    for i in range(files):
        size = rng.randint(100, 30 * 1024)
        with open(os.path.join(paths[i % dirs], f"F{i:05d}.DAT"), "wb") as f:
            f.write(payload[:size])


def drop_target(dst):
    shutil.rmtree(os.path.join(dst, "VELDAR"), ignore_errors=True)


def veldar(binary, env, source):
    # Answer a possible erase warning; the target is emptied before each run anyway.
    r, w = os.pipe()
    os.write(w, b"\r\n" * 4)
    os.close(w)
    try:
        return timed([binary, source, "T:", "/S"], env=env, stdin=r)
    finally:
        os.close(r)


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    ap = argparse.ArgumentParser()
    ap.add_argument("--bin", default=os.path.join(here, "..", "build", "bin"))
    ap.add_argument("--big-mib", type=int, default=1024)
    ap.add_argument("--files", type=int, default=20000)
    ap.add_argument("--dirs", type=int, default=200)
    ap.add_argument("--keep", help="work in this directory and keep it")
    args = ap.parse_args()

    binary = os.path.abspath(os.path.join(args.bin, "veldar"))
    if not os.path.exists(binary):
        sys.exit(f"no veldar at {binary}: build first (./test.sh or cmake --build build)")
    work = args.keep or tempfile.mkdtemp(prefix="veldar-bench-")
    src, dst, home = (os.path.join(work, n) for n in ("src", "dst", "home"))
    for d in (src, dst, home):
        os.makedirs(d, exist_ok=True)
    env = {"VELDAR_MACHINE": write_profile(work, src, dst), "HOME": home, "LANG": "C.UTF-8",
           "PATH": os.environ.get("PATH", "/usr/bin:/bin")}

    print(f"work directory: {work}")
    results = []

    big_dir = os.path.join(src, "BIG")
    os.makedirs(big_dir, exist_ok=True)
    big = os.path.join(big_dir, "BIG.BIN")
    make_big_file(big, args.big_mib)
    drop_target(dst)
    v = veldar(binary, env, "S:\\BIG\\BIG.BIN")
    with open(os.path.join(dst, "cat.out"), "wb") as out:
        c = timed(["cat", big], stdout=out)
    os.remove(os.path.join(dst, "cat.out"))
    results.append((f"{args.big_mib} MiB file", v, "cat", c))
    shutil.rmtree(big_dir)

    tree = os.path.join(src, "TREE")
    make_tree(tree, args.files, args.dirs)
    drop_target(dst)
    v = veldar(binary, env, "S:\\TREE")
    t = timed(["tar", "-cf", os.path.join(dst, "tree.tar"), "-C", src, "TREE"])
    os.remove(os.path.join(dst, "tree.tar"))
    results.append((f"{args.files} files in {args.dirs} dirs", v, "tar -cf", t))

    print(f"{'case':32} {'veldar s':>9} {'other s':>9} {'ratio':>6} {'veldar KiB':>11} {'other KiB':>10}  exit")
    for name, (vs, vk, vc), other, (os_, ok, oc) in results:
        ratio = vs / os_ if os_ > 0 else float("inf")
        print(f"{name:32} {vs:9.2f} {os_:9.2f} {ratio:6.2f} {vk:11d} {ok:10d}  veldar {vc}, {other} {oc}")

    if not args.keep:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
