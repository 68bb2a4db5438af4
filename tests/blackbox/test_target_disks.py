"""Target disks: the prompts for each diskette, the drive-ready loop, emptying
the root, the two files of a disk with their attributes and labels, and the
\\VELDAR directory of a fixed disk."""

import unittest

from archive_reader import read_set
from harness import Machine, Step, get_dos_attrib, set_dos_attrib
from disk_fixtures import (CRLF, DISKETTE_360_FREE, ENTER, diskette_script, label_of, listing, m19, m21,
                           m1680, m1682, m1683, m1684, m1690, make_tree, pattern_bytes, prompts, read_only,
                           snapshot)
from expected_texts import first_line


class DisketteTargets(unittest.TestCase):
    def setUp(self):
        self.m = Machine()
        self.addCleanup(self.m.cleanup)
        self.c = self.m.fixed("C")
        self.m.bay("A")

    def assert_finished_files(self, disk, n):
        """Both files of a finished disk are read-only and keep their archive bit."""
        for word in ("CONTROL", "VELDAR"):
            path = disk / f"{word}.{n:03d}"
            self.assertTrue(read_only(path), path)
            bits = get_dos_attrib(path)
            self.assertTrue(bits is None or bits & 0x20, (path, bits))

    def test_first_diskette_message_order(self):
        make_tree(self.c, {"SRC/A.TXT": b"alpha"})
        d1 = self.m.formatted_diskette("d1")
        self.m.insert("A", d1)
        self.m.enable_trace()
        r = self.m.run(["C:\\SRC", "A:"], stdin=ENTER)
        self.assertEqual(r.code, 0, r)
        self.assertEqual(r.stderr, prompts(1))
        self.assertEqual(r.stdout, m1683() + m1684(1) + listing(b"C:\\SRC\\A.TXT") + CRLF)
        # The data file is created first; at the end the control file is
        # made read-only first.
        calls = [line.split(None, 1)[1] for line in self.m.trace_path.read_text().splitlines()]
        order = [c.split(" 0x")[0] for c in calls if c.startswith(("open A:\\", "set_file_mode A:\\"))]
        self.assertEqual(order, ["open A:\\VELDAR.001", "open A:\\CONTROL.001",
                                 "set_file_mode A:\\CONTROL.001", "set_file_mode A:\\VELDAR.001"])
        s = read_set([d1])
        self.assertEqual(s.files, {"SRC\\A.TXT": b"alpha"})
        self.assertEqual(label_of(d1), "VELDAR  001")
        self.assert_finished_files(d1, 1)

    def test_further_diskette_message_order(self):
        big = pattern_bytes(DISKETTE_360_FREE + 40000)
        make_tree(self.c, {"SRC/BIG.BIN": big})
        d1 = self.m.formatted_diskette("d1", size=360)
        d2 = self.m.formatted_diskette("d2", size=360)
        self.m.insert("A", d1)
        r = self.m.run(["C:\\SRC", "A:", "/L:C:\\RUN.LOG"], operator=diskette_script("A", [d1, d2]))
        self.assertEqual(r.code, 0, r)
        self.assertEqual(r.unmatched, [])
        self.assertEqual(r.stderr, prompts(1) + prompts(2))
        line = listing(b"C:\\SRC\\BIG.BIN")
        log = m1680(b"C:\\RUN.LOG")
        self.assertEqual(r.stdout, log + m1683() + m1684(1) + line + CRLF + m1683() + m1684(2) + log + line + CRLF)
        s = read_set([d1, d2])
        self.assertEqual(s.files, {"SRC\\BIG.BIN": big})
        self.assertEqual([label_of(d1), label_of(d2)], ["VELDAR  001", "VELDAR  002"])
        self.assert_finished_files(d1, 1)
        self.assert_finished_files(d2, 2)

    def test_no_diskette_after_enter(self):
        make_tree(self.c, {"SRC/A.TXT": b"alpha"})
        d1 = self.m.formatted_diskette("d1")
        steps = [Step(b"Press Enter", send=ENTER),
                 Step(first_line(m21()), insert=("A", d1)),
                 Step(b"Press Enter", send=ENTER)]
        r = self.m.run(["C:\\SRC", "A:"], operator=steps)
        self.assertEqual(r.code, 0, r)
        self.assertEqual(r.unmatched, [])
        self.assertEqual(r.stderr, prompts(1) + m21() + prompts(1))
        self.assertEqual(read_set([d1]).files, {"SRC\\A.TXT": b"alpha"})

    def test_write_protected_diskette(self):
        # name, what the diskette holds, the message that ends the run
        rows = [
            ("holding a file", {"OLD.TXT": b"old"}, m19()),
            ("empty", {}, m1690()),
        ]
        make_tree(self.c, {"SRC/A.TXT": b"alpha"})
        for name, contents, message in rows:
            with self.subTest(name):
                d = self.m.formatted_diskette("wp-" + name.replace(" ", "-"), write_protected=True)
                make_tree(d, contents)
                before = snapshot(d)
                self.m.insert("A", d)
                r = self.m.run(["C:\\SRC", "A:"], stdin=ENTER)
                self.assertEqual(r.code, 4, r)
                self.assertEqual(r.stderr, prompts(1) + message)
                self.assertEqual(r.stdout, m1683() + m1684(1))
                self.assertEqual(snapshot(d), before)

    def test_emptying_the_root(self):
        make_tree(self.c, {"SRC/A.TXT": b"alpha"})
        d1 = self.m.formatted_diskette("d1")
        make_tree(d1, {
            "PLAIN.TXT": b"p", "HIDDEN.SYS": b"h", "SYSTEM.DAT": b"s", "RDONLY.TXT": b"r", ".dotfile": b"d",
            "ALL.BIN": b"a", "CONTROL.001": b"old control", "KEEP/INNER.TXT": b"inner", "KEEP/DEEP/X": b"x",
        })
        set_dos_attrib(d1 / "HIDDEN.SYS", 0x02)
        set_dos_attrib(d1 / "SYSTEM.DAT", 0x04)
        (d1 / "RDONLY.TXT").chmod(0o444)
        set_dos_attrib(d1 / "ALL.BIN", 0x07)
        (d1 / "ALL.BIN").chmod(0o444)
        self.m.insert("A", d1)
        r = self.m.run(["C:\\SRC", "A:"], stdin=ENTER)
        self.assertEqual(r.code, 0, r)
        left = sorted(p.name for p in d1.iterdir() if p.name != ".veldar-volume")
        self.assertEqual(left, ["CONTROL.001", "KEEP", "VELDAR.001"])
        self.assertEqual((d1 / "KEEP/INNER.TXT").read_bytes(), b"inner")
        self.assertEqual((d1 / "KEEP/DEEP/X").read_bytes(), b"x")
        self.assertEqual(read_set([d1]).files, {"SRC\\A.TXT": b"alpha"})


class FixedDiskTargets(unittest.TestCase):
    def machine(self):
        """A fresh machine: source tree on C:, an empty fixed drive D:."""
        self.m = Machine()
        self.addCleanup(self.m.cleanup)
        self.c = self.m.fixed("C")
        self.d = self.m.fixed("D")
        make_tree(self.c, {"SRC/A.TXT": b"alpha", "MORE/B.TXT": b"beta"})

    def test_veldar_directory(self):
        # name, what D: holds before, extra switches, expected standard error,
        # what must be left in \VELDAR besides the set, expected files of the set
        rows = [
            ("no directory", {}, [], b"", [], {"SRC\\A.TXT": b"alpha"}),
            ("empty directory", {"VELDAR/": b""}, [], m1682(b"D"), [], {"SRC\\A.TXT": b"alpha"}),
            ("directory with files", {"VELDAR/OLD.TXT": b"o", "VELDAR/.hidden": b"h", "VELDAR/SUB/KEEP.TXT": b"k"},
             [], m1682(b"D"), ["SUB"], {"SRC\\A.TXT": b"alpha"}),
        ]
        for name, before, switches, stderr, kept, files in rows:
            with self.subTest(name):
                self.machine()
                make_tree(self.d, before)
                r = self.m.run(["C:\\SRC", "D:"] + switches, stdin=ENTER)
                self.assertEqual(r.code, 0, r)
                self.assertEqual(r.stderr, stderr)
                self.assertEqual(r.stdout, m1683(b"D") + listing(b"C:\\SRC\\A.TXT") + CRLF)
                place = self.d / "VELDAR"
                self.assertEqual(sorted(p.name for p in place.iterdir()), sorted(["CONTROL.001", "VELDAR.001"] + kept))
                self.assertEqual(read_set([self.d], fixed=True).files, files)
                for word in ("CONTROL", "VELDAR"):
                    self.assertTrue(read_only(place / f"{word}.001"))

    def test_append_leaves_the_directory_alone(self):
        self.machine()
        r = self.m.run(["C:\\SRC", "D:"])
        self.assertEqual(r.code, 0, r)
        make_tree(self.d, {"VELDAR/EXTRA.TXT": b"extra"})
        r = self.m.run(["C:\\MORE", "D:", "/A"])
        self.assertEqual(r.code, 0, r)
        self.assertEqual(r.stderr, b"")
        self.assertEqual(r.stdout, m1683(b"D") + listing(b"C:\\MORE\\B.TXT") + CRLF)
        self.assertEqual((self.d / "VELDAR/EXTRA.TXT").read_bytes(), b"extra")
        s = read_set([self.d], fixed=True)
        self.assertEqual(s.files, {"SRC\\A.TXT": b"alpha", "MORE\\B.TXT": b"beta"})


if __name__ == "__main__":
    unittest.main()
