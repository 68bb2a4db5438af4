"""The formatter, FORMAT.COM, run on scratch machines.

It formats the diskette in a bay with the size and label its command line
asks for, empties a formatted one, refuses what it must not touch, never
writes to standard output and tells the outcome by its exit status.
"""

import os
import unittest

import harness
from harness import Machine


@unittest.skipUnless((harness.VELDAR_BIN / "FORMAT.COM").exists(), "FORMAT.COM not built")
class FormatterTest(unittest.TestCase):
    def setUp(self):
        self.m = Machine()
        self.addCleanup(self.m.cleanup)
        self.m.bay("A")
        self.m.fixed("C")

    def format(self, *args):
        r = self.m.run(list(args), program="FORMAT.COM", timeout=20)
        self.assertEqual(r.stdout, b"", "the formatter never writes to standard output")
        self.assertNotEqual(r.stderr, b"", "the formatter says what it did")
        self.assertLessEqual(r.stderr.count(b"\n"), 2, r.stderr)
        return r

    def test_size_and_label_of_the_command_line(self):
        # arguments as the program receives them, size written, label written
        rows = [
            (["A:/ONCE /v:VELDAR001"], "1440", "VELDAR001"),
            (["A:/f:720"], "720", ""),
            (["A:/ONCE /v:VELDAR003 /f:720"], "720", "VELDAR003"),
            (["A:"], "1440", ""),
            (["a:/F:1.44"], "1440", ""),
            (["A:/f:360K"], "360", ""),
            (["A:/f:1200 /v:DISK"], "1200", "DISK"),
            (["A:", "/ONCE", "/v:VELDAR002", "/f:2880"], "2880", "VELDAR002"),
            (["A:/v:ABCDEFGHIJKLMNO"], "1440", "ABCDEFGHIJK"),
        ]
        for n, (args, size, label) in enumerate(rows):
            with self.subTest(args=args):
                d = self.m.blank_diskette(f"d{n}")
                self.m.insert("A", d)
                r = self.format(*args)
                self.assertEqual(r.code, 0, r.stderr)
                self.assertEqual(harness.read_volume(d),
                                 {"label": label, "size": size, "write_protected": "no"})
                self.assertEqual(sorted(p.name for p in d.iterdir()), [harness.VOLUME_FILE])

    def test_a_formatted_diskette_is_emptied(self):
        d = self.m.formatted_diskette("old", size=720, label="OLD")
        (d / "CONTROL.001").write_bytes(b"old set")
        (d / "SUB").mkdir()
        (d / "SUB" / "deep.txt").write_bytes(b"x")
        self.m.insert("A", d)
        r = self.format("A:/ONCE /v:VELDAR001")
        self.assertEqual(r.code, 0, r.stderr)
        # It says first what it erases, and where.
        self.assertTrue(r.stderr.startswith(b"Formatting drive A: erases 2 files and 1 directory in " +
                                            os.fsencode(os.path.realpath(d)) + b".\r\n"), r.stderr)
        self.assertEqual(sorted(p.name for p in d.iterdir()), [harness.VOLUME_FILE])
        self.assertEqual(harness.read_volume(d),
                         {"label": "VELDAR001", "size": "1440", "write_protected": "no"})

    def test_refusals_leave_the_media_alone(self):
        busy = self.m.blank_diskette("busy")
        (busy / "letter.txt").write_bytes(b"keep me")
        locked = self.m.formatted_diskette("locked", label="OLD", write_protected=True)
        (locked / "data.bin").write_bytes(b"x")
        full = self.m.formatted_diskette("full", size=360, label="OLD")
        (full / "big.bin").write_bytes(bytes(400000))
        # what is in the bay (None: nothing)
        rows = [("no diskette", None), ("blank directory holding a file", busy),
                ("write-protected diskette", locked),
                ("more than a diskette of its size holds", full)]
        for name, medium in rows:
            with self.subTest(name):
                if medium is None:
                    self.m.eject("A")
                else:
                    self.m.insert("A", medium)
                r = self.format("A:/ONCE /v:VELDAR001")
                self.assertNotEqual(r.code, 0)
        self.assertEqual((busy / "letter.txt").read_bytes(), b"keep me")
        self.assertIsNone(harness.read_volume(busy))
        self.assertEqual(harness.read_volume(locked),
                         {"label": "OLD", "size": "1440", "write_protected": "yes"})
        self.assertEqual((locked / "data.bin").read_bytes(), b"x")
        self.assertEqual(harness.read_volume(full), {"label": "OLD", "size": "360", "write_protected": "no"})
        self.assertEqual(len((full / "big.bin").read_bytes()), 400000)

    def test_wrong_command_lines_format_nothing(self):
        # arguments, why they are wrong
        rows = [
            ([], "no drive"),
            (["/ONCE /v:VELDAR001"], "no drive before the switches"),
            (["A:/f:999"], "a size no diskette has"),
            (["A:/x"], "an unknown switch"),
            (["A: stray"], "a word that is no switch"),
            (["A:/v:BAD*NAME"], "a label character a label cannot hold"),
        ]
        d = self.m.blank_diskette("d")
        self.m.insert("A", d)
        for args, why in rows:
            with self.subTest(why):
                r = self.format(*args)
                self.assertNotEqual(r.code, 0)
                self.assertEqual(list(d.iterdir()), [])

    def test_a_drive_that_is_no_diskette_drive_is_refused(self):
        c = self.m.root / "drives" / "C"
        (c / "precious.txt").write_bytes(b"data")
        for args in (["C:/ONCE /v:VELDAR001"], ["Q:"]):
            with self.subTest(args=args):
                r = self.format(*args)
                self.assertNotEqual(r.code, 0)
        self.assertEqual(sorted(p.name for p in c.iterdir()), ["precious.txt"])


if __name__ == "__main__":
    unittest.main()
