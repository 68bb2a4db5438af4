"""veldar-restore on sets the real veldar writes on scratch machines: round
trips compared byte for byte with attributes, times and extended attributes,
from fixed disks, diskettes in a bay and host folders; sets cut off, stopped,
appended to, damaged and made hostile on purpose.
"""

import calendar
import json
import os
import shutil
import signal
import stat
import subprocess
import unittest
from pathlib import Path

import harness
from archive_reader import read_set
from disk_fixtures import ENTER, diskette_script, make_tree, make_writable, pattern_bytes
from harness import Machine, Step, get_dos_attrib, set_dos_attrib, set_xattr

CLOCK = {"TZ": "UTC0"}
RESTORE = "veldar-restore"
READ_ONLY, HIDDEN, SYSTEM, ARCHIVE = 0x01, 0x02, 0x04, 0x20
ACLS = ("system.posix_acl_access", "system.posix_acl_default")


def have_setfacl():
    return shutil.which("setfacl") is not None


def tree_state(root):
    """Everything restore must bring back, per entry under root: kind, bytes,
    R/H/S bits, modification time to two seconds, user xattrs and ACLs."""
    out = {}
    for dirpath, dirnames, filenames in os.walk(root):
        for name in dirnames + filenames:
            p = Path(dirpath) / name
            rel = str(p.relative_to(root))
            st = p.lstat()
            xattrs = {n: os.getxattr(p, n, follow_symlinks=False) for n in os.listxattr(p, follow_symlinks=False)
                      if (n.startswith("user.") and n != "user.DOSATTRIB" and not n.startswith("user.veldar."))
                      or n in ACLS}
            if stat.S_ISDIR(st.st_mode):
                out[rel] = ("dir", xattrs)
            else:
                bits = get_dos_attrib(p)
                bits = (bits if bits is not None else ARCHIVE) & (HIDDEN | SYSTEM)
                bits |= 0 if st.st_mode & stat.S_IWUSR else READ_ONLY
                out[rel] = ("file", p.read_bytes(), bits, int(st.st_mtime) // 2, xattrs)
    return out


class RestoreCase(unittest.TestCase):
    def setUp(self):
        self.m, self.c = harness.machine_with_xattrs(self)

    def veldar(self, args, **kw):
        kw.setdefault("timeout", 60)
        return self.m.run(args, env=CLOCK, **kw)

    def restore(self, args, **kw):
        kw.setdefault("timeout", 60)
        return self.m.run(args, program=RESTORE, env=CLOCK, **kw)

    def backup_fixed(self, source="C:\\SRC", letter="D", extra=(), stdin=ENTER, code=0):
        d = self.m.root / "drives" / letter
        if not (self.m.get(f"drive {letter}", "type")):
            d = self.m.fixed(letter)
        r = self.veldar([source, f"{letter}:", "/S", *extra], stdin=stdin)
        self.assertEqual(r.code, code, r)
        return d

    def out(self, name="out"):
        return self.m.root / name

    def two_diskette_set(self, files):
        """Backs files ({path under C: -> bytes}) up from C:\\S onto two 360 KB
        diskettes; returns their folders."""
        make_tree(self.c, files)
        self.m.bay("A")
        disks = [self.m.formatted_diskette(f"d{n}", size=360) for n in (1, 2)]
        self.m.insert("A", disks[0])
        r = self.veldar(["C:\\S", "A:"], operator=diskette_script("A", disks))
        self.assertEqual(r.code, 0, r)
        return disks


def user_tree(c):
    """A tree with every kind of entry a backup keeps."""
    src = c / "SRC"
    files = {
        "EMPTY.DAT": b"",
        "Mixed Case Name.txt": b"blanks and case\n",
        "B65535.BIN": pattern_bytes(65535, 3),
        "B65536.BIN": pattern_bytes(65536, 4),
        "DOCS/LETTER.TXT": b"Dear reader,\r\n" * 300,
        "DOCS/Old Stuff/NOTE.TXT": b"an old note",
        "HIDDEN.TXT": b"out of sight",
        "SYSTEM.SYS": b"system",
        "READONLY.TXT": b"do not change",
    }
    stamp = calendar.timegm((2021, 3, 4, 5, 6, 8))
    for i, (name, data) in enumerate(sorted(files.items())):
        p = src / name
        p.parent.mkdir(parents=True, exist_ok=True)
        p.write_bytes(data)
        os.utime(p, (stamp + 3672 * i, stamp + 3672 * i))
    (src / "EMPTY DIR").mkdir()
    (src / "DOCS" / "NOTHING").mkdir()
    set_dos_attrib(src / "HIDDEN.TXT", ARCHIVE | HIDDEN)
    set_dos_attrib(src / "SYSTEM.SYS", ARCHIVE | SYSTEM | HIDDEN)
    os.chmod(src / "READONLY.TXT", 0o444)
    set_xattr(src / "DOCS" / "LETTER.TXT", "author", b"Ann")
    set_xattr(src / "DOCS" / "LETTER.TXT", "mime.type", b"text/plain")
    set_xattr(src / "DOCS", "comment", bytes(range(256)))
    if have_setfacl():
        subprocess.run(["setfacl", "-m", "u:nobody:r", str(src / "B65535.BIN")], check=True)
        subprocess.run(["setfacl", "-m", "u:nobody:rx", "-d", "-m", "u:nobody:r", str(src / "DOCS" / "Old Stuff")],
                       check=True)
    return src


class RoundTrips(RestoreCase):
    def test_fixed_disk_set_comes_back_exactly(self):
        src = user_tree(self.c)
        before = tree_state(src)
        d = self.backup_fixed()
        # The same set read three ways: the drive, its root folder, its VELDAR folder.
        for title, set_args in [("drive", ["D:"]), ("drive root", [str(d)]), ("VELDAR folder", [str(d / "VELDAR")])]:
            with self.subTest(title):
                out = self.out(title.replace(" ", "_"))
                r = self.restore(["restore", *set_args, str(out)])
                self.assertEqual(r.code, 0, r)
                self.assertEqual(tree_state(out / "SRC"), before)
                r = self.restore(["verify", *set_args, "--against", str(out)])
                self.assertEqual((r.code, r.stderr), (0, b""), r)
        # The source itself matches too; the archive bits the backup cleared are not a difference.
        r = self.restore(["verify", "D:", "--against", str(self.c)])
        self.assertEqual(r.code, 0, r)

    def test_list_names_every_entry(self):
        user_tree(self.c)
        self.backup_fixed()
        r = self.restore(["list", "D:", "--json"])
        self.assertEqual(r.code, 0, r)
        entries = {e["path"]: e for e in map(json.loads, r.stdout.decode().splitlines())}
        self.assertEqual(entries["SRC\\EMPTY DIR"]["type"], "directory")
        self.assertEqual(entries["SRC\\DOCS\\NOTHING"]["type"], "directory")
        self.assertEqual((entries["SRC\\B65536.BIN"]["size"], entries["SRC\\B65536.BIN"]["disks"]), (65536, [1]))
        self.assertEqual(entries["SRC\\SYSTEM.SYS"]["attributes"], "-HSA")
        self.assertEqual(entries["SRC\\READONLY.TXT"]["attributes"], "R--A")
        self.assertEqual(entries["SRC\\B65535.BIN"]["date"], "2021-03-04")
        self.assertTrue(all(e["state"] == "whole" for e in entries.values()))
        text = self.restore(["list", "D:"]).stdout.decode()
        self.assertIn("SRC\\Mixed Case Name.txt  disk 1", text)

    def test_control_file_longer_than_one_read(self):
        # The control file is read forward a piece at a time: a set whose
        # index spans several pieces lists record for record what the set
        # holds, and damage far into it is named at its own offset.
        src = self.c / "MANY"
        for i in range(3000):
            p = src / f"D{i % 12:02d}" / ("F" * (i % 9 + 1) + f"{i:04d}.TXT")
            p.parent.mkdir(parents=True, exist_ok=True)
            p.write_bytes(bytes([48 + i % 10]) * (i % 97))
            if i % 10 == 0:
                set_xattr(p, "n", b"x" * (i % 40 + 1))
        d = self.backup_fixed("C:\\MANY")
        disk = read_set([d], fixed=True).disks[0]
        self.assertGreater(disk.control_size, 2 * 65536)
        expected = [(f"{r.path}\\{f.name}", f.file_size) for r in disk.dirs for f in r.files]
        # Damage in the last piece: a part longer than its file.
        victim_dir, victim = [(r.path, f) for r in disk.dirs for f in r.files][-5]
        damaged = self.m.root / "damaged"
        shutil.copytree(d / "VELDAR", damaged)
        patch(damaged / "CONTROL.001", victim.offset + 13, (victim.file_size + 1).to_bytes(4, "little"))
        for title, where in [("drive", "D:"), ("folder", str(d / "VELDAR"))]:
            with self.subTest(title):
                r = self.restore(["list", "--json", where])
                self.assertEqual(r.code, 0, r)
                entries = [json.loads(line) for line in r.stdout.decode().splitlines()]
                self.assertEqual([(e["path"], e["size"]) for e in entries if e["type"] == "file"], expected)
                r = self.restore(["verify", where])
                self.assertEqual((r.code, r.stdout), (0, b"The set is whole: 3000 files.\n"), r)
        r = self.restore(["list", "--json", str(damaged)])
        self.assertEqual(r.code, 2, r)
        self.assertIn(f"offset {victim.offset}: {victim_dir}\\{victim.name}: part of ".encode(), r.stderr)
        listed = [(e["path"], e["size"]) for e in map(json.loads, r.stdout.decode().splitlines()) if e["type"] == "file"]
        self.assertEqual(listed, [e for e in expected if e[0] != f"{victim_dir}\\{victim.name}"])

    def test_file_over_three_diskettes(self):
        big = pattern_bytes(800 * 1024, 7)
        (self.c / "S").mkdir()
        (self.c / "S" / "SMALL.TXT").write_bytes(b"small")
        (self.c / "S" / "BIG.BIN").write_bytes(big)
        set_xattr(self.c / "S" / "BIG.BIN", "note", b"split")
        before = tree_state(self.c / "S")
        self.m.bay("A")
        disks = [self.m.formatted_diskette(f"d{n}", size=360) for n in (1, 2, 3)]
        self.m.insert("A", disks[0])
        r = self.veldar(["C:\\S", "A:"], operator=diskette_script("A", disks))
        self.assertEqual((r.code, r.unmatched), (0, []), r)
        self.assertTrue((disks[2] / "CONTROL.003").exists())

        with self.subTest("host folders in any order"):
            out = self.out("from_folders")
            r = self.restore(["restore", str(disks[2]), str(disks[0]), str(disks[1]), str(out)])
            self.assertEqual(r.code, 0, r)
            self.assertEqual(tree_state(out / "S"), before)
            r = self.restore(["list", str(disks[1]), str(disks[0]), str(disks[2])])
            self.assertIn(b"S\\BIG.BIN  disks 1-3", r.stdout)

        with self.subTest("diskettes in the bay, a wrong one first"):
            self.m.eject("A")
            out = self.out("from_bay")
            steps = [Step(b"Insert diskette 1 of the set in drive A:", insert=("A", disks[0]), send=ENTER),
                     Step(b"Insert diskette 2 of the set in drive A:", insert=("A", disks[2]), send=ENTER),
                     Step(b"holds CONTROL.003, not CONTROL.002", insert=("A", disks[1]), send=b"\r\n"),
                     Step(b"Insert diskette 3 of the set in drive A:", insert=("A", disks[2]), send=ENTER)]
            r = self.restore(["restore", "A:", str(out)], operator=steps)
            self.assertEqual((r.code, r.unmatched), (0, []), r)
            self.assertEqual(tree_state(out / "S"), before)

        with self.subTest("input ends at a prompt"):
            self.m.insert("A", disks[0])
            out = self.out("input_ends")
            r = self.restore(["restore", "A:", str(out)], stdin=ENTER)
            self.assertEqual(r.code, 2, r)
            self.assertIn(b"the input has ended", r.stderr)
            # The split file was begun on disk 1 and never finished: no trace of it.
            self.assertEqual(os.listdir(out / "S"), [])

        with self.subTest("Ctrl+C at the prompt for disk 2"):
            self.m.insert("A", disks[0])
            out = self.out("stopped")
            steps = [Step(b"Insert diskette 1", send=ENTER),
                     Step(b"Insert diskette 2", signal=signal.SIGINT)]
            r = self.restore(["restore", "A:", str(out)], operator=steps)
            self.assertEqual((r.code, r.unmatched), (3, []), r)
            self.assertEqual(os.listdir(out / "S"), [])

    def test_set_appended_to_twice(self):
        (self.c / "ONE").mkdir()
        (self.c / "ONE" / "A.TXT").write_bytes(b"first run")
        self.backup_fixed("C:\\ONE")
        (self.c / "TWO" / "SUB").mkdir(parents=True)
        (self.c / "TWO" / "SUB" / "B.TXT").write_bytes(b"second run")
        self.backup_fixed("C:\\TWO", extra=["/A"], stdin=b"")
        (self.c / "THREE").mkdir()
        (self.c / "THREE" / "C.TXT").write_bytes(pattern_bytes(70000))
        self.backup_fixed("C:\\THREE", extra=["/A"], stdin=b"")
        out = self.out()
        r = self.restore(["restore", "D:", str(out)])
        self.assertEqual(r.code, 0, r)
        for name in ("ONE/A.TXT", "TWO/SUB/B.TXT", "THREE/C.TXT"):
            self.assertEqual((out / name).read_bytes(), (self.c / name).read_bytes(), name)

    def test_only_and_overwrite(self):
        user_tree(self.c)
        self.backup_fixed()
        cases = [
            # patterns, paths expected under out/SRC, exit code
            (["src\\docs"], {"DOCS", "DOCS/LETTER.TXT", "DOCS/Old Stuff", "DOCS/Old Stuff/NOTE.TXT", "DOCS/NOTHING"}, 0),
            (["SRC/*.BIN"], {"B65535.BIN", "B65536.BIN"}, 0),
            (["SRC\\B6553?.BIN", "src\\empty dir"], {"B65535.BIN", "B65536.BIN", "EMPTY DIR"}, 0),
            # A pattern that matches nothing is named, and the run says it fell short.
            (["NOWHERE"], set(), 1),
            (["SRC/*.BIN", "NOWHERE"], {"B65535.BIN", "B65536.BIN"}, 1),
        ]
        for patterns, expected, code in cases:
            with self.subTest(patterns):
                out = self.out("only_" + str(len(os.listdir(self.m.root))))
                args = ["restore", "D:", str(out)]
                for p in patterns:
                    args += ["--only", p]
                r = self.restore(args)
                self.assertEqual(r.code, code, r)
                self.assertEqual(b"--only NOWHERE: nothing in the set matches it" in r.stderr, code == 1, r)
                got = {str(p.relative_to(out / "SRC")) for p in (out / "SRC").rglob("*")} if (out / "SRC").exists() else set()
                self.assertEqual(got, expected)

        out = self.out("again")
        self.assertEqual(self.restore(["restore", "D:", str(out)]).code, 0)
        (out / "SRC" / "EMPTY.DAT").write_bytes(b"changed since")
        r = self.restore(["restore", "D:", str(out)])
        self.assertEqual(r.code, 1, r)
        self.assertIn(b"not restored: SRC\\EMPTY.DAT: it exists", r.stderr)
        self.assertEqual((out / "SRC" / "EMPTY.DAT").read_bytes(), b"changed since")
        r = self.restore(["verify", "D:", "--against", str(out)])
        self.assertEqual(r.code, 1, r)
        self.assertIn(b"differs: SRC\\EMPTY.DAT", r.stdout)
        r = self.restore(["restore", "D:", str(out), "--overwrite"])
        self.assertEqual(r.code, 0, r)
        self.assertEqual((out / "SRC" / "EMPTY.DAT").read_bytes(), b"")
        (out / "SRC" / "EXTRA.TXT").write_bytes(b"x")
        (out / "SRC" / "DOCS" / "LETTER.TXT").unlink()
        r = self.restore(["verify", "D:", "--against", str(out)])
        self.assertEqual(r.code, 1, r)
        self.assertIn(b"only in the folder: SRC\\EXTRA.TXT", r.stdout)
        self.assertIn(b"missing in the folder: SRC\\DOCS\\LETTER.TXT", r.stdout)


class IncompleteSets(RestoreCase):
    def test_fixed_disk_cut_off_by_a_full_disk(self):
        (self.c / "S").mkdir()
        (self.c / "S" / "A.TXT").write_bytes(b"whole")
        (self.c / "S" / "B.BIN").write_bytes(pattern_bytes(200000))
        self.m.fixed("D", capacity=100000)
        self.backup_fixed("C:\\S", code=4)
        r = self.restore(["list", "D:"])
        self.assertEqual(r.code, 1, r)
        self.assertRegex(r.stdout.decode(), r"S\\B\.BIN  disk 1  \[cut off: a full fixed disk cut it off after \d+ of 200000 bytes\]")
        out = self.out()
        r = self.restore(["restore", "D:", str(out)])
        self.assertEqual(r.code, 1, r)
        self.assertEqual(os.listdir(out / "S"), ["A.TXT"])
        self.assertEqual((out / "S" / "A.TXT").read_bytes(), b"whole")

    def test_set_left_by_ctrl_break(self):
        (self.c / "S").mkdir()
        (self.c / "S" / "A.TXT").write_bytes(b"whole")
        (self.c / "S" / "B.BIN").write_bytes(pattern_bytes(400000))
        d = self.m.fixed("D")
        self.m.enable_trace()
        self.backup_fixed("C:\\S")
        calls = [line.split() for line in self.m.trace_path.read_text(errors="replace").splitlines()]
        # Stopped between two reads of the big file: the clean-up still ends the set.
        reads = [int(t[0]) for t in calls if len(t) > 2 and t[1] == "read" and "B.BIN" in " ".join(t)]
        shutil.rmtree(d / "VELDAR", onerror=lambda f, p, e: (make_writable(p), os.unlink(p)))
        self.m.add_fault(f"break = {reads[3]}")
        r = self.veldar(["C:\\S", "D:", "/S"], stdin=ENTER)
        self.assertEqual(r.code, 3, r)
        r = self.restore(["list", "D:", "--json"])
        self.assertEqual(r.code, 1, r)
        entries = {e["path"]: e for e in map(json.loads, r.stdout.decode().splitlines())}
        self.assertEqual(entries["S\\A.TXT"]["state"], "whole")
        self.assertEqual(entries["S\\B.BIN"]["state"], "incomplete")
        self.assertIn("a run stopped while copying it", entries["S\\B.BIN"]["note"])
        out = self.out()
        r = self.restore(["restore", "D:", str(out)])
        self.assertEqual(r.code, 1, r)
        self.assertEqual(os.listdir(out / "S"), ["A.TXT"])


class Interrupted(RestoreCase):
    def test_ctrl_break_while_a_file_is_written(self):
        # Stopped in the middle of the big file's data: the files before it
        # are whole, the big one is under no name at all, the status is 3.
        (self.c / "S").mkdir()
        (self.c / "S" / "A.TXT").write_bytes(b"first")
        (self.c / "S" / "B.BIN").write_bytes(pattern_bytes(600000))
        self.backup_fixed("C:\\S")
        self.m.enable_trace()
        self.assertEqual(self.restore(["restore", "D:", str(self.out("probe"))]).code, 0)
        calls = [line.split() for line in self.m.trace_path.read_text(errors="replace").splitlines()]
        reads = [int(t[0]) for t in calls if len(t) > 2 and t[1] == "read" and "VELDAR.001" in " ".join(t)]
        self.assertGreater(len(reads), 4)
        self.m.add_fault(f"break = {reads[-3]}")
        out = self.out()
        r = self.restore(["restore", "D:", str(out)])
        self.assertEqual(r.code, 3, r)
        self.assertIn(b"stopped", r.stderr)
        self.assertIn(b"not restored: S\\B.BIN: the run was stopped while it was written", r.stderr)
        self.assertEqual(r.stderr.count(b"stopped."), 1, r.stderr)
        self.assertEqual(os.listdir(out / "S"), ["A.TXT"])


def patch(path, offset, data):
    make_writable(path)
    with open(path, "r+b") as f:
        f.seek(offset)
        f.write(data)


def truncate(path, size):
    make_writable(path)
    os.truncate(path, size)


def swap_control_files(disks):
    os.rename(disks[0] / "CONTROL.001", disks[0] / "CONTROL.X")
    os.rename(disks[1] / "CONTROL.002", disks[0] / "CONTROL.001")
    os.rename(disks[0] / "CONTROL.X", disks[1] / "CONTROL.002")


class DamagedSets(RestoreCase):
    """Sets made from a good two-diskette set by cutting, flipping and
    reordering; every damage is named, and every file that can still be read
    whole comes back."""

    def make_set(self):
        self.files = {"A.TXT": b"alpha" * 100, "B.BIN": pattern_bytes(500 * 1024, 9), "C.TXT": b"gamma"}
        return self.two_diskette_set({f"S/{name}": data for name, data in self.files.items()})

    def test_damage_table(self):
        # title, damage(disks), exit code, text on stderr, files restored whole
        cases = [
            ("good set", lambda d: None, 0, b"", {"A.TXT", "B.BIN", "C.TXT"}),
            ("control file cut inside the header", lambda d: truncate(d[0] / "CONTROL.001", 100), 2,
             b"CONTROL.001: control file of 100 bytes is shorter than its 139-byte header", {"C.TXT"}),
            ("control file cut inside a record", lambda d: truncate(d[1] / "CONTROL.002", 200), 2,
             b"CONTROL.002, offset 199: counted FileRecord runs past", {"A.TXT", "B.BIN"}),
            ("marker flipped", lambda d: patch(d[0] / "CONTROL.001", 147, b"\x00"), 2,
             b"holds no DirectoryRecord of this format at offset 139", {"C.TXT"}),
            ("count larger than the records", lambda d: patch(d[1] / "CONTROL.002", 141, b"\x09\x00"), 2,
             b"file_count 9 counts more records than follow", {"A.TXT", "B.BIN", "C.TXT"}),
            ("link pointing backwards", lambda d: patch(d[1] / "CONTROL.002", 143, b"\x8b\x00\x00\x00"), 2,
             b"offset 143: next_dir_offset 139 points backwards", {"A.TXT", "B.BIN", "C.TXT"}),
            ("link past the end", lambda d: patch(d[1] / "CONTROL.002", 143, b"\x00\x00\x01\x00"), 2,
             b"next_dir_offset 65536 points past the end", {"A.TXT", "B.BIN", "C.TXT"}),
            ("data file shorter than its records", lambda d: truncate(d[1] / "VELDAR.002", 1000), 2,
             b"lie past the end of", {"A.TXT"}),
            ("part length larger than the file", lambda d: patch(d[0] / "CONTROL.001", 160 + 13, b"\xff\xff\xff\x00"), 2,
             b"S\\A.TXT: part of 16777215 bytes of a file of 500", {"B.BIN", "C.TXT"}),
            ("missing disk", lambda d: d[:1], 2, b"disk 2 is missing: no CONTROL.002 in the folders given", {"A.TXT"}),
            ("disks swapped in their names", swap_control_files, 2,
             b"it is disk 2, not disk 1", set()),
        ]
        for title, damage, code, text, whole in cases:
            with self.subTest(title):
                self.m = Machine()
                self.addCleanup(self.m.cleanup)
                self.c = self.m.fixed("C")
                disks = self.make_set()
                disks = damage(disks) or disks
                out = self.out()
                r = self.restore(["restore", *map(str, disks), str(out)])
                self.assertEqual(r.code, code, r.stderr)
                self.assertIn(text, r.stderr)
                got = {p.name for p in (out / "S").iterdir()} if (out / "S").exists() else set()
                self.assertEqual(got, whole)
                for name in got:
                    self.assertEqual((out / "S" / name).read_bytes(), self.files[name], name)
                v = self.restore(["verify", *map(str, disks)])
                self.assertEqual(v.code, code, v.stderr)
                self.assertEqual(self.restore(["list", *map(str, disks)]).code, code)

    def test_disk_of_another_set(self):
        disks = self.make_set()
        other = Machine()
        self.addCleanup(other.cleanup)
        oc = other.fixed("C")
        (oc / "T").mkdir()
        (oc / "T" / "X.BIN").write_bytes(pattern_bytes(500 * 1024, 2))
        other.bay("A")
        od = [other.formatted_diskette(f"o{n}", size=360) for n in (1, 2)]
        other.insert("A", od[0])
        self.assertEqual(other.run(["C:\\T", "A:"], env=CLOCK, operator=diskette_script("A", od), timeout=60).code, 0)
        r = self.restore(["verify", str(disks[0]), str(od[1])])
        self.assertEqual(r.code, 2, r)
        self.assertIn(b"not whole: S\\B.BIN: disk 2 does not begin with its directory", r.stdout)
        self.assertIn(b"T\\X.BIN: part 2 of T\\X.BIN follows no earlier part", r.stderr)


class HostileSets(RestoreCase):
    def test_paths_that_leave_the_destination(self):
        # Names of the right lengths are backed up, then patched into what a
        # hostile set would hold.
        (self.c / "SRC" / "AAAAA").mkdir(parents=True)
        (self.c / "SRC" / "AAAAA" / "EVIL.TXT").write_bytes(b"escape")
        (self.c / "SRC" / "AXB.TXT").write_bytes(b"separator")
        (self.c / "SRC" / "AYB.TXT").write_bytes(b"slash")
        (self.c / "SRC" / "GOOD.TXT").write_bytes(b"good")
        d = self.backup_fixed()
        control = d / "VELDAR" / "CONTROL.001"
        raw = bytearray(control.read_bytes())
        raw = raw.replace(b"SRC\\AAAAA\0", b"SRC\\..\\..\0").replace(b"AXB.TXT\0", b"A\\B.TXT\0")
        raw = raw.replace(b"AYB.TXT\0", b"A/B.TXT\0")
        make_writable(control)
        control.write_bytes(bytes(raw))
        box = self.m.root / "box"
        out = box / "out"
        box.mkdir()
        before = set(os.listdir(self.m.root))
        r = self.restore(["restore", "D:", str(out)])
        self.assertEqual(r.code, 2, r)
        self.assertIn(b"directory SRC\\..\\.. refused: a component \"..\"", r.stderr)
        self.assertIn(b"SRC\\A\\B.TXT refused: a separator inside a name", r.stderr)
        self.assertIn(b"SRC\\A/B.TXT refused: a separator inside a name", r.stderr)
        self.assertEqual(sorted(str(p.relative_to(out)) for p in out.rglob("*")), ["SRC", "SRC/GOOD.TXT"])
        self.assertEqual(os.listdir(box), ["out"])
        self.assertEqual(set(os.listdir(self.m.root)), before)

    def test_symbolic_link_in_the_destination(self):
        (self.c / "SRC" / "SUB").mkdir(parents=True)
        (self.c / "SRC" / "SUB" / "F.TXT").write_bytes(b"data")
        (self.c / "SRC" / "G.TXT").write_bytes(b"good")
        self.backup_fixed()
        out = self.out()
        elsewhere = self.m.root / "elsewhere"
        (out / "SRC").mkdir(parents=True)
        elsewhere.mkdir()
        os.symlink(elsewhere, out / "SRC" / "SUB")
        r = self.restore(["restore", "D:", str(out), "--overwrite"])
        self.assertEqual(r.code, 1, r)
        self.assertIn(b"SRC/SUB is a symbolic link", r.stderr)
        self.assertEqual(os.listdir(elsewhere), [])
        self.assertEqual((out / "SRC" / "G.TXT").read_bytes(), b"good")


class CommandLine(RestoreCase):
    def test_usage(self):
        cases = [
            # args, exit code, text expected on stdout or stderr
            (["--help"], 0, b"Exit status: 0"),
            (["--version"], 0, b"veldar-restore "),
            ([], 2, b"no command given"),
            (["extract", "D:"], 2, b"unknown command: extract"),
            (["list"], 2, b"list needs a set"),
            (["restore", "D:"], 2, b"restore needs a set and a destination folder"),
            (["list", "D:", "--overwrite"], 2, b"unknown option for list: --overwrite"),
            (["list", "/nonexistent-veldar-set"], 2, b"/nonexistent-veldar-set: No such file or directory"),
            (["list", "Q:"], 2, b"drive Q: does not exist"),
            (["list", "D:", "E:"], 2, b"a drive is read alone"),
        ]
        self.m.fixed("D")
        for args, code, text in cases:
            with self.subTest(args):
                r = self.restore(args)
                self.assertEqual(r.code, code, r)
                self.assertIn(text, r.stdout + r.stderr)


if __name__ == "__main__":
    unittest.main()
