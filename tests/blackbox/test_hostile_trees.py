"""Source trees as a hostile user builds them: names the emulated system
would read as paths, control bytes, the longest names, names that differ
only in case, links, special files, unreadable entries, and files and
directories that change while the run goes on.

Every row ends with a clear message, the right exit code and nothing lost:
each regular file that could be read is in the set with its own bytes and
has lost its archive bit; each one that was left out is reported and keeps
it, so the next /M run takes it.
"""

import os
import socket
import stat
import unittest

import harness
from archive_reader import read_set
from disk_fixtures import DISKETTE_360_FREE, diskette_script, pattern_bytes
from expected_texts import M3, M1688
from harness import Machine, Step

MSG_PATH_NOT_FOUND = M3
MSG_NOT_NOW = M1688
NOT_BACKED_UP = b" is not backed up: its name would read as another path on this system.\r\n"
ROOT = os.geteuid() == 0


def archive_bit(path):
    """Whether the host file still reads as changed since its last backup."""
    bits = harness.get_dos_attrib(path)
    return bits is None or bool(bits & 0x20)


def fifo(path):
    os.mkfifo(path)


def unix_socket(path):
    s = socket.socket(socket.AF_UNIX)
    s.bind(str(path))
    s.close()


def null_device(path):
    os.mknod(path, stat.S_IFCHR | 0o600, os.makedev(1, 3))


def symlink(target):
    return lambda path: os.symlink(target, path)


def unreadable(mode):
    def make(path):
        path.mkdir()
        (path / "IN.TXT").write_bytes(b"inside")
        os.chmod(path, mode)
    return make


def file_mode(mode):
    def make(path):
        path.write_bytes(b"secret")
        os.chmod(path, mode)
    return make


LONG_NAME = "N" * 251 + ".TXT"

# title, source, {host path under C: bytes, or a function that makes it},
# expected set {key: bytes}, exit code, words on stderr (with their count),
# words on stdout, host paths (under C:) that must keep their archive bit
ROWS = [
    ("backslash that climbs to the parent", "C:\\SRC",
     {"PARENT.TXT": b"parent's", "SRC/..\\PARENT.TXT": b"hostile", "SRC/OK.TXT": b"ok"},
     {"SRC\\OK.TXT": b"ok"}, 2, {b"C:\\SRC\\..\\PARENT.TXT" + NOT_BACKED_UP: 1}, [],
     ["PARENT.TXT", "SRC/..\\PARENT.TXT"]),
    ("name read as the same drive", "C:\\SRC",
     {"SRC/x.txt": b"plain x", "SRC/c:x.txt": b"colon x"},
     {"SRC\\x.txt": b"plain x"}, 2, {b"C:\\SRC\\c:x.txt" + NOT_BACKED_UP: 1}, [], ["SRC/c:x.txt"]),
    ("name read as another drive", "C:\\SRC",
     {"SRC/e:T.TXT": b"e colon", "SRC/T.TXT": b"t"},
     {"SRC\\T.TXT": b"t"}, 2, {b"C:\\SRC\\e:T.TXT" + NOT_BACKED_UP: 1}, [], ["SRC/e:T.TXT"]),
    ("directory whose name holds a backslash", "C:\\SRC",
     {"SRC/A\\B/F.TXT": b"deep", "SRC/A/F.TXT": b"other f"},
     {"SRC\\A\\F.TXT": b"other f"}, 2, {b"C:\\SRC\\A\\B" + NOT_BACKED_UP: 1}, [], ["SRC/A\\B/F.TXT"]),
    ("control bytes in names", "C:\\SRC",
     {"SRC/\x1b[2Jclear.txt": b"esc", "SRC/cr\rhere.txt": b"cr", "SRC/lf\nthere.txt": b"lf",
      "SRC/del\x7f.txt": b"del"},
     {"SRC\\\x1b[2Jclear.txt": b"esc", "SRC\\cr\rhere.txt": b"cr", "SRC\\lf\nthere.txt": b"lf",
      "SRC\\del\x7f.txt": b"del"}, 0, {},
     [b"\r\nC:\\SRC\\\\x1B[2Jclear.txt", b"\r\nC:\\SRC\\cr\\x0Dhere.txt", b"\r\nC:\\SRC\\lf\\x0Athere.txt",
      b"\r\nC:\\SRC\\del\\x7F.txt"], []),
    ("a name that reads as a path and that the pattern passes over", "C:\\SRC\\*.TXT",
     {"SRC/a\\b.doc": b"doc", "SRC/SUB/T.TXT": b"t"}, {"SRC\\SUB\\T.TXT": b"t"}, 0, {NOT_BACKED_UP: 0}, [], []),
    ("a name of 255 bytes", "C:\\",
     {LONG_NAME: b"long"}, {LONG_NAME: b"long"}, 0, {}, [], []),
    ("names that differ only in case", "C:\\SRC",
     {"SRC/readme.txt": b"lower", "SRC/README.TXT": b"UPPER", "SRC/ReadMe.Txt": b"Mixed"},
     {"SRC\\readme.txt": b"lower", "SRC\\README.TXT": b"UPPER", "SRC\\ReadMe.Txt": b"Mixed"}, 0, {}, [], []),
    ("symbolic-link loops", "C:\\SRC",
     {"SRC/F.TXT": b"f", "SRC/LOOP": symlink(".."), "SRC/SELF": symlink("SELF"), "SRC/SUB/UP": symlink("../..")},
     {"SRC\\F.TXT": b"f"}, 0, {}, [], []),
    ("FIFOs, sockets and devices", "C:\\SRC",
     {"SRC/F.TXT": b"f", "SRC/PIPE": fifo, "SRC/SOCK": unix_socket, "SRC/NULL": null_device},
     {"SRC\\F.TXT": b"f"}, 0, {}, [], []),
    ("a directory without search permission", "C:\\SRC",
     {"SRC/F.TXT": b"f", "SRC/LOCKED": unreadable(0o600), "SRC/LATER/G.TXT": b"g"},
     {"SRC\\F.TXT": b"f", "SRC\\LATER\\G.TXT": b"g"}, 2, {MSG_PATH_NOT_FOUND: 1}, [b"\r\n\\SRC\\LOCKED\r\n"],
     ["SRC/LOCKED/IN.TXT"]),
    ("a directory without read permission", "C:\\SRC",
     {"SRC/F.TXT": b"f", "SRC/LOCKED": unreadable(0o300)},
     {"SRC\\F.TXT": b"f"}, 2, {MSG_PATH_NOT_FOUND: 1}, [b"\r\n\\SRC\\LOCKED\r\n"], ["SRC/LOCKED/IN.TXT"]),
    ("an unreadable source directory", "C:\\SRC",
     {"SRC": unreadable(0o000)}, None, 4, {MSG_PATH_NOT_FOUND: 2}, [b"\r\nC:\\SRC\r\n"], ["SRC/IN.TXT"]),
]
if ROOT:
    # Root reads what the permission bits forbid others, so the backup has it.
    ROWS.append(("an unreadable file", "C:\\SRC", {"SRC/F.TXT": file_mode(0o000)},
                 {"SRC\\F.TXT": b"secret"}, 0, {}, [], []))


def make(root, entries):
    for rel, content in sorted(entries.items(), key=lambda item: callable(item[1])):
        path = root / rel
        path.parent.mkdir(parents=True, exist_ok=True)
        if content is None:
            path.mkdir(exist_ok=True)
        elif callable(content):
            content(path)
        else:
            path.write_bytes(content)


def open_up(root):
    """Gives every directory under root its permissions back, so what it
    holds can be looked at."""
    for dirpath, dirnames, _ in os.walk(root):
        for name in dirnames:
            path = os.path.join(dirpath, name)
            if not os.path.islink(path):
                os.chmod(path, 0o755)
    # os.walk could not enter the directories it found closed.
    for dirpath, dirnames, _ in os.walk(root):
        for name in dirnames:
            path = os.path.join(dirpath, name)
            if not os.path.islink(path):
                os.chmod(path, 0o755)


class HostileTrees(unittest.TestCase):
    def test_rows(self):
        for title, source, entries, expected, code, err_words, out_words, keep_bit in ROWS:
            with self.subTest(title):
                m = Machine()
                self.addCleanup(m.cleanup)
                c = m.fixed("C")
                e = m.fixed("E")
                if "devices" in title and not ROOT:
                    continue
                make(c, entries)
                r = m.run([source, "E:", "/S"], timeout=30)
                self.assertEqual(r.code, code, (r.stdout, r.stderr))
                for words, count in err_words.items():
                    self.assertEqual(r.stderr.count(words), count, r.stderr)
                for words in out_words:
                    self.assertIn(words, r.stdout)
                # Nothing raw from a name reaches the console.
                for raw in (b"\x1b", b"\x7f", b"cr\rhere", b"lf\nthere"):
                    self.assertNotIn(raw, r.stdout + r.stderr)
                if expected is None:
                    self.assertFalse((e / "VELDAR").exists())
                else:
                    s = read_set([e], fixed=True)
                    got = {k.encode("utf-8", "surrogateescape").decode("latin-1"): v for k, v in s.files.items()}
                    want = {k.encode("utf-8", "surrogateescape").decode("latin-1"): v for k, v in expected.items()}
                    self.assertEqual(got, want)
                    for key in expected:
                        self.assertFalse(archive_bit(c / key.replace("\\", "/")), key)
                open_up(c)
                for rel in keep_bit:
                    self.assertTrue(archive_bit(c / rel), rel)

    def test_entries_a_set_cannot_hold_are_named_once(self):
        # Links to directories, dangling links, FIFOs, sockets and devices
        # are never listed; each is named once where a search passes it,
        # with one count at the end. The listing, the set and the exit code
        # are as they would be without them. Another drive's folder and a
        # link to a regular file pass without a word.
        skipped = {
            "SRC/TOOLS": (symlink("REAL"), "a symbolic link to a directory"),
            "SRC/REAL/UP": (symlink("../.."), "a symbolic link to a directory"),
            "SRC/GONE.TXT": (symlink("NOWHERE"), "a symbolic link that leads nowhere"),
            "SRC/PIPE.TXT": (fifo, "a FIFO"),
            "SRC/REAL/SOCK": (unix_socket, "a socket"),
            "SRC/TOPIPE": (symlink("PIPE.TXT"), "a symbolic link to a FIFO, socket or device"),
        }
        if ROOT:
            skipped["SRC/NULL"] = (null_device, "a device")
        cases = [
            # title, source, entries named
            ("every file", "C:\\SRC", sorted(skipped)),
            # The pattern passes over the non-.TXT names; links to directories are still walked past.
            ("a pattern", "C:\\SRC\\*.TXT",
             sorted(k for k in skipped if k.endswith(".TXT") or "directory" in skipped[k][1])),
        ]
        for title, source, named in cases:
            with self.subTest(title):
                m = Machine()
                self.addCleanup(m.cleanup)
                c = m.fixed("C")
                e = m.fixed("E")
                make(c, {"SRC/F.TXT": b"f", "SRC/REAL/G.TXT": b"g", "SRC/LINKED.TXT": symlink("F.TXT"),
                         "SRC/OTHER/": None} | {k: v[0] for k, v in skipped.items()})
                # Drive F lives inside the tree: its folder is no part of C's backup.
                m.set("drive F", "type", "fixed")
                m.set("drive F", "path", c / "SRC" / "OTHER")
                r = m.run([source, "E:", "/S"], timeout=30)
                self.assertEqual(r.code, 0, r.stderr)
                for rel in named:
                    line = (b"\r\nC:\\" + rel.replace("/", "\\").encode() + b" is not backed up: a set cannot hold "
                            + skipped[rel][1].encode() + b".\r\n")
                    self.assertEqual(r.stderr.count(line), 1, (rel, r.stderr))
                self.assertEqual(r.stderr.count(b" is not backed up"), len(named), r.stderr)
                self.assertTrue(r.stderr.endswith(
                    f"\r\n{len(named)} entries were not backed up: a set cannot hold symbolic links to directories, "
                    "dangling links, FIFOs, sockets or devices.\r\n".encode()), r.stderr)
                self.assertNotIn(b"OTHER", r.stderr)
                self.assertEqual(sorted(read_set([e], fixed=True).files),
                                 ["SRC\\F.TXT", "SRC\\LINKED.TXT", "SRC\\REAL\\G.TXT"])

    def test_withheld_name_is_reported_once_and_the_log_shows_names_escaped(self):
        # A /S walk lists every directory twice (for subdirectories, then
        # for files); the report comes once. The log shows a name as the
        # listing does, while the record keeps it as it is.
        m = Machine()
        self.addCleanup(m.cleanup)
        c = m.fixed("C")
        e = m.fixed("E")
        make(c, {"SRC/a\\b.txt": b"x", "SRC/SUB/c:d": b"y", "SRC/bell\x07.txt": b"z"})
        r = m.run(["C:\\SRC", "E:", "/S", "/L:C:\\RUN.LOG"], timeout=30)
        self.assertEqual(r.code, 2, r.stderr)
        self.assertEqual(r.stderr.count(b"C:\\SRC\\a\\b.txt" + NOT_BACKED_UP), 1)
        self.assertEqual(r.stderr.count(b"C:\\SRC\\SUB\\c:d" + NOT_BACKED_UP), 1)
        log = (c / "RUN.LOG").read_bytes()
        self.assertIn(b"  C:\\SRC\\bell\\x07.txt", log)
        self.assertNotIn(b"\x07", log)
        self.assertEqual(set(read_set([e], fixed=True).files), {"SRC\\bell\x07.txt"})

    def test_log_named_in_another_case_is_not_backed_up(self):
        # The log is known by the file it is: typed as RUN.LOG, found as
        # run.log, it is appended to and never taken for a source file.
        m = Machine()
        self.addCleanup(m.cleanup)
        c = m.fixed("C")
        e = m.fixed("E")
        make(c, {"SRC/run.log": b"earlier runs", "SRC/F.TXT": b"f"})
        r = m.run(["C:\\SRC", "E:", "/L:C:\\SRC\\RUN.LOG"], timeout=30)
        self.assertEqual(r.code, 0, r.stderr)
        self.assertNotIn(MSG_NOT_NOW, r.stderr)
        self.assertEqual(read_set([e], fixed=True).files, {"SRC\\F.TXT": b"f"})
        self.assertEqual(sorted(p.name for p in (c / "SRC").iterdir()), ["F.TXT", "run.log"])
        self.assertTrue((c / "SRC" / "run.log").read_bytes().startswith(b"earlier runs\r\n"))
        self.assertIn(b"  C:\\SRC\\F.TXT", (c / "SRC" / "run.log").read_bytes())


def grow(path):
    with open(path, "ab") as f:
        f.write(b"more bytes at the end")


def shrink(path):
    os.truncate(path, 1000)


def rewrite(path):
    size = path.stat().st_size
    with open(path, "r+b") as f:
        f.write(bytes(size))
    st = path.stat()
    # The same size, and a modification time that differs only below the second.
    os.utime(path, ns=(st.st_atime_ns, st.st_mtime_ns + 1))


def replace(path):
    # Saved as editors save: a new file renamed over the old one.
    new = path.with_name("BIG.NEW")
    new.write_bytes(path.read_bytes()[::-1])
    os.replace(new, path)


class ChangesDuringTheRun(unittest.TestCase):
    """A file that spans two diskettes changes while the second one is asked
    for; a directory still to be visited disappears meanwhile."""

    BIG = pattern_bytes(DISKETTE_360_FREE + 30000, 5)

    def run_with_change(self, change):
        m = Machine()
        self.addCleanup(m.cleanup)
        c = m.fixed("C")
        m.bay("A")
        make(c, {"SRC/BIG.BIN": self.BIG, "SRC/LATER/L.TXT": b"later", "SRC/A.TXT": b"a"})
        disks = [m.formatted_diskette(f"d{n}", size=360) for n in (1, 2)]
        m.insert("A", disks[0])
        steps = diskette_script("A", disks)
        steps[1] = Step(steps[1].wait_for, insert=steps[1].insert, call=lambda: change(c / "SRC"))
        r = m.run(["C:\\SRC", "A:", "/S"], operator=steps, timeout=60)
        self.assertEqual(r.unmatched, [], r.stderr)
        return r, c, read_set(disks)

    def test_file_that_changes_while_it_is_copied(self):
        # The set holds the file at the size it was listed with, readable;
        # the file keeps its archive bit and is reported, so /M takes it again.
        for title, change in (("grows", grow), ("shrinks", shrink), ("is rewritten in place", rewrite),
                              ("is replaced by another file", replace)):
            with self.subTest(title):
                r, c, s = self.run_with_change(lambda src: change(src / "BIG.BIN"))
                self.assertEqual(r.code, 2, r.stderr)
                self.assertEqual(r.stderr.count(MSG_NOT_NOW), 1)
                self.assertEqual(len(s.files["SRC\\BIG.BIN"]), len(self.BIG))
                self.assertTrue(archive_bit(c / "SRC" / "BIG.BIN"))
                self.assertEqual(s.files["SRC\\A.TXT"], b"a")
                self.assertEqual(s.files["SRC\\LATER\\L.TXT"], b"later")
                self.assertFalse(archive_bit(c / "SRC" / "LATER" / "L.TXT"))

    def test_file_left_alone_loses_its_archive_bit(self):
        r, c, s = self.run_with_change(lambda src: None)
        self.assertEqual(r.code, 0, r.stderr)
        self.assertEqual(s.files["SRC\\BIG.BIN"], self.BIG)
        self.assertFalse(archive_bit(c / "SRC" / "BIG.BIN"))

    def test_directory_removed_during_the_walk(self):
        def remove(src):
            (src / "LATER" / "L.TXT").unlink()
            (src / "LATER").rmdir()
        r, c, s = self.run_with_change(remove)
        self.assertEqual(r.code, 2, r.stderr)
        self.assertIn(b"\r\n\\SRC\\LATER\r\n", r.stdout)
        self.assertEqual(r.stderr.count(MSG_PATH_NOT_FOUND), 1)
        self.assertEqual(s.files["SRC\\BIG.BIN"], self.BIG)
        self.assertEqual(set(s.files), {"SRC\\A.TXT", "SRC\\BIG.BIN"})


if __name__ == "__main__":
    unittest.main()
