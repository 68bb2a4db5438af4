"""The source walk: which entries a run delivers, in which order, and how it
ends when the source cannot be used.

Every case backs up a tiny tree on fixed drive C onto fixed drive E. The
platform lists directories sorted by name, so the order of a walk is fixed;
the expected listings below are depth-first pre-order over that order.
"""

import re
import unittest

import harness
from archive_reader import read_set
from expected_texts import M2, M3, M8, first_line, m1685
from harness import Machine

MSG_FILE_NOT_FOUND = first_line(M2)
MSG_PATH_NOT_FOUND = first_line(M3)
MSG_NO_MEMORY = first_line(M8)
MSG_NOTHING_TO_BACK_UP = first_line(m1685())

# The tree most cases walk. A trailing "/" makes a directory.
TREE = [
    "Src/B.TXT",
    "Src/a.txt",
    "Src/DIR1/X.DAT",
    "Src/DIR1/Y.TXT",
    "Src/DIR1/SUB/Z.TXT",
    "Src/DIR2/",
    "Src/dir3/W.TXT",
]

FULL_WALK = [
    "C:\\Src\\a.txt",
    "C:\\Src\\B.TXT",
    "C:\\Src\\DIR1\\X.DAT",
    "C:\\Src\\DIR1\\Y.TXT",
    "C:\\Src\\DIR1\\SUB\\Z.TXT",
    "C:\\Src\\DIR2",
    "C:\\Src\\dir3\\W.TXT",
]
TOP_FILES = ["C:\\Src\\a.txt", "C:\\Src\\B.TXT"]
TXT_WALK = [
    "C:\\Src\\a.txt",
    "C:\\Src\\B.TXT",
    "C:\\Src\\DIR1\\Y.TXT",
    "C:\\Src\\DIR1\\SUB\\Z.TXT",
    "C:\\Src\\dir3\\W.TXT",
]


build = harness.build_tree
listing = harness.listing


def change_dirs(trace_path):
    """The directory changes of a traced run, in order, as (path, result)
    pairs; a trace line reads "SEQ change_dir PATH RESULT"."""
    calls = []
    for line in trace_path.read_text(errors="replace").splitlines():
        m = re.match(r"\d+ change_dir (.*) (\d+)$", line)
        if m:
            calls.append((m.group(1).strip().strip("\"'"), int(m.group(2))))
    return calls


class Walk(unittest.TestCase):
    def machine(self, current=""):
        m = Machine()
        self.addCleanup(m.cleanup)
        c = m.fixed("C", current=current)
        e = m.fixed("E")
        return m, c, e

    def backup(self, m, source, switches=(), **kw):
        return m.run([source, "E:", *switches], stdin=b"\r\n" * 4, timeout=30, **kw)

    def assert_archived(self, e, expected):
        """The set on E holds exactly the files of the listing, byte for byte,
        and a directory record for every listed directory."""
        s = read_set([e], fixed=True)
        wanted_files = {}
        wanted_dirs = set()
        for path in expected:
            rel = path[3:]
            if "." in rel.rsplit("\\", 1)[-1]:
                wanted_files[rel] = rel.replace("\\", "/").encode()
            else:
                wanted_dirs.add(rel)
        self.assertEqual(s.files, wanted_files)
        self.assertTrue(wanted_dirs <= {d.path for d in s.disks[0].dirs})

    def test_walk_order_and_patterns(self):
        cases = [
            # title, source, switches, current directory of C, expected listing
            ("directory with /S", "C:\\SRC", ["/S"], "", FULL_WALK),
            ("star with /S", "C:\\SRC\\*", ["/S"], "", FULL_WALK),
            ("star dot star with /S", "C:\\SRC\\*.*", ["/S"], "", FULL_WALK),
            ("directory without /S", "C:\\SRC", [], "", TOP_FILES),
            ("trailing backslash", "C:\\SRC\\", [], "", TOP_FILES),
            ("star dot star without /S", "C:\\SRC\\*.*", [], "", TOP_FILES),
            ("extension with /S", "C:\\SRC\\*.TXT", ["/S"], "", TXT_WALK),
            ("extension without /S", "C:\\SRC\\*.TXT", [], "", TOP_FILES),
            ("single file", "C:\\SRC\\DIR1\\X.DAT", [], "", ["C:\\Src\\DIR1\\X.DAT"]),
            ("name found only deeper, /S", "C:\\SRC\\Z.TXT", ["/S"], "", ["C:\\Src\\DIR1\\SUB\\Z.TXT"]),
            ("lower-case argument", "c:\\src\\dir1\\*.dat", [], "", ["C:\\Src\\DIR1\\X.DAT"]),
            ("drive alone", "C:", [], "Src\\DIR1", ["C:\\Src\\DIR1\\X.DAT", "C:\\Src\\DIR1\\Y.TXT"]),
            # The root has no files but a subdirectory: it stands for itself first.
            ("drive and root", "C:\\", ["/S"], "Src\\DIR1", ["C:\\"] + FULL_WALK),
            ("parent short form", "C:..", ["/S"], "Src\\DIR1\\SUB",
             ["C:\\Src\\DIR1\\X.DAT", "C:\\Src\\DIR1\\Y.TXT", "C:\\Src\\DIR1\\SUB\\Z.TXT"]),
            ("relative directory", "DIR1", [], "Src", ["C:\\Src\\DIR1\\X.DAT", "C:\\Src\\DIR1\\Y.TXT"]),
        ]
        for title, source, switches, current, expected in cases:
            with self.subTest(title):
                m, c, e = self.machine(current)
                build(c, TREE)
                r = self.backup(m, source, switches)
                self.assertEqual(r.code, 0, r.stderr)
                self.assertEqual(listing(r.stdout), expected)
                self.assert_archived(e, expected)

    def test_empty_start_directory(self):
        cases = [
            # title, tree, source, switches, exit code, expected listing
            ("nothing at all, /S", ["Empty/"], "C:\\EMPTY", ["/S"], 1, []),
            ("nothing at all", ["Empty/"], "C:\\EMPTY", [], 1, []),
            ("only subdirectories, /S", ["Empty/E1/", "Empty/F/A.TXT"], "C:\\EMPTY", ["/S"], 0,
             ["C:\\Empty", "C:\\Empty\\E1", "C:\\Empty\\F\\A.TXT"]),
            ("only subdirectories, pattern, /S", ["Empty/E1/", "Empty/F/A.TXT"], "C:\\EMPTY\\*.TXT", ["/S"], 0,
             ["C:\\Empty\\F\\A.TXT"]),
            ("only subdirectories", ["Empty/E1/", "Empty/F/A.TXT"], "C:\\EMPTY", [], 1, []),
            ("empty directories deep down, /S", ["Empty/E1/E2/", "Empty/E1/E3/"], "C:\\EMPTY", ["/S"], 0,
             ["C:\\Empty", "C:\\Empty\\E1", "C:\\Empty\\E1\\E2", "C:\\Empty\\E1\\E3"]),
        ]
        for title, tree, source, switches, code, expected in cases:
            with self.subTest(title):
                m, c, e = self.machine()
                build(c, tree)
                r = self.backup(m, source, switches)
                self.assertEqual(r.code, code, r.stderr)
                self.assertEqual(listing(r.stdout), expected)
                if code == 1:
                    self.assertIn(MSG_NOTHING_TO_BACK_UP, r.stdout)
                    self.assertFalse((e / "VELDAR" / "CONTROL.001").exists())
                else:
                    self.assert_archived(e, expected)

    def test_failures(self):
        long_name = "C:\\" + "A" * 290
        long_path = "C:\\" + "ABCDEFGH\\" * 30 + "X"
        cases = [
            # title, source, switches, stdout must hold, stderr must hold
            ("missing directory", "C:\\NOPE\\*.TXT", [], b"", MSG_PATH_NOT_FOUND),
            ("missing file", "C:\\SRC\\NOFILE.TXT", [], b"", MSG_FILE_NOT_FOUND),
            ("pattern matching nothing", "C:\\SRC\\*.XYZ", [], b"", MSG_FILE_NOT_FOUND),
            ("argument too long", long_name, [], b"", MSG_PATH_NOT_FOUND),
            ("path too long", long_path, [], b"", MSG_PATH_NOT_FOUND),
            ("source directory missing, /S", "C:\\NOPE\\*", ["/S"], b"\r\nC:\\NOPE\r\n", MSG_PATH_NOT_FOUND),
        ] + [
            (f"device {name}", f"C:\\SRC\\{name}", ["/S"], f"\r\n{name} - ".encode(), b"")
            for name in ("CON", "AUX", "PRN", "NUL", "LPT1", "LPT2")
        ] + [
            ("device typed in lower case", "C:\\SRC\\lpt1", ["/S"], b"\r\nLPT1 - ", b""),
        ]
        for title, source, switches, out, err in cases:
            with self.subTest(title):
                m, c, e = self.machine()
                build(c, TREE)
                r = self.backup(m, source, switches)
                self.assertEqual(r.code, 4, (r.stdout, r.stderr))
                self.assertIn(out, r.stdout)
                self.assertIn(err, r.stderr)
                self.assertEqual(listing(r.stdout.replace(out, b"", 1)), [])
                self.assertFalse((e / "VELDAR" / "CONTROL.001").exists())
        # The source directory that cannot be entered is reported, then the run ends.
        m, c, e = self.machine()
        r = self.backup(m, "C:\\NOPE\\*", ["/S"])
        self.assertEqual(r.stderr.count(MSG_PATH_NOT_FOUND), 2)

    def test_host_path_without_its_drive_is_explained(self):
        # A path of this computer typed without the drive that maps it is read
        # on C: and not found there; a line on standard error names C:'s
        # folder and the drive that reaches the path, and the messages stay
        # as they are. Z: maps the machine's own directory here, the part of
        # the host a test may name.
        m, c, e = self.machine()
        z = m.fixed("Z")
        z.rmdir()
        m.unset("drive Z")
        m.set("drive Z", "path", m.root)
        build(m.root / "tree", TREE)
        host = str(m.root / "tree" / "Src")
        typed = host.upper().replace("/", "\\")  # as veldar reads it, upper-cased
        on_z = "Z:\\tree\\Src"

        def hint(shown_host, missing, reached):
            return (f"\r\nDrive C: is the folder {c}, which holds no {missing}. "
                    f"This computer's {shown_host} {reached}.\r\n").encode()

        cases = [
            # title, source, switches, hint expected on standard error
            ("folder, /S", host, ["/S"], hint(host, typed[1:], "is " + on_z)),
            ("pattern in the folder", host + "/*.TXT", [], hint(host, typed[1:], "is " + on_z)),
            ("a file of the folder", host + "/a.txt", [],
             hint(host + "/a.txt", typed[1:] + "\\A.TXT", "is " + on_z + "\\a.txt")),
            ("a name the host lacks: its folder", host + "/NOPE", [], hint(host, typed[1:], "is " + on_z)),
            ("not on the host either", "/no/such/folder", ["/S"], None),
            ("a path of drive C", "C:\\NOPE\\*", ["/S"], None),
        ]
        for title, source, switches, expected in cases:
            with self.subTest(title):
                r = self.backup(m, source, switches)
                self.assertEqual(r.code, 4, (r.stdout, r.stderr))
                self.assertIn(MSG_PATH_NOT_FOUND, r.stderr)
                if expected is None:
                    self.assertNotIn(b"Drive C: is the folder", r.stderr)
                else:
                    self.assertIn(expected, r.stderr)
                    # Only the hint is added: the messages stand before and after it.
                    self.assertEqual(r.stderr.replace(expected, b"").count(b"\r\n\r\n"), 0, r.stderr)

        # A folder that no drive of the machine reaches is named as such.
        m.unset("drive Z")
        r = self.backup(m, host, ["/S"])
        self.assertIn(hint(host, typed[1:], "is on no drive of the machine"), r.stderr)

    def test_other_device_names_are_patterns(self):
        for name in ("LPT3", "COM1", "CONX"):
            with self.subTest(name):
                m, c, e = self.machine()
                build(c, TREE)
                r = self.backup(m, f"C:\\SRC\\{name}", ["/S"])
                self.assertEqual(r.code, 1, r.stderr)
                self.assertIn(MSG_NOTHING_TO_BACK_UP, r.stdout)

    def test_unreachable_subdirectory_is_skipped(self):
        m, c, e = self.machine()
        build(c, TREE)
        m.add_fault("fail = change_dir *\\SRC\\DIR1 * 5")
        r = self.backup(m, "C:\\SRC", ["/S"])
        expected = ["C:\\Src\\a.txt", "C:\\Src\\B.TXT", "C:\\Src\\DIR2", "C:\\Src\\dir3\\W.TXT"]
        # What the directory held is not in the set, and the exit code says so.
        self.assertEqual(r.code, 2, r.stderr)
        self.assertEqual(listing(r.stdout), expected)
        self.assertIn(b"\r\n\\Src\\DIR1\r\n", r.stdout)
        self.assertEqual(r.stderr.count(MSG_PATH_NOT_FOUND), 1)
        self.assert_archived(e, expected)

    def test_directory_too_long_to_search_is_skipped(self):
        # C:\Src\ and a 251- or 252-character name make a directory path of
        # 258 or 259 characters: it can be entered, but "dir\*" would be
        # longer than a path may be, so it cannot be searched. A directory
        # of 254 can be searched for "*" but not for "*.TXT". Whatever it
        # holds stays out of the set, and no directory record claims that
        # it is empty.
        cases = [
            # title, length of the long directory's path, source, switches, directories reported
            ("258 characters, /S", 258, "C:\\SRC", ["/S"], [""]),
            ("259 characters, /S", 259, "C:\\SRC", ["/S"], [""]),
            ("258 characters, /S and a pattern", 258, "C:\\SRC\\*.TXT", ["/S"], [""]),
            # Its subdirectory, 258 characters long, is reported on its own.
            ("254 characters, /S and a pattern", 254, "C:\\SRC\\*.TXT", ["/S"], ["", "\\SUB"]),
        ]
        for title, length, source, switches, reported in cases:
            with self.subTest(title):
                m, c, e = self.machine()
                name = "L" * (length - len("C:\\Src\\"))
                build(c, ["Src/a.txt", f"Src/{name}/B.TXT", f"Src/{name}/SUB/", "Src/Z/C.TXT"])
                r = self.backup(m, source, switches)
                expected = ["C:\\Src\\a.txt", "C:\\Src\\Z\\C.TXT"]
                self.assertEqual(r.code, 2, r.stderr)
                out = r.stdout
                for below in reported:
                    line = f"\r\n\\Src\\{name}{below}\r\n".encode()
                    self.assertIn(line, out)
                    out = out.replace(line, b"", 1)
                self.assertEqual(listing(out), expected)
                self.assertEqual(r.stderr.count(MSG_PATH_NOT_FOUND), len(reported))
                s = read_set([e], fixed=True)
                self.assertEqual(sorted(s.files), ["Src\\Z\\C.TXT", "Src\\a.txt"])
                self.assertEqual([d.path for d in s.disks[0].dirs], ["Src", "Src\\Z"])

    def test_start_directory_too_long_to_search(self):
        # Named as the source, such a directory ends the run as one that
        # cannot be entered does; it is never said to hold nothing.
        root_name = "R" * 255
        deep_name = "L" * (258 - len("C:\\Src\\"))
        cases = [
            # title, source, switches
            ("258 characters", f"C:\\SRC\\{deep_name}", []),
            ("258 characters, /S", f"C:\\SRC\\{deep_name}", ["/S"]),
            ("255-byte name at the root", f"C:\\{root_name}", []),
            ("255-byte name at the root, /S", f"C:\\{root_name}", ["/S"]),
        ]
        for title, source, switches in cases:
            with self.subTest(title):
                m, c, e = self.machine()
                build(c, [f"Src/{deep_name}/B.TXT", f"{root_name}/A.TXT"])
                r = self.backup(m, source, switches)
                self.assertEqual(r.code, 4, r.stderr)
                self.assertNotIn(MSG_NOTHING_TO_BACK_UP, r.stdout)
                self.assertIn(f"\r\n{source}\r\n".encode().upper(), r.stdout.upper())
                self.assertEqual(r.stderr.count(MSG_PATH_NOT_FOUND), 2)
                self.assertFalse((e / "VELDAR" / "CONTROL.001").exists())
        # Below the root, with /S, it is skipped like any other.
        m, c, e = self.machine()
        build(c, [f"{root_name}/A.TXT", "Src/a.txt"])
        r = self.backup(m, "C:\\", ["/S"])
        self.assertEqual(r.code, 2, r.stderr)
        self.assertIn(f"\r\n\\{root_name}\r\n".encode(), r.stdout)
        self.assertEqual(sorted(read_set([e], fixed=True).files), ["Src\\a.txt"])

    def test_hidden_and_system_entries(self):
        m, c, e = self.machine()
        build(c, [
            "Src/.hidden", "Src/HID.TXT", "Src/SYS.BIN", "Src/KESTRAN.DAT", "Src/KESTRAN.DAX",
            "Src/.cfg/C.TXT", "Src/DIR/kestran.dat", "Src/DIR/XT FORK. QV", "Src/HDIR/IN.TXT", "Src/SDIR/IN2.TXT",
        ])
        harness.set_dos_attrib(c / "Src/HID.TXT", 0x22)
        harness.set_dos_attrib(c / "Src/SYS.BIN", 0x24)
        harness.set_dos_attrib(c / "Src/HDIR", 0x02)
        harness.set_dos_attrib(c / "Src/SDIR", 0x04)
        r = self.backup(m, "C:\\SRC", ["/S"])
        expected = [
            "C:\\Src\\.hidden", "C:\\Src\\HID.TXT", "C:\\Src\\KESTRAN.DAX", "C:\\Src\\SYS.BIN",
            "C:\\Src\\.cfg\\C.TXT", "C:\\Src\\HDIR\\IN.TXT", "C:\\Src\\SDIR\\IN2.TXT",
        ]
        self.assertEqual(r.code, 0, r.stderr)
        self.assertEqual(listing(r.stdout), expected)
        self.assert_archived(e, expected)
        attributes = {f.name: f.attributes for d in read_set([e], fixed=True).disks[0].dirs for f in d.files}
        self.assertEqual(attributes["HID.TXT"] & 0x06, 0x02)
        self.assertEqual(attributes["SYS.BIN"] & 0x06, 0x04)
        self.assertEqual(attributes[".hidden"] & 0x02, 0x02)

    def test_naming_a_dot_directory_means_its_files(self):
        m, c, e = self.machine()
        build(c, ["Src/.cfg/C.TXT", "Src/.cfg/D.TXT", "Src/OUT.TXT"])
        r = self.backup(m, "C:\\SRC\\.CFG")
        self.assertEqual(r.code, 0, r.stderr)
        self.assertEqual(listing(r.stdout), ["C:\\Src\\.cfg\\C.TXT", "C:\\Src\\.cfg\\D.TXT"])

    def test_source_diskette_is_asked_for(self):
        m, c, e = self.machine()
        m.bay("B")
        disk = m.formatted_diskette("src")
        build(disk, ["ONE.TXT", "SUB/TWO.TXT"])
        m.insert("B", disk)
        r = self.backup(m, "B:\\", ["/S"])
        self.assertEqual(r.code, 0, r.stderr)
        self.assertIn(b"Insert a veldar source diskette in B:", r.stderr)
        lines = [line for line in r.stdout.decode("latin-1").split("\r\n") if line.startswith("B:\\")]
        self.assertEqual(lines, ["B:\\ONE.TXT", "B:\\SUB\\TWO.TXT"])

    def test_no_memory_for_the_directory_list(self):
        # Find, in a traced run, the allocations the walk makes after entering
        # the source directory and after entering DIR1, then fail each.
        m, c, e = self.machine()
        build(c, TREE)
        m.enable_trace()
        r = self.backup(m, "C:\\SRC", ["/S"])
        self.assertEqual(r.code, 0, r.stderr)
        allocations = 0
        first_in_source = first_in_dir1 = None
        entered = None  # directory entered since the last allocation
        for line in m.trace_path.read_text(errors="replace").splitlines():
            call = re.match(r"\d+ (\w+) (.*) \d+$", line)
            if not call:
                continue
            if call.group(1) == "change_dir":
                entered = call.group(2).upper()
            elif call.group(1) == "alloc_segment":
                allocations += 1
                if entered == "C:\\SRC" and first_in_source is None:
                    first_in_source = allocations
                if entered == "C:\\SRC\\DIR1" and first_in_dir1 is None:
                    first_in_dir1 = allocations
                entered = None
        self.assertIsNotNone(first_in_source, "no allocation after entering the source directory")
        self.assertIsNotNone(first_in_dir1, "no allocation after entering DIR1")
        cases = [
            # title, allocation to fail, listing before the failure
            ("start of the list", first_in_source, []),
            ("subdirectory of the source", first_in_source + 1, []),
            ("subdirectory found during the walk", first_in_dir1, ["C:\\Src\\a.txt", "C:\\Src\\B.TXT"]),
        ]
        for title, n, before in cases:
            with self.subTest(title):
                m, c, e = self.machine()
                build(c, TREE)
                m.add_fault(f"fail = alloc_segment * {n} 8")
                r = self.backup(m, "C:\\SRC", ["/S"])
                self.assertEqual(r.code, 4, r.stderr)
                self.assertIn(MSG_NO_MEMORY, r.stderr)
                self.assertEqual(listing(r.stdout), before)

    def test_source_directory_restored(self):
        cases = [
            # title, source, switches, fault, exit code, the walk changed directories
            ("normal run", "C:\\SRC", ["/S"], None, 0, True),
            ("nothing to back up", "C:\\SRC\\*.XYZ", ["/S"], None, 1, True),
            ("unreachable subdirectory", "C:\\SRC", ["/S"], "fail = change_dir *\\SRC\\DIR2 * 5", 2, True),
            ("run ended in the walk", "C:\\SRC", ["/S"], "fail = alloc_segment * 7- 8", 4, True),
            ("source argument refused", "C:\\SRC\\CON", ["/S"], None, 4, False),
        ]
        for title, source, switches, fault, code, walked in cases:
            with self.subTest(title):
                m, c, e = self.machine("Src\\DIR1")
                build(c, TREE)
                m.enable_trace()
                if fault:
                    m.add_fault(fault)
                r = self.backup(m, source, switches)
                self.assertEqual(r.code, code, r.stderr)
                changes = change_dirs(m.trace_path)
                if walked:
                    self.assertGreater(len(changes), 1)
                    self.assertEqual(changes[-1], ("C:\\Src\\DIR1", 0), changes)
                else:
                    self.assertEqual(changes, [])


if __name__ == "__main__":
    unittest.main()
