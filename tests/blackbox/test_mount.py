"""veldar-restore mount: sets the real veldar writes, served read-only through
FUSE at a scratch mount point, judged by the tools people would use on them
(diff -r, getfattr, stat, dd) against the source tree.

Runs as root where /dev/fuse exists, and is skipped otherwise. Every mount
point is a scratch folder of the test's machine, unmounted (and, should that
fail, lazily detached) when the test ends, whatever happened.
"""

import errno
import os
import re
import shutil
import signal
import subprocess
import threading
import time
import unittest

import harness
from archive_reader import read_set
from disk_fixtures import ENTER, diskette_script, make_writable, pattern_bytes
from harness import Step, patience, set_xattr
from test_restore import RESTORE, RestoreCase, patch, user_tree
READ_ONLY, HIDDEN, SYSTEM, ARCHIVE = 0x01, 0x02, 0x04, 0x20


def fuse_usable():
    return (os.geteuid() == 0 and os.path.exists("/dev/fuse") and shutil.which("fusermount3")
            and shutil.which("getfattr"))


def mounted_at(point):
    """Whether the mount table shows a mount at point (a dead one too, whose
    root cannot be opened any more)."""
    want = os.path.realpath(point)
    with open("/proc/self/mountinfo", "rb") as table:
        for line in table:
            # ID PARENT MAJ:MIN ROOT POINT ...; the point with octal escapes.
            field = line.split()[4].decode()
            if re.sub(r"\\([0-7]{3})", lambda m: chr(int(m.group(1), 8)), field) == want:
                return True
    return False


def auto_unmount_watching(point):
    """Whether the fusermount3 that takes the mount at point off when its
    process dies is still running."""
    want = str(point).encode()
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            argv = open(f"/proc/{pid}/cmdline", "rb").read().split(b"\0")
        except OSError:
            continue
        if argv[0].endswith(b"fusermount3") and want in argv:
            return True
    return False


def unmount(point):
    """Takes a mount off point, if one is there: fusermount3, else a lazy umount."""
    if not mounted_at(point):
        return
    subprocess.run(["fusermount3", "-u", str(point)], capture_output=True)
    if not wait_for_mount(point, up=False, seconds=5):
        subprocess.run(["umount", "-l", str(point)], capture_output=True)


def wait_for_mount(point, up=True, seconds=30):
    """Whether point comes to be (or, with up=False, stops being) a mount
    point within seconds, stretched for a slow build."""
    deadline = time.monotonic() + patience(seconds)
    while time.monotonic() < deadline:
        if mounted_at(point) == up:
            return True
        time.sleep(0.05)
    return False


def getfattr(path):
    """The user attributes of path as getfattr -d shows them, as {name: value text}."""
    out = subprocess.run(["getfattr", "-d", "--absolute-names", "-e", "hex", str(path)],
                         capture_output=True, check=True).stdout.decode()
    return dict(line.split("=", 1) for line in out.splitlines() if "=" in line)


def stat_times(path):
    return subprocess.run(["stat", "-c", "%Y %s %A", str(path)], capture_output=True, check=True).stdout.split()


def dd(path, skip, count, bs):
    """The bytes dd reads from path: count blocks of bs bytes after skip blocks."""
    r = subprocess.run(["dd", f"if={path}", f"bs={bs}", f"skip={skip}", f"count={count}", "status=none"],
                       capture_output=True)
    return r.returncode, r.stdout


@unittest.skipUnless(fuse_usable(), "needs root, /dev/fuse, fusermount3 and getfattr")
class MountCase(RestoreCase):
    def setUp(self):
        super().setUp()
        self.point = self.m.root / "mnt"
        self.point.mkdir()
        # Registered after the machine's clean-up, so it runs first.
        self.addCleanup(unmount, self.point)

    def mounted(self, set_args, check, options=(), steps=(), code=0, served=()):
        """Mounts set_args in the foreground, runs check() while the set is
        mounted, then unmounts with veldar-restore umount; returns the run.
        steps go before the mount (diskettes asked for while the index is
        read), served after it and before the check (what the mount asks for
        while it serves)."""
        def up():
            self.assertTrue(wait_for_mount(self.point), "the set never appeared at the mount point")

        def body():
            try:
                check()
            finally:
                u = self.m.run(["umount", str(self.point)], program=RESTORE, timeout=30)
                self.assertEqual(u.code, 0, u)
        r = self.restore(["mount", *map(str, set_args), str(self.point), "-f", *options], timeout=180,
                         operator=[*steps, Step(b" files at ", call=up), *served, Step(b"", call=body)])
        self.assertEqual((r.code, r.unmatched), (code, []), r)
        self.assertFalse(mounted_at(self.point))
        return r


def source_tree(c):
    """The restore tests' tree (attributes, times, extended attributes, ACLs,
    empty folders) with a file big enough to span diskettes."""
    src = user_tree(c)
    (src / "BIG.BIN").write_bytes(pattern_bytes(800 * 1024, 7))
    os.utime(src / "BIG.BIN", (1600000000, 1600000000))
    set_xattr(src / "BIG.BIN", "note", bytes(range(256)))
    return src


def getfacl(path):
    """The ACL of path as getfacl shows it, without the line that names the file."""
    out = subprocess.run(["getfacl", "-p", str(path)], capture_output=True, check=True).stdout
    return [line for line in out.splitlines() if not line.startswith(b"# file:")]


class Mounted(MountCase):
    def diskette_set(self):
        src = source_tree(self.c)
        self.m.bay("A")
        disks = [self.m.formatted_diskette(f"d{n}", size=360) for n in (1, 2, 3)]
        self.m.insert("A", disks[0])
        r = self.veldar(["C:\\SRC", "A:", "/S"], operator=diskette_script("A", disks))
        self.assertEqual(r.code, 0, r)
        self.assertTrue((disks[2] / "CONTROL.003").exists())
        return src, disks

    def test_set_over_three_disks_matches_its_source(self):
        src, disks = self.diskette_set()
        big = (src / "BIG.BIN").read_bytes()

        def check():
            shown = self.point / "SRC"
            r = subprocess.run(["diff", "-r", str(src), str(shown)], capture_output=True)
            self.assertEqual((r.returncode, r.stdout), (0, b""), r)
            self.assertEqual(os.listdir(self.point), ["SRC"])
            for rel in ["EMPTY.DAT", "DOCS/LETTER.TXT", "BIG.BIN", "HIDDEN.TXT", "SYSTEM.SYS", "READONLY.TXT", "DOCS",
                        "DOCS/Old Stuff/NOTE.TXT"]:
                with self.subTest(rel):
                    want = {k: v for k, v in getfattr(src / rel).items() if not k.startswith("user.veldar.")}
                    got = getfattr(shown / rel)
                    if (src / rel).is_file():
                        # The attributes as the set holds them, in the platform's text.
                        bits = {"HIDDEN.TXT": HIDDEN, "SYSTEM.SYS": HIDDEN | SYSTEM}.get(rel, 0) | ARCHIVE
                        bits |= READ_ONLY if rel == "READONLY.TXT" else 0
                        want["user.DOSATTRIB"] = "0x" + (b"0x%X" % bits).hex()
                    else:
                        want.pop("user.DOSATTRIB", None)
                    self.assertEqual(got, want)
                    if (src / rel).is_file():
                        s, g = stat_times(src / rel), stat_times(shown / rel)
                        self.assertEqual((int(s[0]) // 2, s[1]), (int(g[0]) // 2, g[1]))
            if shutil.which("getfacl"):
                for rel in ["B65535.BIN", "DOCS/Old Stuff", "BIG.BIN"]:
                    self.assertEqual(getfacl(shown / rel), getfacl(src / rel), rel)
            self.assertEqual(stat_times(shown / "READONLY.TXT")[2], b"-r--r--r--")
            self.assertEqual(stat_times(shown / "BIG.BIN")[2], b"-rw-r--r--")
            # Reads at odd offsets and sizes, across the disk boundaries.
            d1 = read_set(disks).disks[0]
            first_part = [f for r in d1.dirs for f in r.files if f.name == "BIG.BIN"][0].part_length
            cases = [(0, 1, 1), (first_part - 3, 7, 1), (1, 3, 4093), (97, 1, 65536 + 13),
                     (first_part // 511, 900, 511), (0, 1, len(big) + 100), (len(big) - 5, 10, 1),
                     (len(big), 4, 1)]
            for skip, count, bs in cases:
                with self.subTest(dd=(skip, count, bs)):
                    code, data = dd(shown / "BIG.BIN", skip, count, bs)
                    self.assertEqual(code, 0)
                    self.assertEqual(data, big[skip * bs:skip * bs + count * bs])

        self.mounted(disks[::-1], check)

    def test_diskettes_in_a_bay(self):
        # The index is read as restore reads it, diskette by diskette; data
        # is then read from whatever diskette the bay holds, and a read that
        # needs another fails with EIO and says which one, never with wrong bytes.
        src, disks = self.diskette_set()
        big = (src / "BIG.BIN").read_bytes()
        small = (src / "EMPTY.DAT").read_bytes(), (src / "DOCS" / "LETTER.TXT").read_bytes()
        self.m.eject("A")

        def check():
            shown = self.point / "SRC"
            self.assertEqual((shown / "DOCS" / "LETTER.TXT").read_bytes(), small[1])  # disk 3 is in the bay
            with self.assertRaises(OSError) as caught:
                (shown / "BIG.BIN").read_bytes()
            self.assertEqual(caught.exception.errno, errno.EIO)
            self.m.insert("A", disks[0])
            with open(shown / "BIG.BIN", "rb") as f:
                got = f.read(1000)
                self.assertEqual(got, big[:1000])
                self.m.insert("A", disks[2])
                f.seek(len(big) - 100)
                self.assertEqual(f.read(), big[-100:])
            self.m.eject("A")
            with self.assertRaises(OSError) as caught:
                (shown / "DOCS" / "Old Stuff" / "NOTE.TXT").read_bytes()
            self.assertEqual(caught.exception.errno, errno.EIO)

        steps = [Step(b"Insert diskette 1 of the set in drive A:", insert=("A", disks[0]), send=ENTER),
                 Step(b"Insert diskette 2 of the set in drive A:", insert=("A", disks[1]), send=ENTER),
                 Step(b"Insert diskette 3 of the set in drive A:", insert=("A", disks[2]), send=ENTER)]
        r = self.mounted(["A:"], check, options=["-o", "wait=0"], steps=steps)
        self.assertIn(b"a read of /SRC/BIG.BIN fails: diskette 1 of the set is not in drive A:", r.stderr)

        # With a wait, a read asks for its diskette and goes on once it is in:
        # each diskette goes in when the read asks for it, as a person would.
        got = {}
        reader = threading.Thread(target=lambda: got.update(data=(self.point / "SRC" / "BIG.BIN").read_bytes()))

        def start_reading():
            self.m.eject("A")
            reader.start()

        def read_through():
            reader.join(patience(60))
            self.assertEqual(got.get("data"), big)

        asked = [Step(b"Insert diskette %d of the set in drive A: for /SRC/BIG.BIN (waiting 20 s)." % n,
                      insert=("A", disk)) for n, disk in enumerate(disks, start=1)]
        self.m.eject("A")
        self.mounted(["A:"], read_through, options=["-o", "wait=20"],
                         steps=steps, served=[Step(b"", call=start_reading), *asked])

    def assert_read_fails_once_gone(self, shown, big, take_away):
        """Reads shown (whose bytes are big) until take_away has removed the
        disk holding the rest: the read fails with EIO, and every byte read
        before is right."""
        with open(shown, "rb") as f:
            # Only the start is read (and cached by the kernel) before the disk goes.
            got = f.read(4096)
            take_away()
            with self.assertRaises(OSError) as caught:
                while True:
                    chunk = f.read(65536)
                    if not chunk:
                        break
                    got += chunk
            self.assertEqual(caught.exception.errno, errno.EIO)
            self.assertEqual(got, big[:len(got)])
            self.assertLess(len(got), len(big))

    def test_disk_taken_away_while_mounted(self):
        src, disks = self.diskette_set()
        big = (src / "BIG.BIN").read_bytes()
        away = self.m.root / "away"

        def check():
            shown = self.point / "SRC" / "BIG.BIN"
            self.assert_read_fails_once_gone(shown, big, lambda: os.rename(disks[1], away))
            # Another disk under its name is not taken for it.
            disks[1].mkdir()
            shutil.copy(disks[2] / "CONTROL.003", disks[1] / "CONTROL.002")
            shutil.copy(disks[2] / "VELDAR.003", disks[1] / "VELDAR.002")
            self.assertEqual(dd(shown, 400, 1, 1024)[0], 1)
            shutil.rmtree(disks[1])
            os.rename(away, disks[1])
            self.assertEqual(shown.read_bytes(), big)

        r = self.mounted(disks, check)
        self.assertIn(b"a read of /SRC/BIG.BIN fails: disk 2 cannot be read", r.stderr)
        self.assertIn(b"disk 2 is not the disk the set was mounted from", r.stderr)

    def test_image_taken_away_while_mounted(self):
        # The same for diskette images given as the set: an image moved away
        # is a disk no longer there, until it is back under its name.
        src = source_tree(self.c)
        self.m.bay("A")
        images = []
        for n in (1, 2, 3):
            images.append(self.m.root / f"s{n}.img")
            images[-1].write_bytes(b"")
        self.m.insert("A", images[0])
        r = self.veldar(["C:\\SRC", "A:", "/S", "/F:360"], operator=diskette_script("A", images))
        self.assertEqual(r.code, 0, r)
        big = (src / "BIG.BIN").read_bytes()
        away = self.m.root / "away.img"

        def check():
            shown = self.point / "SRC" / "BIG.BIN"
            self.assert_read_fails_once_gone(shown, big, lambda: os.rename(images[1], away))
            self.assertEqual(dd(shown, 400, 1, 1024)[0], 1)
            os.rename(away, images[1])
            self.assertEqual(shown.read_bytes(), big)

        r = self.mounted(images, check)
        self.assertIn(b"a read of /SRC/BIG.BIN fails: disk 2 cannot be read: ", r.stderr)
        self.assertIn(b"no longer names the image the set was read from", r.stderr)

    def test_read_only_and_its_own_end(self):
        src = source_tree(self.c)
        self.m.fixed("D")
        self.assertEqual(self.veldar(["C:\\SRC", "D:", "/S"], stdin=ENTER).code, 0)
        shown = self.point / "SRC"

        def check():
            # Every kind of change is refused with EROFS.
            cases = [
                ("write a file", lambda: open(shown / "EMPTY.DAT", "r+b")),
                ("create a file", lambda: open(shown / "NEW.TXT", "wb")),
                ("make a folder", lambda: os.mkdir(shown / "NEW")),
                ("remove a file", lambda: os.unlink(shown / "EMPTY.DAT")),
                ("rename", lambda: os.rename(shown / "EMPTY.DAT", shown / "X.DAT")),
                ("change the mode", lambda: os.chmod(shown / "EMPTY.DAT", 0o777)),
                ("change the time", lambda: os.utime(shown / "EMPTY.DAT", (0, 0))),
                ("set an xattr", lambda: os.setxattr(shown / "EMPTY.DAT", "user.x", b"1")),
                ("truncate", lambda: os.truncate(shown / "DOCS" / "LETTER.TXT", 0)),
            ]
            for title, change in cases:
                with self.subTest(title):
                    with self.assertRaises(OSError) as caught:
                        change()
                    self.assertEqual(caught.exception.errno, errno.EROFS)
            self.assertEqual((shown / "DOCS" / "LETTER.TXT").read_bytes(), (src / "DOCS" / "LETTER.TXT").read_bytes())
            self.assertFalse((self.point / ".problems").exists())
            self.assertFalse((self.point / ".versions").exists())

        self.mounted(["D:"], check)

        # Ctrl+C ends a mount in the foreground cleanly; so do Ctrl+Break and SIGTERM.
        for sig in (signal.SIGINT, signal.SIGQUIT, signal.SIGTERM):
            with self.subTest(signal=sig):
                r = self.restore(["mount", "D:", str(self.point), "-f"], timeout=60,
                                 operator=[Step(b" files at ", call=lambda: wait_for_mount(self.point)),
                                           Step(b"", signal=sig)])
                self.assertEqual(r.code, 0, r)
                self.assertTrue(wait_for_mount(self.point, up=False, seconds=60))

        # A mount whose process is killed does not stay behind: fusermount3
        # takes it off. Its check races with the kernel dropping the dead
        # connection (it can see ECONNABORTED where it waits for ENOTCONN, and
        # then leaves the mount), which a loaded machine meets now and then;
        # a mount that is never taken off fails every try.
        for _ in range(3):
            r = self.restore(["mount", "D:", str(self.point), "-f"], timeout=60,
                             operator=[Step(b" files at ", call=lambda: wait_for_mount(self.point)),
                                       Step(b"", signal=signal.SIGKILL)])
            self.assertEqual(r.code, -signal.SIGKILL, r)
            deadline = time.monotonic() + patience(60)
            while mounted_at(self.point) and auto_unmount_watching(self.point) and time.monotonic() < deadline:
                time.sleep(0.05)
            if not mounted_at(self.point):
                break
            self.assertFalse(auto_unmount_watching(self.point), "the mount outlived its process by a minute")
            # What stays is the dead connection, never a mount still served.
            with self.assertRaises(OSError) as caught:
                os.listdir(self.point)
            self.assertEqual(caught.exception.errno, errno.ENOTCONN)
            unmount(self.point)
        else:
            self.fail("a mount whose process was killed stayed behind on every try")

        # In the background the command returns once the set is mounted.
        r = self.restore(["mount", "D:", str(self.point)])
        self.assertEqual(r.code, 0, r)
        self.assertTrue(wait_for_mount(self.point))
        self.assertEqual((shown / "READONLY.TXT").read_bytes(), b"do not change")
        self.assertEqual(self.restore(["umount", str(self.point)]).code, 0)
        self.assertTrue(wait_for_mount(self.point, up=False, seconds=60))

    def test_usage(self):
        self.m.fixed("D")
        self.m.bay("A")  # empty, and nobody answers its prompt
        (self.c / "S").mkdir()
        (self.c / "S" / "A.TXT").write_bytes(b"a")
        self.veldar(["C:\\S", "D:"], stdin=ENTER)
        full = self.m.root / "full"
        full.mkdir()
        (full / "KEEP.TXT").write_bytes(b"kept")
        cases = [
            # args, exit code, text on stderr
            (["mount", "D:"], 2, b"mount needs a set and a mount point"),
            (["mount", "D:", str(full)], 2, b"not an empty folder"),
            (["mount", "D:", str(self.m.root / "nowhere")], 2, b"No such file or directory"),
            (["mount", "D:", str(self.point), "-o", "rw"], 2, b"-o rw is not offered"),
            (["mount", "D:", str(self.point), "-o", "wait=soon"], 2, b"-o wait= needs a number of seconds"),
            (["mount", "D:", str(self.point), "-f", "-o", "no_such_option"], 2, b"not understood"),
            (["umount", str(full)], 2, b"no set is mounted there"),
            (["mount", "A:", str(self.point)], 2, b"no disk of the set could be read; nothing is mounted"),
            (["umount"], 2, b"umount needs the mount point"),
        ]
        for args, code, text in cases:
            with self.subTest(args):
                r = self.restore(args)
                self.assertEqual(r.code, code, r)
                self.assertIn(text, r.stderr)
                self.assertFalse(mounted_at(self.point))
        self.assertEqual(os.listdir(full), ["KEEP.TXT"])


class Versions(MountCase):
    def test_appended_set_shows_the_newest_and_every_version(self):
        d = self.m.fixed("D")
        (self.c / "S" / "SUB").mkdir(parents=True)
        versions = [b"first run", b"second run, longer", b"third"]
        (self.c / "S" / "SUB" / "KEEP.TXT").write_bytes(b"only once")
        for n, text in enumerate(versions):
            (self.c / "S" / "A.TXT").write_bytes(text)
            os.utime(self.c / "S" / "A.TXT", (1600000000 + 3600 * n,) * 2)
            r = self.veldar(["C:\\S", "D:", "/S", "/M"] + (["/A"] if n else []), stdin=b"" if n else ENTER)
            self.assertEqual(r.code, 0, r)
        # A fourth run stopped by Ctrl+Break inside the file: its copy is not
        # whole, so the tree keeps the third run's and says so.
        (self.c / "S" / "A.TXT").write_bytes(pattern_bytes(400000))
        kept = self.m.root / "kept"
        shutil.copytree(d / "VELDAR", kept)
        self.m.enable_trace()
        self.assertEqual(self.veldar(["C:\\S", "D:", "/A"], stdin=b"").code, 0)
        calls = [line.split() for line in self.m.trace_path.read_text(errors="replace").splitlines()]
        reads = [int(t[0]) for t in calls if len(t) > 2 and t[1] == "read" and "A.TXT" in " ".join(t)]
        self.assertGreater(len(reads), 3)
        shutil.rmtree(d / "VELDAR")
        shutil.copytree(kept, d / "VELDAR")
        self.m.add_fault(f"break = {reads[2]}")
        self.assertEqual(self.veldar(["C:\\S", "D:", "/A"], stdin=b"").code, 3)
        self.m.clear_faults()

        def check():
            self.assertEqual((self.point / "S" / "A.TXT").read_bytes(), versions[-1])
            self.assertEqual((self.point / "S" / "SUB" / "KEEP.TXT").read_bytes(), b"only once")
            self.assertEqual(stat_times(self.point / "S" / "A.TXT")[0], b"%d" % (1600000000 + 7200))
            # Hidden from listings, there by name.
            self.assertNotIn(".versions", os.listdir(self.point))
            runs = sorted(os.listdir(self.point / ".versions"))
            self.assertEqual(runs, ["run-1", "run-2", "run-3", "run-4"])
            for n, text in enumerate(versions, start=1):
                self.assertEqual((self.point / ".versions" / f"run-{n}" / "S" / "A.TXT").read_bytes(), text)
            self.assertEqual(sorted(os.listdir(self.point / ".versions" / "run-1" / "S")), ["A.TXT", "SUB"])
            self.assertEqual(os.listdir(self.point / ".versions" / "run-2" / "S"), ["A.TXT"])
            self.assertEqual(os.listdir(self.point / ".versions" / "run-4" / "S"), [])
            text = (self.point / ".problems").read_bytes()
            self.assertIn(b"S/A.TXT: incomplete: a run stopped while copying it", text)
            self.assertIn(b"(run 4); the tree shows the copy of run 3\n", text)

        self.mounted(["D:"], check)


class Problems(MountCase):
    def two_file_set(self, capacity=None):
        d = self.m.fixed("D", capacity=capacity)
        (self.c / "S").mkdir()
        (self.c / "S" / "A.TXT").write_bytes(b"whole")
        (self.c / "S" / "B.BIN").write_bytes(pattern_bytes(200000))
        (self.c / "S" / "C.TXT").write_bytes(b"after")
        return d

    def test_files_that_are_not_whole_are_left_out_and_listed(self):
        def cut_off():
            self.two_file_set(capacity=100000)
            self.veldar(["C:\\S", "D:", "/S"], stdin=ENTER)

        def shifted(delta):
            def damage():
                d = self.two_file_set()
                self.veldar(["C:\\S", "D:", "/S"], stdin=ENTER)
                disk = read_set([d], fixed=True).disks[0]
                b = [f for r in disk.dirs for f in r.files if f.name == "B.BIN"][0]
                patch(d / "VELDAR" / "CONTROL.001", b.offset + 9, (b.data_offset + delta).to_bytes(4, "little"))
            return damage

        def longer_part():
            d = self.two_file_set()
            self.veldar(["C:\\S", "D:", "/S"], stdin=ENTER)
            disk = read_set([d], fixed=True).disks[0]
            a = [f for r in disk.dirs for f in r.files if f.name == "A.TXT"][0]
            patch(d / "VELDAR" / "CONTROL.001", a.offset + 13, (999).to_bytes(4, "little"))

        def missing_disk():
            # A two-diskette set given without its second disk.
            (self.c / "S").mkdir()
            for name, data in [("A.TXT", b"whole"), ("B.BIN", pattern_bytes(500 * 1024)), ("C.TXT", b"after")]:
                (self.c / "S" / name).write_bytes(data)
            self.m.bay("A")
            disks = [self.m.formatted_diskette(f"d{n}", size=360) for n in (1, 2)]
            self.m.insert("A", disks[0])
            self.assertEqual(self.veldar(["C:\\S", "A:"], operator=diskette_script("A", disks)).code, 0)
            return [disks[0]]

        # title, how the set is made (and where it is read from, D: when it
        # says nothing), files in the tree, lines of .problems expected (patterns)
        cases = [
            ("a missing disk", missing_disk, {"A.TXT"},
             [rb"^disk 2, CONTROL\.002: disk 2 is missing: no CONTROL\.002 in the folders given",
              rb"^S/B\.BIN: incomplete: disk 2 is missing$"]),
            ("cut off by a full disk", cut_off, {"A.TXT"}, [rb"^S/B\.BIN: cut off: a full fixed disk cut it off after"]),
            # B.BIN's bytes follow A.TXT's five: moved to 6 or 4, where 5 is due.
            ("data one byte late", shifted(1), {"A.TXT", "C.TXT"}, [rb"S[/\\]B\.BIN\b.* 6\b.* 5\b"]),
            ("data one byte early", shifted(-1), {"A.TXT", "C.TXT"}, [rb"S[/\\]B\.BIN\b.* 4\b.* 5\b"]),
            ("part longer than its file", longer_part, {"B.BIN", "C.TXT"},
             [rb"^disk 1, .*S\\A\.TXT: part of 999 bytes of a file of 5$"]),
        ]
        for title, make, shown, lines in cases:
            with self.subTest(title):
                self.m = harness.Machine()
                self.addCleanup(self.m.cleanup)
                self.c = self.m.fixed("C")
                self.point = self.m.root / "mnt"
                self.point.mkdir()
                self.addCleanup(unmount, self.point)
                where = make() or ["D:"]
                seen = {}

                def check():
                    seen["tree"] = set(os.listdir(self.point / "S"))
                    seen["text"] = (self.point / ".problems").read_bytes()
                    for name in seen["tree"]:
                        self.assertEqual((self.point / "S" / name).read_bytes(), (self.c / "S" / name).read_bytes())

                r = self.mounted(where, check)
                self.assertEqual(seen["tree"], shown)
                for line in lines:
                    self.assertRegex(seen["text"], re.compile(line, re.M))
                self.assertIn(b"left out", r.stderr)


class HostileSets(MountCase):
    def test_names_refused_and_escaped(self):
        d = self.m.fixed("D")
        root = self.c
        for rel, data in [("SRC/AAAAA/EVIL.TXT", b"escape"), ("SRC/AXB.TXT", b"separator"),
                          ("SRC/AYB.TXT", b"slash"), ("SRC/AZB.TXT", b"newline"), ("SRC/GOOD.TXT", b"good"),
                          ("XPROBLEMS", b"a file of that name")]:
            (root / rel).parent.mkdir(parents=True, exist_ok=True)
            (root / rel).write_bytes(data)
        r = self.veldar(["C:\\", "D:", "/S"], stdin=ENTER)
        self.assertEqual(r.code, 0, r)
        control = d / "VELDAR" / "CONTROL.001"
        raw = bytearray(control.read_bytes())
        for old, new in [(b"SRC\\AAAAA\0", b"SRC\\..\\..\0"), (b"AXB.TXT\0", b"A\\B.TXT\0"),
                         (b"AYB.TXT\0", b"A/B.TXT\0"), (b"AZB.TXT\0", b"A\nB.TXT\0"), (b"XPROBLEMS\0", b".problems\0")]:
            self.assertIn(old, raw)
            raw = raw.replace(old, new)
        make_writable(control)
        control.write_bytes(bytes(raw))

        def check():
            self.assertEqual(sorted(os.listdir(self.point / "SRC")), ["A\\x0AB.TXT", "GOOD.TXT"])
            self.assertEqual((self.point / "SRC" / "A\\x0AB.TXT").read_bytes(), b"newline")
            self.assertEqual((self.point / "\\x2Eproblems").read_bytes(), b"a file of that name")
            text = (self.point / ".problems").read_bytes()
            for line in [b"SRC/../../: refused: a component \"..\"", b"SRC/A\\B.TXT: refused: a separator inside a name",
                         b"SRC/A/B.TXT: refused: a separator inside a name",
                         b"SRC/../../EVIL.TXT: refused: a component \"..\""]:
                self.assertIn(line + b"\n", text)
            self.assertNotIn(b"\nB.TXT", text)

        self.mounted(["D:"], check)


if __name__ == "__main__":
    unittest.main()
