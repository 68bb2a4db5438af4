"""The archive set format: the control file byte for byte for small sets, the
root's directory record, file sizes around the buffer size, empty
directories, and extended attributes of files and directories.

Every case backs up a tiny tree on fixed drive C; the set is read back with
the independent reader, which checks every rule of the format on the way.
"""

import calendar
import os
import struct
import unittest

import harness
from archive_reader import parse_ea_list, read_set
from disk_fixtures import pattern_bytes
from harness import Machine

ENTER = b"\r\n"
UTC = {"TZ": "UTC"}

# 2021-06-15 13:45:30 UTC and its packed forms.
STAMP = calendar.timegm((2021, 6, 15, 13, 45, 30))
PACKED_TIME = 13 << 11 | 45 << 5 | 30 // 2
PACKED_DATE = (2021 - 1980) << 9 | 6 << 5 | 15

ARCHIVE = 0x20
NO_LINK = 0xFFFFFFFF


def header(disk, last):
    return bytes([139]) + b"VELDAR  " + bytes([disk]) + bytes(128) + bytes([0xFF if last else 0])


def dir_record(path, count, link=NO_LINK, ea_offset=0, ea_length=0):
    return struct.pack("<HHIBIIH", len(path) + 20, count, link, 0xD4, ea_offset, ea_length,
                       len(path)) + path + b"\0"


def file_record(name, size, data_offset, part_length=None, flag=3, part=1, attributes=ARCHIVE,
                ea_offset=0, ea_length=0):
    if part_length is None:
        part_length = size
    return struct.pack("<HBIHIIHHHIIH", len(name) + 34, flag, size, part, data_offset, part_length,
                       attributes, PACKED_TIME, PACKED_DATE, ea_offset, ea_length, len(name)) + name + b"\0"


def stamped(path, data):
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_bytes(data)
    os.utime(path, (STAMP, STAMP))


class Format(unittest.TestCase):
    def machine(self):
        m = Machine()
        self.addCleanup(m.cleanup)
        return m, m.fixed("C")

    def target(self, m, kind):
        """The target drive's argument and the place its two files land."""
        if kind == "fixed":
            return "E:", m.fixed("E") / "VELDAR"
        m.bay("A")
        d = m.formatted_diskette("d1", size=1440)
        m.insert("A", d)
        return "A:", d

    def test_worked_example_byte_for_byte(self):
        # README.TXT, 10 bytes, in DOCS: header, a 24-byte DirectoryRecord and
        # a 44-byte FileRecord; 207 bytes in all, on either kind of target.
        for kind in ("fixed", "diskette"):
            with self.subTest(kind):
                m, c = self.machine()
                stamped(c / "DOCS" / "README.TXT", b"0123456789")
                drive, place = self.target(m, kind)
                r = m.run(["C:\\DOCS", drive], stdin=ENTER * 2, env=UTC)
                self.assertEqual(r.code, 0, r.stderr)
                self.assertIn(b"\r\nC:\\DOCS\\README.TXT", r.stdout)
                expected = (header(1, last=True) + dir_record(b"DOCS", 1) +
                            file_record(b"README.TXT", 10, 0))
                control = (place / "CONTROL.001").read_bytes()
                self.assertEqual(len(expected), 207)
                self.assertEqual(control, expected)
                self.assertEqual((place / "VELDAR.001").read_bytes(), b"0123456789")
                # Copied whole: the source file's archive bit is gone.
                self.assertEqual(harness.get_dos_attrib(c / "DOCS" / "README.TXT") & ARCHIVE, 0)

    def test_root_directory_record(self):
        # The root as source: an empty path, a 20-byte record, a lone NUL.
        m, c = self.machine()
        stamped(c / "ONE.TXT", b"x")
        e = m.fixed("E")
        r = m.run(["C:\\", "E:"], env=UTC)
        self.assertEqual(r.code, 0, r.stderr)
        control = (e / "VELDAR" / "CONTROL.001").read_bytes()
        self.assertEqual(control[139:159], dir_record(b"", 1))
        self.assertEqual(control[159:], file_record(b"ONE.TXT", 1, 0))
        self.assertEqual(read_set([e], fixed=True).files, {"ONE.TXT": b"x"})

    def test_file_sizes_around_the_buffer(self):
        # Reads are 65535 bytes: sizes on either side of one and two buffers.
        sizes = [0, 1, 65534, 65535, 65536, 131070, 131071]
        m, c = self.machine()
        content = {}
        for size in sizes:
            name = "F%06d.BIN" % size
            content[name] = pattern_bytes(size, size)
            stamped(c / "SIZES" / name, content[name])
        e = m.fixed("E")
        r = m.run(["C:\\SIZES", "E:"], env=UTC)
        self.assertEqual(r.code, 0, r.stderr)
        s = read_set([e], fixed=True)
        self.assertEqual(s.files, {"SIZES\\" + k: v for k, v in content.items()})
        records = s.disks[0].dirs[0].files
        self.assertEqual([f.name for f in records], sorted(content))
        offset = 0
        for f in records:
            with self.subTest(f.name):
                self.assertEqual((f.part_flag, f.part_number, f.part_length, f.data_offset),
                                 (3, 1, f.file_size, offset))
            offset += f.file_size
        self.assertEqual(s.disks[0].data_size, sum(sizes))

    def test_empty_directories_are_recorded_and_linked(self):
        # Empty directories get a DirectoryRecord of their own, counted 0 and
        # linked into the chain, and no FileRecord of some other file.
        m, c = self.machine()
        for name in ("SRC/A.TXT", "SRC/MID/M.TXT", "SRC/MID/HOLLOW/", "SRC/VOID/", "SRC/Z/B.TXT", "SRC/ZZ/"):
            path = c / name
            if name.endswith("/"):
                path.mkdir(parents=True)
            else:
                stamped(path, name.encode())
        e = m.fixed("E")
        r = m.run(["C:\\SRC", "E:", "/S"], env=UTC)
        self.assertEqual(r.code, 0, r.stderr)
        s = read_set([e], fixed=True)
        dirs = [(d.path, d.file_count, len(d.uncounted)) for d in s.disks[0].dirs]
        self.assertEqual(dirs, [("SRC", 1, 0), ("SRC\\MID", 1, 0), ("SRC\\MID\\HOLLOW", 0, 0),
                                ("SRC\\VOID", 0, 0), ("SRC\\Z", 1, 0), ("SRC\\ZZ", 0, 0)])
        self.assertEqual(sorted(s.files), ["SRC\\A.TXT", "SRC\\MID\\M.TXT", "SRC\\Z\\B.TXT"])
        self.assertIn(b"\r\nC:\\SRC\\VOID\r\n", r.stdout)

    def test_extended_attributes_travel_byte_exact(self):
        m, c = self.machine()
        if not harness.xattrs_supported(c):
            self.skipTest("the host file system keeps no extended attributes")
        tree = {
            "SRC/A.TXT": {"alpha": b"1", "beta": bytes(range(256)) * 2},
            "SRC/PLAIN.TXT": {},
            "SRC/SUB/B.BIN": {"zero": b"\0\0\0", "long.name.with.dots": b"v" * 1000},
        }
        dir_attrs = {"SRC": {"where": b"top"}, "SRC/SUB": {"note": b"below\0with a NUL"}}
        for name, attrs in tree.items():
            stamped(c / name, name.encode() * 50)
            for key, value in attrs.items():
                harness.set_xattr(c / name, key, value)
        for name, attrs in dir_attrs.items():
            for key, value in attrs.items():
                harness.set_xattr(c / name, key, value)
        e = m.fixed("E")
        r = m.run(["C:\\SRC", "E:", "/S"], env=UTC)
        self.assertEqual(r.code, 0, r.stderr)
        s = read_set([e], fixed=True)

        def as_dict(raw):
            return {name: value for _, name, value in parse_ea_list(raw)}

        self.assertEqual({k.replace("\\", "/"): as_dict(v) for k, v in s.dir_eas.items()}, dir_attrs)
        self.assertEqual({k.replace("\\", "/"): as_dict(v) for k, v in s.file_eas.items()},
                         {k: v for k, v in tree.items() if v})
        for name in tree:
            self.assertEqual(s.files[name.replace("/", "\\")], name.encode() * 50)


if __name__ == "__main__":
    unittest.main()
