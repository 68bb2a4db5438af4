"""Samba's attribute record: a source file whose user.DOSATTRIB Samba wrote in
its binary form keeps that form when a /M run clears its archive bit. The
same version comes back, its attribute word changed in the archive bit only,
and every other field (the creation time, the change time, sizes, flags) as
it was; Samba's own NDR code reads it, and its packing of the expected
record gives the very bytes veldar wrote. A file with the text form, or
with no value at all, gets the text form.

The restore reads a host file's attributes as the platform does: a compare
of a set with the tree it was made from finds no difference in any form the
platform reads, or in a value it does not take.
"""

import os
import unittest

import harness
import samba_ndr
from archive_reader import read_set
from test_restore import RestoreCase

ARCHIVE = 0x20
HIDDEN = 0x02
SYSTEM = 0x04
READ_ONLY = 0x01
DIRECTORY_LIKE = 0x80  # FILE_ATTRIBUTE_NORMAL: a bit Samba keeps that veldar never sets

CREATE = 132539328000000000  # 2021-01-01 as an NT time
CHANGE = 132539328012345678
ITIME = 132539328098765432

# Samba's records as it writes them, by version: the fields before the run.
RECORDS = [
    # title, version, fields
    ("version 1", 1, {"attrib": ARCHIVE, "size": 5, "alloc_size": 4096, "create_time": CREATE,
                      "change_time": CHANGE}),
    ("version 2", 2, {"flags": 0, "attrib": ARCHIVE | SYSTEM, "size": 5, "create_time": CREATE,
                      "change_time": CHANGE, "write_time": CHANGE, "name": "x"}),
    ("version 3", 3, {"valid_flags": 0x11, "attrib": ARCHIVE | HIDDEN, "size": 5, "alloc_size": 4096,
                      "create_time": CREATE}),
    ("version 4", 4, {"valid_flags": 0x51, "attrib": ARCHIVE | DIRECTORY_LIKE, "itime": ITIME,
                      "create_time": CREATE}),
    ("version 5", 5, {"valid_flags": 0x11, "attrib": ARCHIVE, "create_time": CREATE}),
]


@unittest.skipUnless(samba_ndr.available(), "Samba's NDR code (python3-samba) is not installed")
class SambaRecord(unittest.TestCase):
    def test_archive_bit_cleared_in_the_form_found(self):
        m, c = harness.machine_with_xattrs(self)
        e = m.fixed("E")
        src = c / "SRC"
        src.mkdir()
        before = {}
        for title, version, fields in RECORDS:
            path = src / f"V{version}.TXT"
            path.write_bytes(b"hello")
            blob = samba_ndr.pack(version, fields)
            os.setxattr(path, "user.DOSATTRIB", blob)
            before[version] = blob
        (src / "TEXT.TXT").write_bytes(b"text")
        harness.set_dos_attrib(src / "TEXT.TXT", ARCHIVE | SYSTEM)
        (src / "NONE.TXT").write_bytes(b"none")

        r = m.run(["C:\\SRC", "E:", "/M"], stdin=b"\r\n" * 4, timeout=30)
        self.assertEqual(r.code, 0, r.stderr)
        self.assertEqual(len(read_set([e], fixed=True).files), len(RECORDS) + 2)

        for title, version, fields in RECORDS:
            with self.subTest(title):
                after = os.getxattr(src / f"V{version}.TXT", "user.DOSATTRIB")
                got_version, _, got = samba_ndr.unpack(after)
                self.assertEqual(got_version, version)
                expected = dict(samba_ndr.unpack(before[version])[2])
                expected["attrib"] &= ~ARCHIVE
                self.assertEqual(got, expected)
                self.assertEqual(after, samba_ndr.pack(version, expected))
        # The text form stays text, and a file without the value gets it.
        self.assertEqual(os.getxattr(src / "TEXT.TXT", "user.DOSATTRIB"), b"0x4")
        self.assertEqual(os.getxattr(src / "NONE.TXT", "user.DOSATTRIB"), b"0x0")

        # A second /M run finds nothing changed: the cleared bit reads back.
        r = m.run(["C:\\SRC", "E:", "/M"], stdin=b"\r\n" * 4, timeout=30)
        self.assertEqual(r.code, 1, r.stderr)

    def test_record_set_by_samba_after_the_run_is_read(self):
        # Samba sets the archive bit again when a client writes the file.
        m, c = harness.machine_with_xattrs(self)
        e = m.fixed("E")
        (c / "SRC").mkdir()
        path = c / "SRC" / "A.TXT"
        path.write_bytes(b"a")
        os.setxattr(path, "user.DOSATTRIB", samba_ndr.pack(5, {"valid_flags": 0x11, "attrib": 0,
                                                               "create_time": CREATE}))
        self.assertEqual(m.run(["C:\\SRC", "E:", "/M"], stdin=b"\r\n" * 4, timeout=30).code, 1)
        os.setxattr(path, "user.DOSATTRIB", samba_ndr.pack(5, {"valid_flags": 0x11, "attrib": ARCHIVE,
                                                               "create_time": CREATE}))
        r = m.run(["C:\\SRC", "E:", "/M"], stdin=b"\r\n" * 4, timeout=30)
        self.assertEqual(r.code, 0, r.stderr)
        self.assertEqual(list(read_set([e], fixed=True).files), ["SRC\\A.TXT"])


# Host files as other programs leave them, and the attributes the platform
# reads them as: name, user.DOSATTRIB as stored (None: none; a version and
# fields: Samba's record packed by Samba), the bits the set must hold.
READINGS = [
    (".plain", None, ARCHIVE | HIDDEN),
    # Text the platform does not take: the file reads as having no value.
    (".words", b"hidden", ARCHIVE | HIDDEN),
    (".badhex", b"0xZZ", ARCHIVE | HIDDEN),
    (".toolong", b"0x123456789", ARCHIVE | HIDDEN),
    (".empty", b"", ARCHIVE | HIDDEN),
    # A value the platform takes outranks the dot-file rule.
    (".shown", b"0x0", 0),
    (".withnul", b"0x22\0", ARCHIVE | HIDDEN),
    ("TEXT.TXT", b"0X4", SYSTEM),
    # Samba's records, which carry no text before them here: the binary
    # form only.
    (".v1", (1, {"attrib": SYSTEM, "size": 5}), SYSTEM),
    (".v2", (2, {"flags": 0, "attrib": ARCHIVE | SYSTEM, "size": 5, "name": "x"}), ARCHIVE | SYSTEM),
    (".v3", (3, {"valid_flags": 0x11, "attrib": HIDDEN | SYSTEM, "size": 5}), HIDDEN | SYSTEM),
    (".v4", (4, {"valid_flags": 0x51, "attrib": ARCHIVE | DIRECTORY_LIKE, "itime": ITIME}), ARCHIVE),
    ("V5.TXT", (5, {"valid_flags": 0x11, "attrib": ARCHIVE | HIDDEN | SYSTEM}), ARCHIVE | HIDDEN | SYSTEM),
    # A record whose attribute word is not marked valid says nothing: the
    # text before it would, and there is none.
    (".v3invalid", (3, {"valid_flags": 0x10, "attrib": SYSTEM}), ARCHIVE | HIDDEN),
    ("V5INVAL.TXT", (5, {"valid_flags": 0, "attrib": HIDDEN}), ARCHIVE),
]


@unittest.skipUnless(samba_ndr.available(), "Samba's NDR code (python3-samba) is not installed")
class CompareReadsAsThePlatform(RestoreCase):
    def test_verify_against_the_source_finds_what_the_platform_read(self):
        src = self.c / "SRC"
        src.mkdir()

        values = {name: samba_ndr.pack(*value) if isinstance(value, tuple) else value for name, value, _ in READINGS}

        def leave_values():
            for name, value in values.items():
                if value is not None:
                    os.setxattr(src / name, "user.DOSATTRIB", value)

        for name, _, _ in READINGS:
            (src / name).write_bytes(b"hello")
        (src / "READONLY.TXT").write_bytes(b"hello")
        os.chmod(src / "READONLY.TXT", 0o444)
        leave_values()
        d = self.backup_fixed()
        # The backup cleared the archive bits in the platform's own way; the
        # other programs write their values again.
        leave_values()

        parts = read_set([d], fixed=True).parts
        files = {path.rpartition("\\")[2].upper(): records[0] for path, records in parts.items()}
        for name, value, bits in READINGS + [("READONLY.TXT", None, ARCHIVE | READ_ONLY)]:
            with self.subTest(name):
                self.assertEqual(files[name.upper()].attributes, bits)
        r = self.restore(["verify", "D:", "--against", str(self.c)])
        self.assertEqual((r.code, r.stdout.count(b"differs")), (0, 0), r)

        # A value changed after the backup is a difference still, in either form.
        harness.set_dos_attrib(src / ".plain", ARCHIVE)
        os.setxattr(src / "V5.TXT", "user.DOSATTRIB", samba_ndr.pack(5, {"valid_flags": 0x11, "attrib": ARCHIVE}))
        r = self.restore(["verify", "D:", "--against", str(self.c)])
        self.assertEqual(r.code, 1, r)
        differs = sorted(line for line in r.stdout.decode().splitlines() if line.startswith("differs"))
        self.assertEqual(len(differs), 2, r)
        self.assertIn(".plain: attributes ---A, the set holds -H-A", differs[0])
        self.assertIn("V5.TXT: attributes ---A, the set holds -HSA", differs[1])


if __name__ == "__main__":
    unittest.main()
