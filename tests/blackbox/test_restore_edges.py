"""veldar-restore where people rely on it most: a restore stopped inside a
file, sets appended to with newer copies, data files whose layout lies,
files continued on the next disk, destinations that inherit ACLs or keep no
extended attributes, inputs that would hang or lie, outputs that cannot be
written, and names that would forge lines.
"""

import json
import os
import shutil
import signal
import stat
import subprocess
import time
import unittest
from pathlib import Path

import harness
from archive_reader import ArchiveError, read_set
from disk_fixtures import ENTER, make_tree, make_writable, pattern_bytes
from harness import Step, set_xattr
from set_builder import CUT_OFF, Disk, ea_list
from test_restore import RestoreCase

CLOCK = {"TZ": "UTC0"}
RESTORE = "veldar-restore"


def patch(path, offset, data):
    make_writable(path)
    with open(path, "r+b") as f:
        f.seek(offset)
        f.write(data)


def one_file_set(folder):
    """A one-disk set of S\\A.TXT ("alpha") written into folder."""
    disk = Disk(1)
    disk.directory(b"S").file(b"A.TXT", b"alpha")
    return disk.write(folder)


def tree_files(root):
    """{relative path: bytes} of every regular file under root."""
    root = Path(root)
    return {str(p.relative_to(root)): p.read_bytes() for p in root.rglob("*") if p.is_file() and not p.is_symlink()}


class Case(RestoreCase):
    def fixed_set(self, source="C:\\S", extra=(), stdin=ENTER):
        """Backs source up onto fixed drive D:; returns the folder of the set."""
        return self.backup_fixed(source, extra=extra, stdin=stdin) / "VELDAR"


# --- 1. a restore stopped inside a file ---------------------------------------

BIG = 512 << 20  # bytes of the file a stop lands in


def open_partial_size(pid, out):
    """Size of the file the restore process pid is writing under out (unnamed,
    or under its temporary name), or None while it writes none."""
    try:
        fds = os.listdir(f"/proc/{pid}/fd")
    except OSError:
        return None
    for fd in fds:
        try:
            target = os.readlink(f"/proc/{pid}/fd/{fd}")
            st = os.stat(f"/proc/{pid}/fd/{fd}")
        except OSError:
            continue
        if target.startswith(str(out) + "/") and stat.S_ISREG(st.st_mode) and \
                (target.endswith("(deleted)") or target.endswith(".part")):
            return st.st_size
    return None


def wait_until_written(out, size, timeout=60):
    """Waits until the restore writing under out has written size bytes of
    its current file."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        for pid in filter(str.isdigit, os.listdir("/proc")):
            try:
                cmdline = Path(f"/proc/{pid}/cmdline").read_bytes().split(b"\0")
            except OSError:
                continue
            if str(out).encode() in cmdline:
                written = open_partial_size(pid, out)
                if written is not None and written >= size:
                    return
        time.sleep(0.001)


class StoppedInsideAFile(Case):
    def big_set(self):
        disk = Disk(1)
        d = disk.directory(b"S")
        d.file(b"A.TXT", b"first")
        d.file(b"BIG.BIN", BIG)
        d.file(b"Z.TXT", b"after")
        return disk.write(self.m.root / "set")

    def test_signal_at_several_points_of_a_large_file(self):
        folder = self.big_set()
        cases = [
            # signal, fraction of the big file written when it is sent
            (signal.SIGINT, 1 / 8),
            (signal.SIGTERM, 1 / 2),
            (signal.SIGINT, 7 / 8),
        ]
        for sig, fraction in cases:
            with self.subTest(signal=sig.name, fraction=fraction):
                out = self.out(f"out_{sig.name}_{fraction:.3f}")
                argv = self.m._argv(RESTORE, ["restore", str(folder), str(out)])
                proc = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                        env=self.m._environment(CLOCK, True))
                deadline = time.monotonic() + 60
                while time.monotonic() < deadline and proc.poll() is None:
                    size = open_partial_size(proc.pid, out)
                    if size is not None and size >= BIG * fraction:
                        proc.send_signal(sig)
                        break
                    time.sleep(0.001)
                stdout, stderr = proc.communicate(timeout=60)
                self.assertEqual(proc.returncode, 3, stderr)
                # The file it was stopped in is under no name, nothing is left
                # beside it, and it is reported as not restored.
                self.assertEqual(sorted(os.listdir(out / "S")), ["A.TXT"], stderr)
                self.assertIn(b"not restored: S\\BIG.BIN: the run was stopped while it was written", stderr)
                self.assertIn(b"veldar-restore: stopped; 1 files restored, 1 not restored.\n", stderr)
                self.assertEqual(stderr.count(b"stopped"), 2, stderr)  # the file's line and the closing one
                # A second run does not keep a cut file as "it exists".
                r = self.restore(["restore", str(folder), str(out)], timeout=120)
                self.assertEqual(r.code, 1, r)
                self.assertEqual(os.path.getsize(out / "S" / "BIG.BIN"), BIG)
                self.assertIn(b"not restored: S\\A.TXT: it exists", r.stderr)
                shutil.rmtree(out)

    def test_ctrl_c_at_the_terminal(self):
        folder = self.big_set()
        out = self.out()
        # The progress line shows once the copy runs; Ctrl+C comes when a
        # quarter of the big file is written.
        r = self.m.run_pty(["restore", str(folder), str(out)], program=RESTORE, env=CLOCK, timeout=60,
                           keys=[Step(b" MB, disk 1", call=lambda: wait_until_written(out, BIG // 4), send=b"\x03")])
        self.assertEqual((r.code, r.unmatched), (3, []), r)
        self.assertNotIn("BIG.BIN", os.listdir(out / "S"))
        self.assertIn(b"not restored: S\\BIG.BIN: the run was stopped while it was written", r.screen)
        self.assertEqual([n for n in os.listdir(out / "S") if n.startswith(".")], [])
        # The line that follows the progress line starts clean.
        self.assertIn(b"\r\x1b[K", r.screen)

    def test_leftovers_of_a_killed_run_are_removed(self):
        folder = one_file_set(self.m.root / "set")
        out = self.out()
        (out / "S").mkdir(parents=True)
        dead = subprocess.Popen(["true"])
        dead.wait()
        names = [f".veldar-restore-{dead.pid}-1.part", f".veldar-restore-{dead.pid}-0123456789abcdef.part"]
        for name in names:
            (out / "S" / name).write_bytes(b"cut short")
        # Names that only look alike, and a run that still lives, are left alone.
        kept = [f".veldar-restore-{os.getpid()}-2.part", ".veldar-restore-x-1.part", "veldar-restore-1-1.part"]
        for name in kept:
            (out / "S" / name).write_bytes(b"not ours")
        r = self.restore(["restore", str(folder), str(out)])
        self.assertEqual(r.code, 0, r)
        for name in names:
            self.assertIn(f"removed S\\{name}, left behind by a restore that was killed".encode(), r.stderr)
        self.assertEqual(sorted(os.listdir(out / "S")), sorted(["A.TXT"] + kept))

    def test_a_name_laid_in_the_way_beforehand_does_not_matter(self):
        folder = one_file_set(self.m.root / "set")
        out = self.out()
        (out / "S").mkdir(parents=True)
        # Whatever the next process id, the names of the old scheme are taken.
        for pid in range(os.getpid(), os.getpid() + 4000):
            os.symlink("/nonexistent", out / "S" / f".veldar-restore-{pid}-1.part")
        r = self.restore(["restore", str(folder), str(out)])
        self.assertEqual(r.code, 0, r)
        self.assertEqual((out / "S" / "A.TXT").read_bytes(), b"alpha")


# --- 2. a set appended to -----------------------------------------------------

class AppendedVersions(Case):
    def three_runs(self):
        (self.c / "S").mkdir()
        contents = [b"version one", b"version two, longer", b"three"]
        (self.c / "S" / "KEEP.TXT").write_bytes(b"unchanged")
        for i, data in enumerate(contents):
            (self.c / "S" / "DOC.TXT").write_bytes(data)
            set_xattr(self.c / "S" / "DOC.TXT", "rev", str(i + 1))
            t = 1600000000 + 86400 * i
            os.utime(self.c / "S" / "DOC.TXT", (t, t))
            if i == 0:
                folder = self.fixed_set()
            else:
                r = self.veldar(["C:\\S\\DOC.TXT", "D:", "/A"])
                self.assertEqual(r.code, 0, r)
        return folder, contents

    def test_three_versions_of_a_file(self):
        folder, contents = self.three_runs()
        r = self.restore(["list", str(folder), "--json"])
        self.assertEqual(r.code, 0, r)
        docs = [e for e in map(json.loads, r.stdout.decode().splitlines()) if e["path"] == "S\\DOC.TXT"]
        self.assertEqual([(e["version"], e["versions"], e["run"], e["size"]) for e in docs],
                         [(n, 3, n, len(contents[n - 1])) for n in (1, 2, 3)])
        text = self.restore(["list", str(folder)]).stdout.decode()
        self.assertIn("S\\DOC.TXT  disk 1  version 3 of 3, run 3", text)
        self.assertIn("S\\KEEP.TXT  disk 1\n", text)

        cases = [
            # extra arguments, DOC.TXT restored, its rev attribute
            ([], contents[2], b"3"),
            (["--version", "1"], contents[0], b"1"),
            (["--version", "2"], contents[1], b"2"),
        ]
        for extra, data, rev in cases:
            with self.subTest(extra):
                out = self.out("out" + "".join(extra))
                r = self.restore(["restore", str(folder), str(out), *extra])
                self.assertEqual(r.code, 0, r)
                self.assertEqual((out / "S" / "DOC.TXT").read_bytes(), data)
                self.assertEqual(os.getxattr(out / "S" / "DOC.TXT", "user.rev"), rev)
                self.assertIn(b"veldar-restore: 2 files restored.\n" if not extra else b"files restored", r.stderr)
                self.assertNotIn(b"not restored", r.stderr)
        # Every version: the newest under its own name, the others beside it.
        out = self.out("all")
        r = self.restore(["restore", str(folder), str(out), "--all-versions"])
        self.assertEqual(r.code, 0, r)
        self.assertEqual(tree_files(out / "S"), {"DOC.TXT": contents[2], "DOC.TXT.~1~": contents[0],
                                                 "DOC.TXT.~2~": contents[1], "KEEP.TXT": b"unchanged"})
        self.assertEqual(os.getxattr(out / "S" / "DOC.TXT.~1~", "user.rev"), b"1")
        self.assertIn(b"veldar-restore: 4 files restored.\n", r.stderr)
        r = self.restore(["restore", str(folder), str(self.out("both")), "--all-versions", "--version", "1"])
        self.assertEqual(r.code, 2, r)
        self.assertIn(b"--version and --all-versions exclude each other", r.stderr)
        # The newest is what the folder is compared with.
        r = self.restore(["verify", str(folder), "--against", str(self.out("out"))])
        self.assertEqual((r.code, r.stdout), (0, b"The set is whole and matches the folder: 4 files.\n"), r)
        r = self.restore(["verify", str(folder), "--against", str(self.c)])
        self.assertEqual(r.code, 0, r)
        r = self.restore(["restore", str(folder), str(self.out("v9")), "--version", "9"])
        self.assertEqual(r.code, 1, r)
        self.assertIn(b"no file of the set has that many versions", r.stderr)

    def test_versions_on_a_diskette(self):
        # Diskettes are read once: each version is written in set order and
        # replaces the one this run wrote before it, never a file that was there.
        (self.c / "S").mkdir()
        self.m.bay("A")
        disk = self.m.formatted_diskette("d1")
        self.m.insert("A", disk)
        for i, data in enumerate([b"old copy", b"newer copy"]):
            (self.c / "S" / "DOC.TXT").write_bytes(data)
            r = self.veldar(["C:\\S", "A:", *(["/A"] if i else [])], stdin=ENTER)
            self.assertEqual(r.code, 0, r)
        out = self.out()
        r = self.restore(["restore", "A:", str(out)], stdin=ENTER)
        self.assertEqual(r.code, 0, r)
        self.assertEqual((out / "S" / "DOC.TXT").read_bytes(), b"newer copy")
        self.assertIn(b"veldar-restore: 1 files restored.\n", r.stderr)
        r = self.restore(["restore", "A:", str(out)], stdin=ENTER)
        self.assertEqual(r.code, 1, r)
        self.assertEqual(r.stderr.count(b"not restored: S\\DOC.TXT: it exists"), 2, r.stderr)
        self.assertEqual((out / "S" / "DOC.TXT").read_bytes(), b"newer copy")
        # The folder is compared with the newest copy, though the diskette
        # is read once and the older copy comes first.
        r = self.restore(["verify", "A:", "--against", str(self.c)], stdin=ENTER)
        self.assertEqual(r.code, 0, r)
        self.assertIn(b"matches the folder", r.stdout)
        (self.c / "S" / "DOC.TXT").write_bytes(b"old copy")
        r = self.restore(["verify", "A:", "--against", str(self.c)], stdin=ENTER)
        self.assertEqual(r.code, 1, r)
        self.assertEqual(r.stdout.count(b"differs: S\\DOC.TXT: bytes from offset 0\n"), 1, r.stdout)
        # A version asked for is found by counting the copies as they come.
        for version, code, want in [(1, 0, b"old copy"), (2, 0, b"newer copy"), (3, 1, None)]:
            with self.subTest(version=version):
                out = self.out(f"v{version}")
                r = self.restore(["restore", "A:", str(out), "--version", str(version)], stdin=ENTER)
                self.assertEqual(r.code, code, r)
                if want is None:
                    self.assertFalse((out / "S" / "DOC.TXT").exists())
                    self.assertIn(b"--version 3: no file of the set has that many versions", r.stderr)
                else:
                    self.assertEqual((out / "S" / "DOC.TXT").read_bytes(), want)
                    self.assertIn(b"veldar-restore: 1 files restored.\n", r.stderr)

    def test_newest_version_stopped_inside(self):
        # The third run was stopped inside the file: the newest whole
        # version comes back, and the broken one is named.
        folder, contents = self.three_runs()
        read_set([folder.parent], fixed=True)
        control = folder / "CONTROL.001"
        raw = control.read_bytes()
        last_dir = raw.rfind(b"S\0") - 19
        patch(control, last_dir + 2, b"\x00\x00")  # the last run's file is no longer counted
        out = self.out()
        r = self.restore(["restore", str(folder), str(out)])
        self.assertEqual(r.code, 1, r)
        self.assertEqual((out / "S" / "DOC.TXT").read_bytes(), contents[1])
        self.assertIn(b"not restored: S\\DOC.TXT: version 3 of 3: a run stopped while copying it", r.stderr)


# --- 3. the data file's layout -----------------------------------------------

def record_fields(disk):
    """(title, control-file offset, width) of every offset and length field
    of a set's records."""
    fields = []
    for d in disk.dirs:
        if d.ea is not None:
            fields += [(f"dir {d.path!r} ea_offset", d.offset + 9, 4), (f"dir {d.path!r} ea_length", d.offset + 13, 4)]
        for f in d.files:
            at = f"file {f.name!r}"
            fields += [(f"{at} file_size", f.offset + 3, 4), (f"{at} data_offset", f.offset + 9, 4),
                       (f"{at} part_length", f.offset + 13, 4), (f"{at} ea_offset", f.offset + 23, 4),
                       (f"{at} ea_length", f.offset + 27, 4)]
    return fields


class DataLayout(Case):
    def test_every_offset_and_length_change_against_the_test_reader(self):
        make_tree(self.c, {"S/A.TXT": b"alpha" * 20, "S/B.BIN": pattern_bytes(3000), "S/C.TXT": b"gamma",
                           "S/SUB/D.TXT": b"delta" * 7})
        set_xattr(self.c / "S" / "B.BIN", "note", b"on B")
        set_xattr(self.c / "S" / "SUB", "dirnote", b"on SUB")
        set_xattr(self.c / "S" / "SUB" / "D.TXT", "n", b"1")
        folder = self.fixed_set()
        good = (folder / "CONTROL.001").read_bytes()
        truth = tree_files(self.c / "S")
        disk = read_set([folder.parent], fixed=True).disks[0]
        cases = []
        for title, offset, width in record_fields(disk):
            value = int.from_bytes(good[offset:offset + width], "little")
            for new in sorted({value + 1, max(value - 1, 0), 0} - {value}):
                cases.append((f"{title} {value} -> {new}", offset, new.to_bytes(width, "little")))
        agreed = damaged = 0
        for title, offset, data in cases:
            with self.subTest(title):
                control = folder / "CONTROL.001"
                make_writable(control)
                control.write_bytes(good[:offset] + data + good[offset + len(data):])
                try:
                    read_set([folder.parent], fixed=True)
                    sound = True
                except ArchiveError:
                    sound = False
                v = self.restore(["verify", str(folder)])
                self.assertEqual(v.code == 2, not sound, (title, v.stderr))
                out = self.out("o")
                r = self.restore(["restore", str(folder), str(out)])
                self.assertEqual(r.code == 2, not sound, (title, r.stderr))
                # Whatever comes back under its own name is the source's bytes.
                for name, got in tree_files(out / "S").items():
                    self.assertEqual(got, truth[name], (title, name))
                if sound:
                    self.assertEqual(tree_files(out / "S"), truth, title)
                shutil.rmtree(out)
                agreed += 1
                damaged += not sound
        self.assertEqual(agreed, len(cases))
        self.assertGreater(damaged, len(cases) // 2)

    def test_damage_is_named_by_file_and_offset(self):
        disk = Disk(1)
        d = disk.directory(b"S")
        d.file(b"A.TXT", b"alpha")
        b = d.file(b"B.TXT", b"bravo", ea=ea_list([(b"k", b"v")]))
        d.file(b"C.TXT", b"charlie")
        folder = disk.write(self.m.root / "set")
        control = folder / "CONTROL.001"
        good = control.read_bytes()
        cases = [
            # title, offset in B's record, new bytes, text expected
            ("data moved one byte on", 9, (b.data_offset + 1).to_bytes(4, "little"), b"offset %d: S\\B.TXT: " % b.record_offset),
            ("list length zero", 27, bytes(4), b"S\\B.TXT: ea_offset 5 without an extended-attribute list"),
            ("list and its offset zero", 23, bytes(8), b"S\\B.TXT: its bytes at data offset 16 leave a gap after the bytes before them, which end at 5"),
        ]
        for title, at, data, text in cases:
            with self.subTest(title):
                control.write_bytes(good[:b.record_offset + at] + data + good[b.record_offset + at + len(data):])
                for command in (["verify", str(folder)], ["restore", str(folder), str(self.out(title))]):
                    r = self.restore(command)
                    self.assertEqual(r.code, 2, r)
                    self.assertIn(text, r.stderr)
                got = tree_files(self.out(title) / "S")
                self.assertEqual(got, {"A.TXT": b"alpha", "C.TXT": b"charlie"})

    def test_bytes_after_the_last_record(self):
        folder = one_file_set(self.m.root / "set")
        with open(folder / "VELDAR.001", "ab") as f:
            f.write(b"stray")
        r = self.restore(["verify", str(folder)])
        self.assertEqual(r.code, 2, r)
        self.assertIn(b"VELDAR.001, offset 5: the data file holds 10 bytes, its records account for 5", r.stderr)


# --- 4. a file continued on the next disk --------------------------------------

class ContinuedFiles(Case):
    def test_uncounted_record_after_the_first_part(self):
        disks = self.two_diskette_set({"S/A.TXT": b"alpha", "S/BIG.BIN": pattern_bytes(500 * 1024, 5)})
        # A record after the continued part: one that no file of the disk counts.
        control = disks[0] / "CONTROL.001"
        make_writable(control)
        raw = control.read_bytes()
        stray = bytes(raw[-41:])  # the BIG.BIN record: 34 + 7 bytes
        self.assertEqual(stray[33:41], b"BIG.BIN\0")
        control.write_bytes(raw + stray[:2] + b"\x03" + stray[3:33] + b"XIG.BIN\0")
        r = self.restore(["list", *map(str, disks)])
        self.assertEqual(r.code, 2, r)
        self.assertIn(b"S\\BIG.BIN  disks 1-2\n", r.stdout)
        self.assertIn(b"uncounted FileRecord S\\XIG.BIN: it follows S\\BIG.BIN, which is marked as continued", r.stderr)
        out = self.out()
        r = self.restore(["restore", *map(str, disks), str(out)])
        self.assertEqual(r.code, 2, r)
        self.assertEqual((out / "S" / "BIG.BIN").read_bytes(), pattern_bytes(500 * 1024, 5))

    def test_progress_line_cleared_before_the_prompt(self):
        disks = self.two_diskette_set({"S/BIG.BIN": pattern_bytes(500 * 1024, 5)})
        self.m.insert("A", disks[0])
        out = self.out()
        r = self.m.run_pty(["restore", "A:", str(out)], program=RESTORE, env=CLOCK, timeout=60,
                           keys=[Step(b"Insert diskette 1", send=b"\r"),
                                 Step(b"Insert diskette 2", insert=("A", disks[1]), send=b"\r")])
        self.assertEqual((r.code, r.unmatched), (0, []), r)
        self.assertIn(b"disk 1   \r\x1b[KInsert diskette 2 of the set", r.screen)
        self.assertEqual((out / "S" / "BIG.BIN").read_bytes(), pattern_bytes(500 * 1024, 5))

    def test_directory_that_ends_a_disk_before_its_first_file(self):
        one, two = Disk(1, last=False), Disk(2)
        one.directory(b"S").file(b"A.TXT", b"alpha")
        one.directory(b"S\\LATE")
        two.directory(b"S\\LATE").file(b"B.TXT", b"bravo")
        two.directory(b"S\\EMPTY")
        folders = [one.write(self.m.root / "d1"), two.write(self.m.root / "d2")]
        r = self.restore(["list", *map(str, folders)])
        self.assertEqual(r.code, 0, r)
        lines = r.stdout.decode().splitlines()
        self.assertEqual([line.split()[-3] for line in lines], ["S\\A.TXT", "S\\LATE\\B.TXT", "S\\EMPTY\\"])

    def test_file_cut_off_at_its_list(self):
        disk = Disk(1)
        d = disk.directory(b"S")
        d.file(b"A.TXT", b"alpha")
        d.file(b"B.TXT", b"", ea=ea_list([(b"k", b"v" * 30)]), file_size=9000, part_flag=CUT_OFF, counted=False)
        folder = disk.write(self.m.root / "set")
        r = self.restore(["list", str(folder)])
        self.assertEqual(r.code, 1, r)
        self.assertIn(b"S\\B.TXT  disk 1  [cut off: a full fixed disk cut it off after 0 of 9000 bytes]", r.stdout)


# --- 5. destinations -----------------------------------------------------------

def getfacl(path):
    return subprocess.run(["getfacl", "-cp", str(path)], capture_output=True, check=True).stdout


@unittest.skipUnless(shutil.which("getfacl") and shutil.which("setfacl"), "needs getfacl and setfacl (acl)")
class DestinationFolders(Case):
    def test_parent_with_a_default_acl(self):
        make_tree(self.c, {"S/SUB/A.TXT": b"alpha", "S/EMPTY/": b""})
        folder = self.fixed_set()
        parent = self.out("parent")
        parent.mkdir()
        subprocess.run(["setfacl", "-m", "u:nobody:rx", "-d", "-m", "u:nobody:rx,g::rx,o::-", str(parent)], check=True)
        (parent / "by-mkdir").mkdir()
        expected = getfacl(parent / "by-mkdir")
        r = self.restore(["restore", str(folder), str(parent / "out")])
        self.assertEqual(r.code, 0, r)
        # Every folder restore made has what mkdir gives there: the inherited
        # entries, and no group bit that no entry grants.
        for made in ["out", "out/S", "out/S/SUB", "out/S/EMPTY"]:
            with self.subTest(made):
                self.assertEqual(getfacl(parent / made), expected)
                self.assertFalse(os.stat(parent / made).st_mode & stat.S_IWGRP)

    def test_existing_destination_keeps_its_mode_and_acl(self):
        make_tree(self.c, {"A.TXT": b"at the root"})
        d = self.m.fixed("D")
        r = self.veldar(["C:\\", "D:", "/S"], stdin=ENTER)
        self.assertEqual(r.code, 0, r)
        out = self.out()
        out.mkdir()
        os.chmod(out, 0o750)
        subprocess.run(["setfacl", "-m", "u:nobody:r-x", str(out)], check=True)
        before = (getfacl(out), stat.S_IMODE(os.stat(out).st_mode))
        r = self.restore(["restore", str(d / "VELDAR"), str(out)])
        self.assertEqual(r.code, 0, r)
        self.assertEqual((out / "A.TXT").read_bytes(), b"at the root")
        self.assertEqual((getfacl(out), stat.S_IMODE(os.stat(out).st_mode)), before)


class Destinations(Case):
    def test_no_user_xattrs_at_the_destination(self):
        if os.geteuid() != 0:
            self.skipTest("mounting a scratch ramfs needs root")
        make_tree(self.c, {"S/A.TXT": b"alpha", "S/SUB/B.TXT": b"bravo", "S/HID.TXT": b"hidden"})
        set_xattr(self.c / "S" / "A.TXT", "note", b"kept elsewhere")
        harness.set_dos_attrib(self.c / "S" / "HID.TXT", 0x22)
        os.chmod(self.c / "S" / "SUB" / "B.TXT", 0o444)
        folder = self.fixed_set()
        mount = self.out("ramfs")
        mount.mkdir()
        if subprocess.run(["mount", "-t", "ramfs", "scratch-ramfs", str(mount)], capture_output=True).returncode:
            self.skipTest("ramfs cannot be mounted here")
        self.addCleanup(subprocess.run, ["umount", str(mount)], check=True)
        r = self.restore(["restore", str(folder), str(mount / "out")])
        self.assertEqual(r.code, 1, r)
        self.assertEqual(tree_files(mount / "out" / "S"), tree_files(self.c / "S"))
        self.assertFalse(os.stat(mount / "out" / "S" / "SUB" / "B.TXT").st_mode & 0o222)
        self.assertEqual(r.stderr.count(b"keeps no extended attributes"), 1, r.stderr)
        self.assertIn(b"3 files restored, ", r.stderr)

    def test_destination_inside_the_set(self):
        disks = self.two_diskette_set({"S/BIG.BIN": pattern_bytes(500 * 1024, 5)})
        before = {d: sorted(os.listdir(d)) for d in disks}
        cases = [
            # the arguments after "restore"
            [str(disks[0]), str(disks[1])],
            [str(disks[0]), str(disks[1]), str(disks[1] / "new" / "deeper")],
            [str(disks[0] / "CONTROL.001"), str(disks[1]), str(disks[0])],
            [str(disks[0]), str(disks[1]), str(disks[0]) + "/."],
        ]
        for args in cases:
            with self.subTest(args):
                r = self.restore(["restore", *args])
                self.assertEqual(r.code, 2, r)
                self.assertIn(b"nothing is written there (the destination comes last: restore SET... DIR)", r.stderr)
                self.assertEqual({d: sorted(os.listdir(d)) for d in disks}, before)


# --- 6. input that hangs or lies, output that cannot be written -----------------

class HangingAndLyingInput(Case):
    def small_set(self, name="set"):
        return one_file_set(self.m.root / name)

    def test_special_files_in_the_sets_place(self):
        cases = [
            # title, what replaces which file, text expected
            ("FIFO as control file", "CONTROL.001", "fifo", b"cannot be read:"),
            ("FIFO as data file", "VELDAR.001", "fifo", b"VELDAR.001 cannot be read: it is not a regular file"),
            ("link as control file", "CONTROL.001", "link", b"it is a symbolic link"),
            ("link as data file", "VELDAR.001", "link", b"it is a symbolic link"),
        ]
        for title, name, kind, text in cases:
            with self.subTest(title):
                folder = self.small_set(title.replace(" ", "_"))
                real = self.m.root / (title.replace(" ", "_") + ".real")
                os.rename(folder / name, real)
                if kind == "fifo":
                    os.mkfifo(folder / name)
                else:
                    os.symlink(real, folder / name)
                for command in (["list", str(folder)], ["verify", str(folder)],
                                ["restore", str(folder), str(self.out(title.replace(" ", "_") + "_out"))]):
                    r = self.restore(command, timeout=20)
                    self.assertEqual(r.code, 2, r)
                    self.assertIn(text, r.stderr)

    def test_veldar_folder_of_a_drive_root_that_is_a_link(self):
        folder = self.small_set("elsewhere")
        root = self.m.root / "root"
        root.mkdir()
        os.symlink(folder, root / "VELDAR")
        r = self.restore(["list", str(root)])
        self.assertEqual(r.code, 2, r)
        self.assertIn(b"holds no control file", r.stderr)

    def test_fifo_in_the_folder_compared_with(self):
        folder = self.small_set()
        against = self.out("against")
        (against / "S").mkdir(parents=True)
        os.mkfifo(against / "S" / "A.TXT")
        r = self.restore(["verify", str(folder), "--against", str(against)], timeout=20)
        self.assertEqual(r.code, 1, r)
        self.assertIn(b"missing in the folder: S\\A.TXT", r.stdout)

    def test_impossible_dates(self):
        cases = [
            # title, packed date
            ("31 February", (41 << 9) | (2 << 5) | 31),
            ("29 February of 2021", (41 << 9) | (2 << 5) | 29),
            ("31 April", (41 << 9) | (4 << 5) | 31),
            ("month 13", (41 << 9) | (13 << 5) | 1),
        ]
        for title, date in cases:
            with self.subTest(title):
                disk = Disk(1)
                disk.directory(b"S").file(b"A.TXT", b"alpha", date=date)
                folder = disk.write(self.m.root / title.replace(" ", "_"))
                with self.assertRaisesRegex(ArchiveError, "is no date"):
                    read_set([folder])
                r = self.restore(["verify", str(folder)])
                self.assertEqual(r.code, 2, r)
                self.assertIn(b"S\\A.TXT: no real date and time", r.stderr)
                out = self.out(title.replace(" ", "_") + "_out")
                before = time.time()
                r = self.restore(["restore", str(folder), str(out)])
                self.assertEqual(r.code, 2, r)
                self.assertIn(b"its modification time is left as it is", r.stderr)
                self.assertGreaterEqual(os.stat(out / "S" / "A.TXT").st_mtime, before - 2)
        disk = Disk(1)
        disk.directory(b"S").file(b"LEAP.TXT", b"ok", date=(40 << 9) | (2 << 5) | 29)  # 29 February 2020
        folder = disk.write(self.m.root / "leap")
        read_set([folder])
        self.assertEqual(self.restore(["verify", str(folder)]).code, 0)

    def test_unsafe_empty_directory_in_list(self):
        disk = Disk(1)
        disk.directory(b"S").file(b"A.TXT", b"alpha")
        disk.directory(b"S\\..\\..")
        folder = disk.write(self.m.root / "set")
        for command in ("list", "verify"):
            r = self.restore([command, str(folder)])
            self.assertEqual(r.code, 2, r)
            self.assertIn(b"directory S\\..\\..: unsafe path: a component \"..\"", r.stderr)

    def test_output_that_cannot_be_written(self):
        folder = self.small_set()
        cases = [
            # arguments, stream sent to /dev/full, text on the other stream
            (["list", str(folder)], "stdout", b"standard output cannot be written: No space left on device"),
            (["list", str(folder), "--json"], "stdout", b"standard output cannot be written"),
            (["verify", str(folder)], "stdout", b"standard output cannot be written"),
            (["restore", str(folder), "OUT1"], "stderr", b"standard error cannot be written"),
            (["--help"], "stdout", b"standard output cannot be written"),
            (["--version"], "stdout", b"standard output cannot be written"),
            (["list"], "stderr", b"standard error cannot be written"),
        ]
        argv0 = self.m._argv(RESTORE, [])
        for args, stream, text in cases:
            with self.subTest(args=args, stream=stream):
                with open("/dev/full", "wb") as full:
                    kw = {"stdout": full, "stderr": subprocess.PIPE} if stream == "stdout" else \
                        {"stdout": subprocess.PIPE, "stderr": full}
                    p = subprocess.run(argv0 + args, cwd=self.m.root, timeout=20, env=self.m._environment(CLOCK, True),
                                       **kw)
                other = p.stderr if stream == "stdout" else p.stdout
                self.assertEqual(p.returncode, 2, other)
                self.assertIn(text, other)


# --- 7. what the backup read ----------------------------------------------------

class LinksInTheTree(Case):
    def test_verify_against_a_tree_with_links_to_files(self):
        make_tree(self.c, {"S/REAL.TXT": b"real", "S/SUB/OTHER.TXT": b"other"})
        os.symlink("REAL.TXT", self.c / "S" / "LINK.TXT")
        os.symlink("../REAL.TXT", self.c / "S" / "SUB" / "UP.TXT")
        folder = self.fixed_set()
        r = self.restore(["verify", str(folder), "--against", str(self.c)])
        self.assertEqual((r.code, r.stdout), (0, b"The set is whole and matches the folder: 4 files.\n"), r)
        # A link to a file the set does not hold is a file only the folder has.
        os.symlink("REAL.TXT", self.c / "S" / "NEW.TXT")
        r = self.restore(["verify", str(folder), "--against", str(self.c)])
        self.assertEqual(r.code, 1, r)
        self.assertIn(b"only in the folder: S\\NEW.TXT", r.stdout)


# --- 8. names, patterns and notes ---------------------------------------------

class Names(Case):
    def test_names_in_text_and_json(self):
        names = [
            # name as stored, as text list shows it
            (b"new\nline.txt", b"new\\x0Aline.txt"),
            (b"\x1b[31mred.txt", b"\\x1B[31mred.txt"),
            ("Hörbücher.txt".encode(), "Hörbücher.txt".encode()),
            (b"latin1-\xe9t\xe9.txt", b"latin1-\xe9t\xe9.txt"),
        ]
        disk = Disk(1)
        d = disk.directory(b"S")
        for name, _ in sorted(names):
            d.file(name, b"x")
        folder = disk.write(self.m.root / "set")
        r = self.restore(["list", str(folder)])
        self.assertEqual(r.code, 0, r)
        self.assertEqual(len(r.stdout.splitlines()), len(names))
        for _, shown in names:
            self.assertIn(b"S\\" + shown + b"  disk 1", r.stdout)
        r = self.restore(["list", str(folder), "--json"])
        got = {json.loads(line)["path"] for line in r.stdout.decode("ascii").splitlines()} if r.stdout.isascii() else \
            {json.loads(line)["path"] for line in r.stdout.decode("utf-8").splitlines()}
        # UTF-8 names read as themselves; other bytes come back by surrogateescape.
        self.assertEqual({p.encode("utf-8", "surrogateescape") for p in got}, {b"S\\" + n for n, _ in names})
        self.assertIn("S\\Hörbücher.txt", got)
        # Messages show the same escapes.
        out = self.out()
        (out / "S").mkdir(parents=True)
        (out / "S" / "new\nline.txt").write_bytes(b"already")
        r = self.restore(["restore", str(folder), str(out)])
        self.assertIn(b"not restored: S\\new\\x0Aline.txt: it exists", r.stderr)
        self.assertNotIn(b"\x1b", r.stderr)

    def test_a_bad_name_skips_only_its_record(self):
        cases = [
            # title, what the middle record's name becomes
            ("NUL inside", b"B\0B.TXT"),
            ("empty", b""),
        ]
        for title, bad in cases:
            with self.subTest(title):
                disk = Disk(1)
                d = disk.directory(b"S")
                d.file(b"A.TXT", b"alpha")
                d.file(bad, b"bravo")
                d.file(b"C.TXT", b"charlie")
                d2 = disk.directory(b"S\\SUB")
                d2.file(b"D.TXT", b"delta")
                folder = disk.write(self.m.root / title.replace(" ", "_"))
                out = self.out(title.replace(" ", "_") + "_out")
                r = self.restore(["restore", str(folder), str(out)])
                self.assertEqual(r.code, 2, r)
                self.assertIn(b"FileRecord", r.stderr)
                self.assertEqual(tree_files(out / "S"), {"A.TXT": b"alpha", "C.TXT": b"charlie",
                                                         "SUB/D.TXT": b"delta"})

    def test_deep_set(self):
        depth = 1500
        disk = Disk(1)
        path = b"D"
        for level in range(depth):
            d = disk.directory(path)
            if level % 100 == 0:
                d.file(b"F.TXT", b"level %d" % level)
            path += b"\\D"
        folder = disk.write(self.m.root / "set")
        out = self.out()
        self.addCleanup(subprocess.run, ["rm", "-rf", str(out)])  # deeper than a recursive walk goes
        r = self.restore(["restore", str(folder), str(out)], timeout=120)
        self.assertEqual(r.code, 0, r)
        self.assertIn(b"15 files restored.", r.stderr)
        self.assertEqual((out / Path(*["D"] * 1401) / "F.TXT").read_bytes(), b"level 1400")


if __name__ == "__main__":
    unittest.main()
