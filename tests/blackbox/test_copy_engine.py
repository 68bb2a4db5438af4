"""The copy engine: files split across diskettes, disks that fill at awkward
moments, a full fixed disk, write failures and what the clean-up leaves, a
source file held by another process, a diskette pulled mid-run, and source
files that change between the listing and the copy.

360 KB diskettes hold 354 clusters of 1024 bytes; the free space the program
sees counts whole free clusters, which lets a case put a disk's last byte
exactly where it wants it.
"""

import fcntl
import os
import struct
import unittest

import harness
from archive_reader import read_set
from disk_fixtures import diskette_script, label_of, pattern_bytes, read_only
from expected_texts import M1688, M2093, M2094, M2095, m1690, m1691_1692
from harness import Machine, Step

ENTER = b"\r\n"
CLUSTER = 1024
CLUSTERS_360 = 354

MSG_READ_ERROR = M2094
MSG_WRITE_ERROR = M2095
MSG_NOT_NOW = M1688
MSG_CANNOT_USE = m1690()
MSG_FIXED_FULL = m1691_1692(b"E")


def ea_list(name, value):
    """The platform's list for one attribute: size field, then the entry."""
    entry = struct.pack("<BBH", 0, len(name), len(value)) + name + b"\0" + value
    return struct.pack("<I", 4 + len(entry)) + entry


def control_of(disk, n=1):
    return (disk / ("CONTROL.%03d" % n)).read_bytes()


class Engine(unittest.TestCase):
    def machine(self):
        m = Machine()
        self.addCleanup(m.cleanup)
        c = m.fixed("C")
        m.bay("A")
        return m, c

    def diskettes(self, m, count, size=360):
        return [m.formatted_diskette("d%d" % (i + 1), size=size) for i in range(count)]

    def test_file_split_over_three_diskettes(self):
        # 800000 bytes over three 360 KB diskettes: parts 1, 2, 3 flagged 2, 2, 3,
        # and every disk starts with the directory's record and its list again.
        m, c = self.machine()
        if not harness.xattrs_supported(c):
            self.skipTest("the host file system keeps no extended attributes")
        data = pattern_bytes(800000)
        (c / "S").mkdir()
        (c / "S" / "BIG.BIN").write_bytes(data)
        harness.set_xattr(c / "S", "note", b"directory list")
        disks = self.diskettes(m, 3)
        m.insert("A", disks[0])
        r = m.run(["C:\\S", "A:"], operator=diskette_script("A", disks), timeout=60)
        self.assertEqual(r.code, 0, r.stderr)
        self.assertEqual(r.unmatched, [])
        s = read_set(disks)
        self.assertEqual(s.files, {"S\\BIG.BIN": data})
        parts = s.parts["S\\BIG.BIN"]
        self.assertEqual([(p.part_number, p.part_flag) for p in parts], [(1, 2), (2, 2), (3, 3)])
        self.assertEqual(sum(p.part_length for p in parts), len(data))
        wanted = ea_list(b"note", b"directory list")
        for disk in s.disks:
            self.assertEqual((disk.dirs[0].path, disk.dirs[0].ea), ("S", wanted))
        self.assertEqual([d.header.last_disk_flag for d in s.disks], [0, 0, 0xFF])
        # The continuing file is listed again on every disk.
        self.assertEqual(r.stdout.count(b"\r\nC:\\S\\BIG.BIN"), 3)

    def test_disk_that_fills_before_a_file_gets_any_data(self):
        # Three files fill the first diskette's data clusters; one cluster is
        # left for the fourth file's record (or list). In every row the
        # fourth file stores nothing on disk 1: its record there stays
        # uncounted, and the file starts again as part 1 on disk 2, carrying
        # its list there.
        long_a = [("A%d" % i) + "x" * 198 for i in (1, 2, 3)]
        a_sizes = [120149, 120149, 120150]  # 352 clusters together
        cases = [
            # title, name of the fourth file, its list, its size, diskettes
            ("record takes the last cluster", "B" + "y" * 199, None, 5000, 2),
            ("list takes the last cluster", "B.BIN", ea_list(b"fill", b"v" * 1011), 5000, 2),
            ("list larger than what is left", "B.BIN", ea_list(b"fill", b"w" * 1987), 400000, 3),
        ]
        for title, b_name, b_list, b_size, count in cases:
            with self.subTest(title):
                m, c = self.machine()
                if b_list and not harness.xattrs_supported(c):
                    self.skipTest("the host file system keeps no extended attributes")
                (c / "S").mkdir()
                content = {}
                for i, (name, size) in enumerate(zip(long_a, a_sizes)):
                    content[name] = pattern_bytes(size, seed=i * 100000)
                content[b_name] = pattern_bytes(b_size, seed=7)
                for name, data in content.items():
                    (c / "S" / name).write_bytes(data)
                if b_list:
                    harness.set_xattr(c / "S" / b_name, "fill", b_list[13:])
                disks = self.diskettes(m, count)
                m.insert("A", disks[0])
                r = m.run(["C:\\S", "A:"], operator=diskette_script("A", disks), timeout=60)
                self.assertEqual(r.code, 0, r.stderr)
                s = read_set(disks)
                self.assertEqual(s.files, {"S\\" + k: v for k, v in content.items()})

                first = s.disks[0].dirs[0]
                self.assertEqual([f.name for f in first.files], long_a)
                self.assertEqual([(u.name, u.part_length, u.part_flag) for u in first.uncounted],
                                 [(b_name, 0, 3)])
                expected_data = sum(a_sizes) + (len(b_list) if b_list and len(b_list) <= CLUSTER else 0)
                self.assertEqual(s.disks[0].data_size, expected_data)

                again = s.disks[1].dirs[0].files[0]
                self.assertEqual((again.name, again.part_number, again.ea_length),
                                 (b_name, 1, len(b_list) if b_list else 0))
                if b_list:
                    self.assertEqual(s.file_eas["S\\" + b_name], b_list)
                parts = s.parts["S\\" + b_name]
                self.assertEqual([p.part_flag for p in parts], [3] if count == 2 else [2, 3])

    def test_diskette_too_small_for_its_opening_is_refused(self):
        # A fresh diskette takes the header and the records in one cluster and
        # the continuing file's bytes in the next: with two or three clusters
        # free it is used. With one it is refused and left as it was; another
        # diskette takes disk 2, and the continuing file's line is shown again.
        data = pattern_bytes(500000)
        for free_clusters, refused in ((1, True), (2, False), (3, False)):
            with self.subTest(free_clusters=free_clusters):
                m, c = self.machine()
                (c / "S").mkdir()
                (c / "S" / "BIG.BIN").write_bytes(data)
                d1, small, d2 = self.diskettes(m, 3)
                (small / "SUB").mkdir()
                (small / "SUB" / "FILL").write_bytes(b"f" * ((CLUSTERS_360 - free_clusters) * CLUSTER))
                m.insert("A", d1)
                steps = [
                    Step(b"Press Enter", send=ENTER),
                    Step(b"Insert veldar diskette 02 in drive", insert=("A", small)),
                    Step(b"Press Enter", send=ENTER),
                ]
                if refused:
                    steps += [Step(MSG_CANNOT_USE), Step(b"Insert veldar diskette 02 in drive", insert=("A", d2))]
                else:
                    steps += [Step(b"Insert veldar diskette 03 in drive", insert=("A", d2))]
                steps += [Step(b"Press Enter", send=ENTER)]
                r = m.run(["C:\\S", "A:"], operator=steps, timeout=60)
                self.assertEqual(r.code, 0, r.stderr)
                self.assertEqual(r.unmatched, [])
                self.assertEqual(r.stdout.count(b"C:\\S\\BIG.BIN\r\n"), 3)
                if refused:
                    self.assertEqual(r.stderr.count(MSG_CANNOT_USE), 1)
                    self.assertEqual(sorted(p.name for p in small.iterdir() if p.name != harness.VOLUME_FILE), ["SUB"])
                    self.assertEqual(label_of(small), "")
                    s = read_set([d1, d2])
                    self.assertEqual([p.part_flag for p in s.parts["S\\BIG.BIN"]], [2, 3])
                else:
                    self.assertNotIn(MSG_CANNOT_USE, r.stderr)
                    s = read_set([d1, small, d2])
                    parts = s.parts["S\\BIG.BIN"]
                    self.assertEqual([p.part_flag for p in parts], [2, 2, 3])
                    self.assertEqual(parts[1].part_length, (free_clusters - 1) * CLUSTER)
                self.assertEqual(s.files, {"S\\BIG.BIN": data})

    def test_set_ends_at_disk_255(self):
        # The disk number is one byte: a set that fills its 255th diskette ends
        # there as a full fixed disk does, and the run ends with 2093.
        m, c = self.machine()
        per_disk = (CLUSTERS_360 - 1) * CLUSTER  # one cluster goes to the control file
        (c / "S").mkdir()
        with open(c / "S" / "BIG.BIN", "wb") as big:
            big.truncate(255 * per_disk + 100000)
        (c / "S" / "Z.BIN").write_bytes(b"never reached")
        disks = [m.formatted_diskette("d%03d" % n, size=360) for n in range(1, 256)]
        m.insert("A", disks[0])
        r = m.run(["C:\\S", "A:"], operator=diskette_script("A", disks), timeout=240)
        self.assertEqual(r.code, 4)
        self.assertEqual(r.unmatched, [])
        self.assertTrue(r.stderr.endswith(M2093), r.stderr[-200:])
        self.assertNotIn(b"Z.BIN", r.stdout)

        s = read_set(disks[:254], require_end=False)
        self.assertEqual(s.incomplete, ["S\\BIG.BIN"])
        self.assertEqual([p.part_number for p in s.parts["S\\BIG.BIN"]], list(range(1, 255)))
        control = control_of(disks[254], 255)
        self.assertEqual((control[9], control[138]), (255, 0xFF))
        self.assertEqual(control[139:160], struct.pack("<HHIBIIH", 21, 1, 0xFFFFFFFF, 0xD4, 0, 0, 1) + b"S\0")
        flag, size, part, offset, length = struct.unpack_from("<BIHII", control, 162)
        self.assertEqual((flag, size, part, offset), (1, 255 * per_disk + 100000, 255, 0))
        # Free space counts whole clusters: the data file's last one may keep some slack.
        self.assertTrue(per_disk - CLUSTER < length <= per_disk, length)
        self.assertEqual((disks[254] / "VELDAR.255").stat().st_size, length)
        self.assertEqual(len(control), 160 + 34 + len("BIG.BIN"))
        self.assertTrue(read_only(disks[254] / "CONTROL.255"))
        self.assertEqual(label_of(disks[254]), "VELDAR  255")

    def test_full_fixed_disk(self):
        # 49 clusters of 4096: the second file is cut off where the disk ends.
        m, c = self.machine()
        first, second = pattern_bytes(10000, 1), pattern_bytes(300000, 2)
        (c / "S").mkdir()
        (c / "S" / "F1.BIN").write_bytes(first)
        (c / "S" / "F2.BIN").write_bytes(second)
        e = m.fixed("E", capacity=49 * 4096)
        r = m.run(["C:\\S", "E:"])
        self.assertEqual(r.code, 4)
        self.assertTrue(r.stderr.endswith(MSG_FIXED_FULL), r.stderr)
        self.assertTrue(r.stdout.endswith(b"\r\nC:\\S\\F2.BIN\r\n"), r.stdout)
        s = read_set([e], fixed=True)
        self.assertEqual(s.files, {"S\\F1.BIN": first})
        self.assertEqual(s.incomplete, ["S\\F2.BIN"])
        (cut,) = s.parts["S\\F2.BIN"]
        self.assertEqual(cut.part_flag, 1)
        self.assertEqual(cut.data, second[:cut.part_length])
        self.assertEqual(s.disks[0].header.last_disk_flag, 0xFF)
        self.assertTrue(read_only(e / "VELDAR" / "CONTROL.001"))

    def test_write_failures_and_what_the_clean_up_touches(self):
        # A write to the target that fails (or falls short) while it is issued
        # leaves the disk exactly as it is. A data write that fails after it
        # was issued, or a failed source read, still lets the clean-up finish
        # the set with every file that was stored whole.
        f1, f2 = pattern_bytes(100, 1), pattern_bytes(200000, 2)
        cases = [
            # title, fault line, message, set finished
            ("record write fails", "fail = write *\\CONTROL.001 3 29", MSG_WRITE_ERROR, False),
            ("record write falls short", "short = write *\\CONTROL.001 3 10", MSG_WRITE_ERROR, False),
            # F1 fits one block: it is written at once, not handed to the writer.
            ("a small file's write fails", "fail = write *\\VELDAR.001 1 29", MSG_WRITE_ERROR, False),
            # F2's four blocks are the asynchronous writes.
            ("data write cannot be issued", "fail = write_async *\\VELDAR.001 3 29", MSG_WRITE_ERROR, False),
            ("data write fails after issue", "fail = write_done *\\VELDAR.001 3 29", MSG_WRITE_ERROR, True),
            ("last data write fails after issue", "fail = write_done *\\VELDAR.001 4 29", MSG_WRITE_ERROR, True),
            ("data write falls short", "short = write_async *\\VELDAR.001 3 1000", MSG_WRITE_ERROR, True),
            ("end-of-set patch fails", "fail = write_at *\\CONTROL.001 3 29", MSG_WRITE_ERROR, False),
            ("source read fails", "fail = read *\\S\\F2.BIN 2 30", MSG_READ_ERROR, True),
        ]
        for title, fault, message, finished in cases:
            with self.subTest(title):
                m, c = self.machine()
                (c / "S").mkdir()
                (c / "S" / "F1.BIN").write_bytes(f1)
                (c / "S" / "F2.BIN").write_bytes(f2)
                (d,) = self.diskettes(m, 1, size=1440)
                m.insert("A", d)
                m.add_fault(fault)
                r = m.run(["C:\\S", "A:"], stdin=ENTER)
                self.assertEqual(r.code, 4, r.stderr)
                self.assertTrue(r.stderr.endswith(message), r.stderr)
                self.assertEqual(r.stderr.count(message), 1)
                self.assertTrue(r.stdout.endswith(b"\r\n"))
                control = control_of(d)
                if finished:
                    self.assertEqual(control[138], 0xFF)
                    self.assertTrue(read_only(d / "CONTROL.001") and read_only(d / "VELDAR.001"))
                    self.assertEqual(label_of(d), "VELDAR  001")
                    s = read_set([d])
                    self.assertEqual(s.files, {"S\\F1.BIN": f1})
                    self.assertEqual(harness.get_dos_attrib(c / "S" / "F2.BIN"), None)
                else:
                    self.assertEqual(control[138:139], b"\0")
                    self.assertFalse(read_only(d / "CONTROL.001") or read_only(d / "VELDAR.001"))
                    self.assertEqual(label_of(d), "")

    def test_source_held_by_another_process(self):
        # Five attempts a second apart, then 1688; the other file is copied,
        # and the run ends with 2 wherever the file that was left out stood:
        # a file that could not be backed up is never reported as success,
        # even when every file after it was copied.
        cases = [
            # title, locked file, exit code, files in the set, directory records
            ("locked first", "SRC/A.TXT", 2, ["SRC\\SUB\\B.TXT"], ["SRC", "SRC\\SUB"]),
            ("locked last", "SRC/SUB/B.TXT", 2, ["SRC\\A.TXT"], ["SRC"]),
        ]
        for title, locked, code, stored, dirs in cases:
            with self.subTest(title):
                m, c = self.machine()
                for name in ("SRC/A.TXT", "SRC/SUB/B.TXT"):
                    (c / name).parent.mkdir(parents=True, exist_ok=True)
                    (c / name).write_bytes(name.encode())
                e = m.fixed("E")
                m.enable_trace()
                with open(c / locked, "r+b") as held:
                    fcntl.lockf(held, fcntl.LOCK_EX)
                    r = m.run(["C:\\SRC", "E:", "/S"], timeout=60)
                self.assertEqual(r.code, code, r.stderr)
                shown = "C:\\" + locked.replace("/", "\\")
                self.assertIn(b"\r\n" + shown.encode() + b"\r\n", r.stdout)
                self.assertEqual(r.stderr.count(MSG_NOT_NOW), 1)
                s = read_set([e], fixed=True)
                self.assertEqual(sorted(s.files), stored)
                # A directory whose only file could not be opened gets no
                # record of its own, and the chain goes on past one whose
                # record was already written.
                self.assertEqual([d.path for d in s.disks[0].dirs], dirs)
                calls = [line.split() for line in m.trace_path.read_text(errors="replace").splitlines()]
                name = locked.rsplit("/", 1)[1]
                opens = [t for t in calls if len(t) > 2 and t[1] == "open" and name in " ".join(t)]
                self.assertEqual(len(opens), 5)
                self.assertTrue(all(t[-1] != "0" for t in opens))
                self.assertEqual(sum(1 for t in calls if len(t) > 1 and t[1] == "sleep"), 5)

    def test_diskette_pulled_during_the_run(self):
        # Once the diskette is gone, nothing on it is finished or labelled.
        m, c = self.machine()
        (c / "S").mkdir()
        (c / "S" / "F1.BIN").write_bytes(pattern_bytes(300000))
        (d,) = self.diskettes(m, 1, size=1440)
        m.insert("A", d)
        m.add_fault("eject = A 4")
        r = m.run(["C:\\S", "A:"], stdin=ENTER * 4)
        self.assertNotEqual(r.code, 0)
        control = control_of(d)
        self.assertTrue(len(control) < 139 or control[138] == 0)
        self.assertFalse(read_only(d / "CONTROL.001") or read_only(d / "VELDAR.001"))
        self.assertEqual(label_of(d), "")

    def test_source_that_changes_before_it_is_copied(self):
        # The source diskette is swapped for one with another version of the
        # file after the file was found and before it is copied. The set
        # keeps the size it recorded: a longer file is cut there; a shorter
        # one is made up with zero bytes. Either is reported as not backed
        # up and keeps its archive bit.
        original = pattern_bytes(100000, 1)
        cases = [
            # title, version copied, exit code, archive bit left
            ("grown", pattern_bytes(150000, 2), 2, True),
            ("shrunk", pattern_bytes(60000, 3), 2, True),
        ]
        for title, version, code, archive_left in cases:
            with self.subTest(title):
                m = Machine()
                self.addCleanup(m.cleanup)
                m.bay("A")
                m.bay("B")
                first = m.formatted_diskette("src1")
                second = m.formatted_diskette("src2")
                (first / "DATA.BIN").write_bytes(original)
                (second / "DATA.BIN").write_bytes(version)
                t = m.formatted_diskette("t1")
                m.insert("A", first)
                m.insert("B", t)
                steps = [
                    Step(b"source diskette", send=ENTER),
                    Step(b"WARNING!", insert=("A", second), send=ENTER),
                ]
                r = m.run(["A:\\", "B:"], operator=steps, timeout=30)
                self.assertEqual(r.code, code, r.stderr)
                s = read_set([t])
                expected = version[:len(original)] + bytes(max(0, len(original) - len(version)))
                self.assertEqual(s.files, {"DATA.BIN": expected})
                self.assertEqual(r.stderr.count(MSG_NOT_NOW), 1 if archive_left else 0)
                bits = harness.get_dos_attrib(second / "DATA.BIN")
                self.assertEqual(bits is None or bool(bits & 0x20), archive_left)


if __name__ == "__main__":
    unittest.main()
