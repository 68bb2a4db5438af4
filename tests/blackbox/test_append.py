"""Appending to an existing set with /A: the checks of the last diskette, the
link from the old chain to the new records, and sets that grow run after run
on diskettes and on a fixed disk."""

import unittest

from archive_reader import read_set
from harness import Machine, Step
from disk_fixtures import (CRLF, DISKETTE_360_FREE, ENTER, diskette_script, label_of, listing, m1669, m1679,
                           m1683, m1684, m1685, m1689, m1690, make_tree, patch_byte, pattern_bytes, prompts,
                           read_only, snapshot)

# Geometry of a 1440 KB diskette: 2847 clusters of one 512-byte sector.
CLUSTERS_1440 = 2847
CLUSTER_1440 = 512


def u32(data, offset):
    return int.from_bytes(data[offset:offset + 4], "little")


def with_link(control, record, target):
    """control with the next_dir_offset of the DirectoryRecord at record set to target."""
    patched = bytearray(control)
    patched[record + 4:record + 8] = target.to_bytes(4, "little")
    return bytes(patched)


class AppendRuns(unittest.TestCase):
    def setUp(self):
        self.m = Machine()
        self.addCleanup(self.m.cleanup)
        self.c = self.m.fixed("C")
        self.m.bay("A")
        make_tree(self.c, {
            "SRC1/A.TXT": b"first", "SRC1/B.TXT": b"second", "SRC2/C.TXT": b"third", "SRC3/D.TXT": b"fourth",
            "TREE/E/": b"", "TREE/F/F.TXT": b"in f",
        })

    def backup(self, source, switches, disks, first_inserted=True):
        r = self.m.run([source, "A:"] + switches, operator=diskette_script("A", disks, first_inserted))
        self.assertEqual(r.unmatched, [], r)
        return r

    def three_disk_set(self):
        """A set whose one file spans three 360 KB diskettes; returns (disks, file)."""
        big = pattern_bytes(2 * DISKETTE_360_FREE + 50000)
        make_tree(self.c, {"BIG/BIG.BIN": big})
        disks = [self.m.formatted_diskette(f"s{n}", size=360) for n in (1, 2, 3)]
        self.m.insert("A", disks[0])
        r = self.backup("C:\\BIG", [], disks)
        self.assertEqual(r.code, 0, r)
        return disks, big

    def test_append_twice(self):
        # target, host place of the two files, expected stderr of an append run
        for kind in ("diskette", "fixed"):
            with self.subTest(kind):
                if kind == "diskette":
                    disk = self.m.formatted_diskette("twice")
                    self.m.insert("A", disk)
                    place, target, drive, fixed = disk, "A:", b"A", False
                else:
                    disk = self.m.fixed("D")
                    place, target, drive, fixed = disk / "VELDAR", "D:", b"D", True
                r = self.m.run(["C:\\SRC1", target], stdin=ENTER)
                self.assertEqual(r.code, 0, r)
                controls = [(place / "CONTROL.001").read_bytes()]
                datas = [(place / "VELDAR.001").read_bytes()]
                for source, name in (("SRC2", b"C.TXT"), ("SRC3", b"D.TXT")):
                    r = self.m.run(["C:\\" + source, target, "/A"], stdin=ENTER)
                    self.assertEqual(r.code, 0, r)
                    line = listing(b"C:\\" + source.encode() + b"\\" + name)
                    if fixed:
                        self.assertEqual(r.stderr, b"")
                        self.assertEqual(r.stdout, m1683(drive) + line + CRLF)
                    else:
                        self.assertEqual(r.stderr, m1689())
                        self.assertEqual(r.stdout, m1683() + m1684(1) + line + CRLF)
                    controls.append((place / "CONTROL.001").read_bytes())
                    datas.append((place / "VELDAR.001").read_bytes())
                # Every old byte stays where it was; only the old chain's last
                # link now leads to the first record of the next run.
                last_dir = [139, len(controls[0])]
                for run in (1, 2):
                    old, new = controls[run - 1], controls[run]
                    self.assertEqual(new[:len(old)], with_link(old, last_dir[run - 1], len(old)))
                    self.assertTrue(datas[run].startswith(datas[run - 1]))
                s = read_set([disk], fixed=fixed)
                self.assertEqual(s.files, {"SRC1\\A.TXT": b"first", "SRC1\\B.TXT": b"second",
                                           "SRC2\\C.TXT": b"third", "SRC3\\D.TXT": b"fourth"})
                dirs = s.disks[0].dirs
                self.assertEqual([(d.offset, d.path, d.file_count) for d in dirs],
                                 [(139, "SRC1", 2), (len(controls[0]), "SRC2", 1), (len(controls[1]), "SRC3", 1)])
                self.assertTrue(read_only(place / "CONTROL.001") and read_only(place / "VELDAR.001"))
                if not fixed:
                    self.assertEqual(label_of(disk), "VELDAR  001")

    def test_append_after_an_empty_directory(self):
        d1 = self.m.formatted_diskette("d1")
        self.m.insert("A", d1)
        self.assertEqual(self.backup("C:\\SRC1", [], [d1]).code, 0)
        r = self.backup("C:\\TREE", ["/S", "/A"], [d1])
        self.assertEqual(r.code, 0, r)
        s = read_set([d1])
        paths = [(d.path, d.file_count) for d in s.disks[0].dirs]
        self.assertEqual(paths[0], ("SRC1", 2))
        self.assertLess(paths.index(("TREE\\E", 0)), paths.index(("TREE\\F", 1)))
        self.assertEqual(s.files["TREE\\F\\F.TXT"], b"in f")

    def test_append_to_the_last_of_three_disks_fills_it(self):
        disks, big = self.three_disk_set()
        d4 = self.m.formatted_diskette("s4", size=360)
        new = pattern_bytes(DISKETTE_360_FREE - 20000, seed=9)
        make_tree(self.c, {"NEW/NEW.BIN": new})
        self.m.insert("A", disks[2])
        steps = [Step(b"Press Enter", send=ENTER), Step(b"Insert veldar diskette 04", insert=("A", d4)),
                 Step(b"Press Enter", send=ENTER)]
        r = self.m.run(["C:\\NEW", "A:", "/A"], operator=steps)
        self.assertEqual(r.code, 0, r)
        self.assertEqual(r.unmatched, [])
        self.assertEqual(r.stderr, m1689() + prompts(4))
        line = listing(b"C:\\NEW\\NEW.BIN")
        self.assertEqual(r.stdout, m1683() + m1684(3) + line + CRLF + m1683() + m1684(4) + line + CRLF)
        self.assertEqual((disks[2] / "CONTROL.003").read_bytes()[138], 0)
        self.assertEqual((d4 / "CONTROL.004").read_bytes()[138], 0xFF)
        s = read_set(disks + [d4])
        self.assertEqual(s.files, {"BIG\\BIG.BIN": big, "NEW\\NEW.BIN": new})
        self.assertEqual([p.part_flag for p in s.parts["NEW\\NEW.BIN"]], [2, 3])
        self.assertEqual([label_of(d) for d in disks + [d4]], [f"VELDAR  00{n}" for n in (1, 2, 3, 4)])

    def test_a_diskette_that_is_not_the_last(self):
        disks, _ = self.three_disk_set()
        before = snapshot(disks[1])
        self.m.insert("A", disks[1])
        r = self.m.run(["C:\\SRC1", "A:", "/A"], stdin=ENTER)
        self.assertEqual(r.code, 4, r)
        self.assertEqual(r.stderr, m1689() + m1679())
        self.assertEqual(r.stdout, b"")
        self.assertEqual(snapshot(disks[1]), before)

    def test_refused_diskettes(self):
        # name, how the diskette is spoilt after a good first run, message
        # shown, on which stream, what standard output holds before it
        rows = [
            ("older format", lambda d: patch_byte(d / "CONTROL.001", 147, 0x00), "stdout", m1669()),
            ("marker file", lambda d: make_tree(d, {"VELDARID.@@@": b""}), "stderr", m1690()),
            ("no control file", lambda d: (d / "CONTROL.001").rename(d / "OTHER.001"), "stderr", m1679()),
        ]
        for name, spoil, stream, message in rows:
            with self.subTest(name):
                d = self.m.formatted_diskette("r-" + name.replace(" ", "-"))
                self.m.insert("A", d)
                self.assertEqual(self.backup("C:\\SRC1", [], [d]).code, 0)
                spoil(d)
                before = snapshot(d)
                r = self.m.run(["C:\\SRC2", "A:", "/A"], stdin=ENTER)
                self.assertEqual(r.code, 4, r)
                if stream == "stdout":
                    # The format marker is tested once the diskette has passed
                    # the last-disk check and its files are open.
                    self.assertEqual(r.stderr, m1689())
                    self.assertEqual(r.stdout, m1683() + m1684(1) + message)
                else:
                    self.assertEqual(r.stderr, m1689() + message)
                    self.assertEqual(r.stdout, b"")
                self.assertEqual(snapshot(d), before)

    def test_append_that_selects_nothing(self):
        d1 = self.m.formatted_diskette("d1")
        self.m.insert("A", d1)
        self.assertEqual(self.backup("C:\\SRC1", [], [d1]).code, 0)
        before = snapshot(d1)
        # The first run cleared the archive bits: /M finds nothing changed since.
        r = self.m.run(["C:\\SRC1", "A:", "/A", "/M"], stdin=ENTER)
        self.assertEqual(r.code, 1, r)
        self.assertEqual((r.stdout, r.stderr), (m1685(), b""))
        self.assertEqual(snapshot(d1), before)

    def test_fixed_disk_that_cannot_be_extended(self):
        # name, drive, what is done to its \\VELDAR after a good first run
        rows = [
            ("not the last disk", "D", lambda v: patch_byte(v / "CONTROL.001", 138, 0x00)),
            ("no control file", "E", lambda v: (v / "CONTROL.001").unlink()),
            ("no set at all", "F", lambda v: [p.unlink() for p in list(v.iterdir())]),
        ]
        for name, letter, spoil in rows:
            with self.subTest(name):
                d = self.m.fixed(letter)
                self.assertEqual(self.m.run(["C:\\SRC1", letter + ":"]).code, 0)
                spoil(d / "VELDAR")
                make_tree(d, {"VELDAR/KEEP.TXT": b"k"})
                before = snapshot(d)
                r = self.m.run(["C:\\SRC2", letter + ":", "/A"])
                self.assertEqual(r.code, 4, r)
                self.assertEqual((r.stdout, r.stderr), (m1683(letter.encode()), m1690()))
                self.assertEqual(snapshot(d), before)

    def test_old_last_diskette_without_room_for_a_record(self):
        d1 = self.m.formatted_diskette("full")
        d2 = self.m.formatted_diskette("next")
        self.m.insert("A", d1)
        self.assertEqual(self.backup("C:\\SRC1", [], [d1]).code, 0)
        # Fill the diskette to its last cluster: not even the run's first
        # DirectoryRecord fits behind the old records.
        used = sum(-(-p.stat().st_size // CLUSTER_1440) for p in d1.iterdir() if p.name != ".veldar-volume")
        make_tree(d1, {"FILL.BIN": bytes((CLUSTERS_1440 - used) * CLUSTER_1440)})
        control = (d1 / "CONTROL.001").read_bytes()
        data = (d1 / "VELDAR.001").read_bytes()
        steps = [Step(b"Press Enter", send=ENTER), Step(b"Insert veldar diskette 02", insert=("A", d2)),
                 Step(b"Press Enter", send=ENTER)]
        r = self.m.run(["C:\\SRC2", "A:", "/A"], operator=steps)
        self.assertEqual(r.code, 0, r)
        self.assertEqual(r.unmatched, [])
        self.assertEqual(r.stderr, m1689() + prompts(2))
        # The old chain ends where it ended, with its count; only the
        # last-disk mark has moved on to disk 2.
        self.assertEqual((d1 / "CONTROL.001").read_bytes(), control[:138] + b"\x00" + control[139:])
        self.assertEqual((d1 / "VELDAR.001").read_bytes(), data)
        s = read_set([d1, d2])
        self.assertEqual(s.files, {"SRC1\\A.TXT": b"first", "SRC1\\B.TXT": b"second", "SRC2\\C.TXT": b"third"})
        self.assertEqual([[d.path for d in disk.dirs] for disk in s.disks], [["SRC1"], ["SRC2"]])


if __name__ == "__main__":
    unittest.main()
