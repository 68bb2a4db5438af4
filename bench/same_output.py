#!/usr/bin/env python3
"""Checks that two builds of veldar write the same thing.

A change made for speed must leave every byte alone. This runs the programs
of two build directories on identical copies of one source tree (extended
attributes on every tenth file, hidden, system, read-only and dot files, an
empty file, one large enough to be split across diskettes) and compares what
each left behind, byte for byte:

  - the set: every CONTROL.nnn and VELDAR.nnn, on a fixed drive and on every
    diskette, and the diskettes' volume files (their labels);
  - the listing and the messages on the screen, and the exit code;
  - the source tree afterwards: every file's extended attributes (the archive
    bits and their stamps among them) and its permission bits.

The runs: /S to a fixed drive (bits set, then again with them clear), /S /M
after one file changed, and /S onto 1.44 MB diskettes.

    python3 bench/same_output.py BIN_BEFORE BIN_AFTER
"""
import os
import random
import re
import shutil
import subprocess
import sys
import tempfile

MiB = 1 << 20


def make_tree(root):
    rng = random.Random(7)
    for d in range(12):
        sub = os.path.join(root, f"D{d // 4}", f"E{d:02d}")
        os.makedirs(sub)
        for i in range(40):
            path = os.path.join(sub, f"F{i:03d}.DAT")
            with open(path, "wb") as f:
                f.write(rng.randbytes(rng.randint(0, 40000)))
            if i % 10 == 0:
                os.setxattr(path, "user.comment", f"file {d} {i}".encode())
            if i % 13 == 0:
                os.setxattr(path, "user.DOSATTRIB", b"0x22")  # hidden, archive
            if i % 17 == 0:
                os.chmod(path, 0o444)
    with open(os.path.join(root, "BIG.BIN"), "wb") as f:
        f.write(rng.randbytes(3 * MiB + 12345))
    with open(os.path.join(root, ".dot"), "wb") as f:
        f.write(b"dot")
    open(os.path.join(root, "EMPTY"), "wb").close()


def touch(path):
    """Changes a file as an editor would, to the same bytes and times in each copy."""
    mode = os.stat(path).st_mode
    os.chmod(path, mode | 0o200)
    with open(path, "r+b") as f:
        f.write(b"x")
    os.chmod(path, mode)
    os.utime(path, ns=(1_700_000_000_123_456_789, 1_700_000_000_123_456_789))


def tree_state(root):
    """Every entry's extended attributes and mode, by relative path."""
    state = {}
    for dirpath, dirnames, filenames in os.walk(root):
        dirnames.sort()
        for name in sorted(dirnames + filenames):
            path = os.path.join(dirpath, name)
            rel = os.path.relpath(path, root)
            attrs = {a: os.getxattr(path, a, follow_symlinks=False) for a in sorted(os.listxattr(path))}
            state[rel] = (oct(os.lstat(path).st_mode), attrs)
    return state


def files_of(root):
    found = {}
    for dirpath, dirnames, filenames in os.walk(root):
        for name in filenames:
            path = os.path.join(dirpath, name)
            with open(path, "rb") as f:
                found[os.path.relpath(path, root)] = f.read()
    return found


class Bench:
    def __init__(self, bin_dir, work):
        self.bin = os.path.abspath(bin_dir)
        self.work = work
        self.src = os.path.join(work, "src")
        self.dst = os.path.join(work, "dst")
        self.media = os.path.join(work, "media")
        self.bay = os.path.join(work, "bay")
        home = os.path.join(work, "home")
        for d in (self.dst, self.media, home):
            os.makedirs(d)
        profile = os.path.join(work, "machine.ini")
        with open(profile, "w") as f:
            f.write(f"[machine]\ndefault_drive = S\nprograms = {self.bin}\n")
            f.write(f"[country]\ndate_order = DMY\ndate_separator = .\ntime_separator = :\n")
            f.write(f"[drive S]\ntype = fixed\npath = {self.src}\n")
            f.write(f"[drive T]\ntype = fixed\npath = {self.dst}\n")
            f.write(f"[drive A]\ntype = diskette\npath = {self.bay}\n")
        self.env = {"VELDAR_MACHINE": profile, "HOME": home, "LANG": "C.UTF-8", "PATH": "/usr/bin:/bin"}

    def run(self, args, operator=False):
        """Runs veldar; on diskettes it hands over a fresh blank diskette
        (formatted by the program) at every request and presses Enter at every
        prompt."""
        proc = subprocess.Popen([os.path.join(self.bin, "veldar")] + args, stdin=subprocess.PIPE,
                                stdout=subprocess.PIPE, stderr=subprocess.STDOUT, env=self.env, bufsize=0)
        out, seen, disk = b"", 0, 0
        prompt = re.compile(rb"Insert veldar diskette (\d+) in drive|Press Enter")
        while True:
            chunk = os.read(proc.stdout.fileno(), 65536)
            if not chunk:
                break
            out += chunk
            for m in prompt.finditer(out, seen):
                if m.group(1) is not None and operator and int(m.group(1)) > disk:
                    disk = int(m.group(1))
                    d = os.path.join(self.media, f"d{disk:03d}")
                    os.mkdir(d)
                    if os.path.lexists(self.bay):
                        os.remove(self.bay)
                    os.symlink(d, self.bay)
                elif m.group(1) is None:
                    try:
                        proc.stdin.write(b"\r\n")
                    except BrokenPipeError:
                        pass
                seen = m.end()
        code = proc.wait()
        return code, out

    def results(self):
        return files_of(self.dst), files_of(self.media), tree_state(self.src)


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    work = tempfile.mkdtemp(prefix="veldar-same-")
    try:
        model = os.path.join(work, "model")
        make_tree(model)
        benches = []
        for n, bin_dir in enumerate(sys.argv[1:]):
            b = Bench(bin_dir, os.path.join(work, f"b{n}"))
            subprocess.run(["cp", "-a", model, b.src], check=True)
            benches.append(b)
        steps = [
            ("fixed /S, archive bits set", lambda b: b.run(["S:\\", "T:", "/S"])),
            ("fixed /S again, bits clear", lambda b: b.run(["S:\\", "T:", "/S"])),
            ("one file changed, /S /M", lambda b: (touch(os.path.join(b.src, "D1", "E05", "F003.DAT")),
                                                   b.run(["S:\\", "T:", "/S", "/M"]))[1]),
            ("diskettes /S", lambda b: b.run(["S:\\", "A:", "/S"], operator=True)),
        ]
        # The same wall-clock minute for both builds' step, so the dates in the
        # sets and on the screen agree: run the step of each build straight
        # after the other, and again when the minute turned in between.
        failures = 0
        for title, step in steps:
            for attempt in range(3):
                outs = []
                for b in benches:
                    if title.startswith("diskettes"):
                        shutil.rmtree(b.media)
                        os.makedirs(b.media)
                    outs.append((step(b), b.results()))
                (r0, s0), (r1, s1) = outs
                if r0 == r1 and s0 == s1:
                    break
                if attempt < 2:
                    continue
            same = r0 == r1 and s0 == s1
            failures += not same
            print(f"{'same' if same else 'DIFFERENT':9} {title} (exit {r0[0]}, {len(s0[0])} set files, "
                  f"{len(s0[1])} diskette files, {len(s0[2])} source entries)")
            if not same:
                for label, a, c in (("exit/screen", r0, r1), ("set", s0[0], s1[0]), ("diskettes", s0[1], s1[1]),
                                    ("source", s0[2], s1[2])):
                    if a != c:
                        keys = sorted(set(a) | set(c)) if isinstance(a, dict) else ["-"]
                        diff = [k for k in keys if not isinstance(a, dict) or a.get(k) != c.get(k)]
                        print(f"          {label} differs: {diff[:5]}")
        sys.exit(1 if failures else 0)
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
