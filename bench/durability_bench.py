#!/usr/bin/env python3
"""What committing the set to stable storage costs, against peers that do
the same: `tar -cf` followed by `sync`.

veldar commits both files of a disk and their directory before it asks for
the next diskette and before the run ends. This times, on the disk that holds
the work directory (not a tmpfs, or the numbers mean nothing):
  - a tree of small files onto a fixed disk: veldar /S, against `tar -cf`
    alone and `tar -cf` followed by `sync`;
  - one file across 1440 KB diskettes (scratch directories swapped at each
    prompt, as an operator would): veldar, against `tar -cf` of the same file
    followed by `sync`, and against writing it in diskette-sized pieces with
    a `sync` after each, which is what a pulled diskette asks of a peer.

    python3 bench/durability_bench.py [--bin build/bin] [--files 2000] [--dirs 100]
                                      [--diskette-mib 16] [--dir DIR]
"""
import argparse
import os
import random
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "blackbox"))

import harness  # noqa: E402
from disk_fixtures import diskette_script  # noqa: E402

DISKETTE_BYTES = 2847 * 512  # free bytes of an empty 1440 KB diskette


def seconds(fn):
    start = time.perf_counter()
    result = fn()
    return time.perf_counter() - start, result


def make_tree(root, files, dirs):
    rng = random.Random(1)
    payload = os.urandom(30 * 1024)
    subs = []
    for d in range(dirs):
        sub = os.path.join(root, f"D{d:03d}")
        os.makedirs(sub, exist_ok=True)
        subs.append(sub)
    for i in range(files):
        with open(os.path.join(subs[i % dirs], f"F{i:05d}.DAT"), "wb") as f:
            f.write(payload[:rng.randint(100, 30 * 1024)])


def sync():
    subprocess.run(["sync"], check=True)


def tar(source_dir, name, out):
    subprocess.run(["tar", "-cf", out, "-C", source_dir, name], check=True)


def pieces_with_sync(path, out_dir):
    """Writes path in diskette-sized pieces, each made durable before the next."""
    with open(path, "rb") as f:
        n = 0
        while True:
            chunk = f.read(DISKETTE_BYTES)
            if not chunk:
                break
            n += 1
            with open(os.path.join(out_dir, f"piece.{n:03d}"), "wb") as out:
                out.write(chunk)
            sync()
    return n


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bin", default=os.path.join(HERE, "..", "build", "bin"))
    ap.add_argument("--files", type=int, default=2000)
    ap.add_argument("--dirs", type=int, default=100)
    ap.add_argument("--diskette-mib", type=int, default=16)
    ap.add_argument("--dir", help="make the scratch machines under this directory")
    args = ap.parse_args()
    harness.VELDAR_BIN = harness.Path(os.path.abspath(args.bin))
    if not (harness.VELDAR_BIN / "veldar").exists():
        sys.exit(f"no veldar in {harness.VELDAR_BIN}: build first")
    base = args.dir or tempfile.gettempdir()
    rows = []

    # A tree onto a fixed disk.
    m = harness.Machine(base=base)
    m.set("machine", "programs", harness.VELDAR_BIN)
    m.set("machine", "message_file", harness.VELDAR_BIN / "RUV001.MSG")
    try:
        c = m.fixed("C")
        e = m.fixed("E")
        make_tree(c / "TREE", args.files, args.dirs)
        sync()
        v, r = seconds(lambda: m.run(["C:\\TREE", "E:", "/S"], stdin=b"\r\n", timeout=600))
        assert r.code == 0, r.stderr
        after, _ = seconds(sync)
        out = str(e / "tree.tar")
        t, _ = seconds(lambda: tar(str(c), "TREE", out))
        ts, _ = seconds(sync)
        os.remove(out)
        sync()
        rows.append((f"{args.files} files onto a fixed disk", v, after, t, t + ts))
    finally:
        m.cleanup()

    # One file across diskettes.
    m = harness.Machine(base=base)
    m.set("machine", "programs", harness.VELDAR_BIN)
    m.set("machine", "message_file", harness.VELDAR_BIN / "RUV001.MSG")
    try:
        c = m.fixed("C")
        (c / "BIG").mkdir()
        big = c / "BIG" / "BIG.BIN"
        big.write_bytes(os.urandom(args.diskette_mib << 20))
        count = -(-big.stat().st_size // (DISKETTE_BYTES - 2048)) + 1
        m.bay("A")
        disks = [m.formatted_diskette(f"d{i:03d}") for i in range(1, count + 1)]
        m.insert("A", disks[0])
        sync()
        v, r = seconds(lambda: m.run(["C:\\BIG", "A:"], operator=diskette_script("A", disks), timeout=600))
        assert r.code == 0, r.stderr
        used = sum(1 for d in disks if any(p.name.startswith("CONTROL.") for p in d.iterdir()))
        after, _ = seconds(sync)
        out_dir = m.root / "pieces"
        out_dir.mkdir()
        t, _ = seconds(lambda: tar(str(c), "BIG", str(out_dir / "big.tar")))
        ts, _ = seconds(sync)
        os.remove(out_dir / "big.tar")
        sync()
        p, n = seconds(lambda: pieces_with_sync(big, out_dir))
        rows.append((f"{args.diskette_mib} MiB across {used} diskettes", v, after, t, t + ts))
        rows.append((f"  same in {n} pieces, sync after each", None, None, None, p))
    finally:
        m.cleanup()

    print(f"{'case':40} {'veldar s':>9} {'sync after':>10} {'tar s':>7} {'tar+sync s':>10}")
    for name, v, after, t, ts in rows:
        cells = [f"{x:9.3f}" if x is not None else f"{'':9}" for x in (v,)]
        cells += [f"{after:10.3f}" if after is not None else f"{'':10}"]
        cells += [f"{t:7.3f}" if t is not None else f"{'':7}"]
        cells += [f"{ts:10.3f}"]
        print(f"{name:40} " + " ".join(cells))


if __name__ == "__main__":
    main()
