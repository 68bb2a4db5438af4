"""What a user relies on, end to end: a real tree backed up with /S onto a
fixed disk and across blank diskettes that are formatted on the way, read back
by the independent reader file by file and byte for byte; incremental runs
with /M; and a second run appended to a fixed-disk set with /A.

The tree has three levels of subdirectories, empty directories, a directory
that holds only subdirectories, hidden, system and read-only files, a file of
no bytes, user extended attributes on files and on directories, and a file
larger than a 1440 KB diskette.
"""

import calendar
import os
import random
import stat
import struct
import time
import unittest

import harness
from archive_reader import read_set
from disk_fixtures import (CRLF, ENTER, diskette_script, label_of, m1682, m1683, m1685, read_only)
from harness import get_dos_attrib, set_dos_attrib, set_xattr

# Every run sees the same clock, so the packed write dates and times of the
# records can be predicted from the host's modification times.
CLOCK = {"TZ": "UTC0"}
RUN_TIMEOUT = 60

ARCHIVE = 0x20
READ_ONLY = 0x01
HIDDEN = 0x02
SYSTEM = 0x04

# Free bytes of an empty formatted 1440 KB diskette: 2847 sectors of 512.
DISKETTE_1440_FREE = 2847 * 512

# Where the host keeps access-control lists; the platform adds them to a
# file's list under their full names.
ACL_NAMES = ("system.posix_acl_access", "system.posix_acl_default")


def random_bytes(size, seed):
    return random.Random(seed).randbytes(size)


def ea_list(pairs):
    """The platform's list of (name, value) pairs: a u32 total length, then one
    entry per attribute sorted by name; None for a list with no entries, which
    is never stored."""
    if not pairs:
        return None
    body = b""
    for name, value in sorted(pairs):
        body += struct.pack("<BBH", 0, len(name), len(value)) + name + b"\0" + value
    return struct.pack("<I", 4 + len(body)) + body


def packed(mtime):
    """(write_time, write_date) of a modification time, in the runs' clock."""
    t = time.gmtime(mtime)
    return (t.tm_hour << 11 | t.tm_min << 5 | t.tm_sec // 2,
            (t.tm_year - 1980) << 9 | t.tm_mon << 5 | t.tm_mday)


class Entry:
    """One entry the walk delivers: a file, or a directory that holds no file."""

    def __init__(self, directory, name=None, data=None, attributes=ARCHIVE, mtime=None, xattrs=()):
        self.directory = directory  # path from the drive's root, "\" separated
        self.name = name  # file name; None for a directory entry
        self.data = data  # the file's bytes
        self.attributes = attributes  # bits the search reports before the run
        self.mtime = mtime  # host modification time
        self.xattrs = dict(xattrs)  # user attributes, name without "user."

    @property
    def key(self):
        return f"{self.directory}\\{self.name}"


class Tree:
    """A source tree written under a drive's host root, with the entries in the
    order the walk delivers them and the lists of its directories."""

    def __init__(self, root, start=(2021, 3, 4, 5, 6, 8)):
        self.root = root  # host root of the source drive
        self.entries = []  # Entry per delivered entry, in walk order
        self.dirs = []  # directory paths in walk order
        self.dir_xattrs = {}  # directory path -> {name: value}
        self._clock = calendar.timegm(start)  # modification time of the last file made

    def host(self, path):
        return self.root.joinpath(*path.split("\\"))

    def directory(self, path, xattrs=(), holds_files=True):
        self.host(path).mkdir(parents=True, exist_ok=True)
        self.dirs.append(path)
        for name, value in dict(xattrs).items():
            set_xattr(self.host(path), name, value)
        self.dir_xattrs[path] = dict(xattrs)
        if not holds_files:
            self.entries.append(Entry(path))

    def file(self, directory, name, data, bits=ARCHIVE, xattrs=()):
        path = self.host(directory) / name
        path.write_bytes(data)
        for key, value in dict(xattrs).items():
            set_xattr(path, key, value)
        if bits & (HIDDEN | SYSTEM):
            set_dos_attrib(path, bits & ~READ_ONLY)
        self._clock += 3672  # an hour, a minute and twelve seconds on
        os.utime(path, (self._clock, self._clock))
        if bits & READ_ONLY:
            os.chmod(path, 0o444)
        self.entries.append(Entry(directory, name, data, bits, self._clock, xattrs))

    def files(self):
        return [e for e in self.entries if e.name is not None]

    def expected_list(self, path, xattrs):
        """The list the platform stores for a host path: its user attributes
        and whatever access-control lists the host gave it."""
        pairs = [(os.fsencode(n), v) for n, v in xattrs.items()]
        pairs += [(n.encode(), os.getxattr(path, n)) for n in os.listxattr(path) if n in ACL_NAMES]
        return ea_list(pairs)


def user_tree(root):
    """The tree under <root>\\SRC, written in the order the walk visits it:
    in each directory its files by name, then its subdirectories by name,
    each with all of its own."""
    t = Tree(root)
    t.directory("SRC")
    t.file("SRC", "EMPTY.DAT", b"")
    t.file("SRC", "HIDDEN.TXT", b"kept out of sight\r\n", ARCHIVE | HIDDEN)
    t.file("SRC", "README.TXT", b"What this folder holds.\r\n" * 40)
    t.file("SRC", "READONLY.TXT", b"do not change\r\n", ARCHIVE | READ_ONLY)
    t.file("SRC", "SYSTEM.SYS", random_bytes(4000, 1), ARCHIVE | SYSTEM | HIDDEN)
    t.directory("SRC\\DOCS", {"comment": b"letters and manuals"})
    t.file("SRC\\DOCS", "LETTER.TXT", b"Dear reader,\r\n" * 100,
           xattrs={"author": b"Ann", "mime.type": b"text/plain"})
    # Larger than a whole diskette: it is split, and the next diskette opens
    # with this directory and its list again.
    t.file("SRC\\DOCS", "MANUAL.PDF", random_bytes(1600 * 1024, 2), xattrs={"pages": b"412"})
    t.directory("SRC\\DOCS\\OLD")
    t.file("SRC\\DOCS\\OLD", "NOTE.TXT", b"an old note", ARCHIVE | READ_ONLY | HIDDEN)
    t.directory("SRC\\DOCS\\OLD\\ARCHIVE", {"origin": bytes(range(256))})
    t.file("SRC\\DOCS\\OLD\\ARCHIVE", "1999.TXT", random_bytes(70000, 3), xattrs={"origin": b"scan\0ner"})
    t.directory("SRC\\EMPTY1", {"purpose": b"placeholder"}, holds_files=False)
    t.directory("SRC\\PHOTOS", holds_files=False)
    t.directory("SRC\\PHOTOS\\2023")
    t.file("SRC\\PHOTOS\\2023", "PIC.RAW", random_bytes(300 * 1024, 4), xattrs={"camera": b"x" * 300})
    t.directory("SRC\\PHOTOS\\EMPTY2", holds_files=False)
    return t


def later_tree(root):
    """A second, smaller tree under <root>\\MORE for an appended run."""
    t = Tree(root, start=(2022, 11, 30, 23, 58, 0))
    t.directory("MORE")
    t.file("MORE", "ADD.TXT", b"added later\r\n")
    t.directory("MORE\\SUB", {"tag": b"second run"})
    t.file("MORE\\SUB", "NEW.BIN", random_bytes(90000, 5), ARCHIVE | HIDDEN, {"kind": b"binary"})
    return t


def listing(drive, entries):
    """The progress listing of entries: CR LF and the full path of each."""
    return b"".join(CRLF + (f"{drive}:\\" + (e.key if e.name else e.directory)).encode() for e in entries)


class EndToEnd(unittest.TestCase):
    def setUp(self):
        self.m, self.c = harness.machine_with_xattrs(self)

    def run_veldar(self, args, **kw):
        return self.m.run(args, env=CLOCK, timeout=RUN_TIMEOUT, **kw)

    def assert_set_holds(self, s, trees, split=()):
        """The set holds every entry of the trees, in walk order, whole and byte
        exact, with attributes, dates, times and lists; the files named in split
        span consecutive disks, every other file lies in one part."""
        entries = [e for t in trees for e in t.entries]
        files = [e for e in entries if e.name is not None]
        self.assertEqual(s.files, {e.key: e.data for e in files})
        self.assertEqual(s.incomplete, [])
        self.assertTrue(s.ended)

        # The walk order: each file at its first part, each directory at its
        # first record. A directory is recorded again only to open a later
        # disk for its file that continues there.
        order, seen = [], set()
        for disk in s.disks:
            for d in disk.dirs:
                if d.path in seen:
                    self.assertIs(d, disk.dirs[0], d.path)
                else:
                    seen.add(d.path)
                    order.append(("dir", d.path))
                for f in d.files:
                    if f.part_number == 1:
                        order.append(("file", f"{d.path}\\{f.name}"))
        expected = []
        for t in trees:
            for path in t.dirs:
                expected.append(("dir", path))
                expected += [("file", e.key) for e in t.files() if e.directory == path]
        self.assertEqual(order, expected)

        # A directory without files still has its record, counting none.
        for e in entries:
            if e.name is None:
                records = [d for disk in s.disks for d in disk.dirs if d.path == e.directory]
                self.assertEqual([d.file_count for d in records], [0], e.directory)

        # Every record of a directory carries its list, repeated ones too.
        lists = {}
        for t in trees:
            for path in t.dirs:
                lists[path] = t.expected_list(t.host(path), t.dir_xattrs[path])
        for disk in s.disks:
            for d in disk.dirs:
                self.assertEqual(d.ea, lists[d.path], d.path)
        self.assertEqual(s.dir_eas, {p: v for p, v in lists.items() if v is not None})

        owner = {e.key: t for t in trees for e in t.files()}
        for e in files:
            parts = s.parts[e.key]
            disks = [i for i, disk in enumerate(s.disks) for d in disk.dirs for f in d.files
                     if any(f is p for p in parts)]
            n = len(parts)
            if e.key in split:
                self.assertGreater(n, 1, e.key)
            else:
                self.assertEqual(n, 1, e.key)
            self.assertEqual([(p.part_number, p.part_flag) for p in parts],
                             [(i, 2) for i in range(1, n)] + [(n, 3)], e.key)
            self.assertEqual(disks, list(range(disks[0], disks[0] + n)), e.key)
            self.assertEqual(sum(p.part_length for p in parts), len(e.data))
            write_time, write_date = packed(e.mtime)
            for p in parts:
                self.assertEqual((p.file_size, p.attributes, p.write_time, p.write_date),
                                 (len(e.data), e.attributes, write_time, write_date), e.key)
            want = owner[e.key].expected_list(owner[e.key].host(e.directory) / e.name, e.xattrs)
            self.assertEqual(s.file_eas.get(e.key), want, e.key)
            # The list goes with the file's first part only.
            self.assertEqual([p.ea is not None for p in parts], [want is not None] + [False] * (n - 1))

    def assert_finished(self, place, n):
        """The two files of a finished disk: read-only, archive bit kept."""
        for word in ("CONTROL", "VELDAR"):
            path = place / f"{word}.{n:03d}"
            self.assertTrue(read_only(path), path)
            bits = get_dos_attrib(path)
            self.assertTrue(bits is None or bits & (ARCHIVE | HIDDEN | SYSTEM) == ARCHIVE, (path, bits))

    def assert_backed_up(self, trees):
        """Every copied source file is as it was, but has lost its archive bit."""
        for t in trees:
            for e in t.files():
                path = t.host(e.directory) / e.name
                self.assertEqual(path.read_bytes(), e.data, e.key)
                self.assertEqual(get_dos_attrib(path), e.attributes & ~ARCHIVE, e.key)
                self.assertEqual(not os.stat(path).st_mode & stat.S_IWUSR, bool(e.attributes & READ_ONLY), e.key)

    def backup_to_fixed(self, tree, letter="D"):
        """Backs the tree up with /S onto a fixed drive whose \\VELDAR holds a
        set of an earlier day; returns the drive's root."""
        d = self.m.fixed(letter)
        (d / "VELDAR").mkdir()
        (d / "VELDAR" / "CONTROL.001").write_bytes(b"an old set")
        (d / "VELDAR" / "NOTES.TXT").write_bytes(b"left by hand")
        r = self.run_veldar(["C:\\SRC", f"{letter}:", "/S"], stdin=ENTER)
        self.assertEqual(r.code, 0, r)
        self.assertEqual(r.stderr, m1682(letter.encode()))
        self.assertEqual(r.stdout, m1683(letter.encode()) + listing("C", tree.entries) + CRLF)
        return d

    def test_tree_onto_a_fixed_disk(self):
        tree = user_tree(self.c)
        d = self.backup_to_fixed(tree)
        self.assertEqual(sorted(p.name for p in (d / "VELDAR").iterdir()), ["CONTROL.001", "VELDAR.001"])
        self.assert_set_holds(read_set([d], fixed=True), [tree])
        self.assert_finished(d / "VELDAR", 1)
        self.assert_backed_up([tree])

    def test_tree_across_blank_diskettes(self):
        tree = user_tree(self.c)
        self.m.bay("A")
        disks = [self.m.blank_diskette(f"d{n}") for n in (1, 2)]
        self.m.insert("A", disks[0])
        r = self.run_veldar(["C:\\SRC", "A:", "/S"], operator=diskette_script("A", disks))
        self.assertEqual(r.code, 0, r)
        self.assertEqual(r.unmatched, [])
        s = read_set(disks)
        self.assert_set_holds(s, [tree], split={"SRC\\DOCS\\MANUAL.PDF"})
        # The split file opens the second diskette, after its directory.
        opening = s.disks[1].dirs[0]
        self.assertEqual((opening.path, opening.files[0].name, opening.files[0].part_number),
                         ("SRC\\DOCS", "MANUAL.PDF", 2))
        # The first diskette is filled to its last cluster before the split.
        self.assertGreater(s.disks[0].control_size + s.disks[0].data_size, DISKETTE_1440_FREE - 2 * 512)
        for n, disk in enumerate(disks, start=1):
            self.assert_finished(disk, n)
            self.assertEqual(label_of(disk), f"VELDAR{n:03d}")
            self.assertEqual(harness.read_volume(disk)["size"], "1440")
        self.assert_backed_up([tree])
        # Every entry is listed in walk order; the split file once more when
        # the second diskette takes it up.
        listed = [line for line in r.stdout.split(CRLF) if line.startswith(b"C:\\")]
        wanted = []
        for e in tree.entries:
            wanted += [listing("C", [e])[2:]] * (2 if e.name == "MANUAL.PDF" else 1)
        self.assertEqual(listed, wanted)

    def test_modified_only_runs(self):
        tree = user_tree(self.c)
        self.backup_to_fixed(tree)
        with self.subTest("nothing changed since the full run"):
            # Nothing to back up: the run says so and begins no set.
            e = self.m.fixed("E")
            r = self.run_veldar(["C:\\SRC", "E:", "/S", "/M"], stdin=ENTER)
            self.assertEqual((r.code, r.stdout, r.stderr), (1, m1685(), b""))
            self.assertEqual(os.listdir(e), [])

        with self.subTest("one file rewritten, one added"):
            # A host program rewrites one file and adds another; the archive
            # bit of the rewritten file comes back because its size and time
            # no longer match those of its last backup.
            letter = tree.host("SRC\\DOCS") / "LETTER.TXT"
            edited = letter.read_bytes() + b"P.S. one more line\r\n"
            letter.write_bytes(edited)
            stamp = calendar.timegm((2023, 5, 6, 7, 8, 10))
            os.utime(letter, (stamp, stamp))
            added = tree.host("SRC\\PHOTOS\\2023") / "NEW.RAW"
            new = random_bytes(5000, 6)
            added.write_bytes(new)
            os.utime(added, (stamp + 60, stamp + 60))
            changed = [Entry("SRC\\DOCS", "LETTER.TXT", edited, ARCHIVE, stamp),
                       Entry("SRC\\PHOTOS\\2023", "NEW.RAW", new, ARCHIVE, stamp + 60)]

            f = self.m.fixed("F")
            r = self.run_veldar(["C:\\SRC", "F:", "/S", "/M"], stdin=ENTER)
            self.assertEqual(r.code, 0, r)
            self.assertEqual(r.stdout, m1683(b"F") + listing("C", changed) + CRLF)
            s = read_set([f], fixed=True)
            self.assertEqual(s.files, {e.key: e.data for e in changed})
            self.assertEqual([(d.path, [x.name for x in d.files]) for d in s.disks[0].dirs],
                             [("SRC\\DOCS", ["LETTER.TXT"]), ("SRC\\PHOTOS\\2023", ["NEW.RAW"])])
            docs = tree.host("SRC\\DOCS")
            self.assertEqual(s.dir_eas, {"SRC\\DOCS": tree.expected_list(docs, tree.dir_xattrs["SRC\\DOCS"])})
            self.assertEqual(s.file_eas, {"SRC\\DOCS\\LETTER.TXT": tree.expected_list(
                letter, {"author": b"Ann", "mime.type": b"text/plain"})})
            for e in changed:
                (record,) = s.parts[e.key]
                self.assertEqual((record.attributes, record.write_time, record.write_date),
                                 (ARCHIVE,) + packed(e.mtime), e.key)
                self.assertEqual(get_dos_attrib(tree.host(e.directory) / e.name), 0, e.key)
            # The files left alone stay without their archive bit.
            self.assertEqual(get_dos_attrib(tree.host("SRC") / "README.TXT"), 0)

    def test_second_run_appended_to_a_fixed_disk(self):
        tree = user_tree(self.c)
        d = self.backup_to_fixed(tree)
        first_data = (d / "VELDAR" / "VELDAR.001").read_bytes()
        more = later_tree(self.c)
        r = self.run_veldar(["C:\\MORE", "D:", "/S", "/A"], stdin=ENTER)
        self.assertEqual(r.code, 0, r)
        self.assertEqual(r.stderr, b"")
        self.assertEqual(r.stdout, m1683(b"D") + listing("C", more.entries) + CRLF)
        self.assertTrue((d / "VELDAR" / "VELDAR.001").read_bytes().startswith(first_data))
        self.assertEqual(sorted(p.name for p in (d / "VELDAR").iterdir()), ["CONTROL.001", "VELDAR.001"])
        self.assert_set_holds(read_set([d], fixed=True), [tree, more])
        self.assert_finished(d / "VELDAR", 1)
        self.assert_backed_up([tree, more])


if __name__ == "__main__":
    unittest.main()
