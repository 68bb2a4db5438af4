"""Two programs on one medium: a second run, or the formatter, started while
a run is writing its set onto the same fixed drive, folder diskette or
diskette image.

The first run is held with its two set files open: a source file that a
host program keeps under an exclusive lock makes it try again once a
second for a few seconds, and a log line that falls short makes it wait at
message 1664. Meanwhile the second program runs to its end. It must refuse
with a clear message and change nothing of the first run's set; the first
run then ends as if it had been alone. A second run after the first one
has ended works as ever.
"""

import fcntl
import os
import random
import stat
import unittest
from pathlib import Path

import fat_tools
import harness
from archive_reader import read_set
from expected_texts import m1682, m1690
from harness import Machine, Step

IN_USE = b"The process cannot access the file because\r\nit is being used by another process.\r\n"
BACKING_UP = b"The files are being backed up to drive "

FIRST = {"SRC/A.TXT": b"first a" * 100, "SRC/SUB/B.TXT": b"first b" * 100}
SECOND = {"OTHER/X.TXT": b"second x"}


def stored(files):
    return {name.replace("/", "\\"): data for name, data in files.items()}


def short_log_prompt():
    for line in (harness.VELDAR_BIN / "RUV001.MSG").read_bytes().split(b"\n"):
        fields = line.split(b"\t", 2)
        if len(fields) == 3 and fields[0].strip() == b"1664":
            return fields[2].split(b"\\")[0]
    raise AssertionError("message 1664 is not in the message file")


def machine_holding(test, medium, files):
    """A scratch machine whose C: holds files (host path: bytes); a test of
    an image is skipped without the FAT tools that judge it."""
    if medium == "image" and not fat_tools.available():
        test.skipTest("mtools and dosfstools are needed")
    m = Machine()
    test.addCleanup(m.cleanup)
    c = m.fixed("C")
    for name, data in files.items():
        (c / name).parent.mkdir(parents=True, exist_ok=True)
        (c / name).write_bytes(data)
    return m, c


# The media a set is written to: a fixed disk, a folder diskette, a
# diskette image in the bay.
MEDIA = ("fixed disk", "folder diskette", "image")


class TwoRuns(unittest.TestCase):
    def machine(self, medium):
        m, c = machine_holding(self, medium, {**FIRST, **SECOND})
        m.fixed("L")
        if medium == "fixed disk":
            target = m.fixed("D")
        else:
            m.bay("A")
            if medium == "image":
                (m.root / "media").mkdir(exist_ok=True)
                target = m.root / "media" / "d1.img"
                fat_tools.mformat(target, 360)
            else:
                target = m.formatted_diskette("d1")
            m.insert("A", target)
        return m, c, target

    def first_run(self, m, drive, hold, second):
        """Runs the first backup of C:\\SRC onto drive, held at the point
        hold names while second() runs; returns its result."""
        c = m.root / "drives" / "C"
        switches = ["/S"]
        steps = [Step(b"Press Enter", send=b"\r\n")] if drive == "A" else []
        locked = None
        if hold == "log":
            switches.append("/L:L:\\RUN.LOG")
            m.add_fault("short = write *\\RUN.LOG 2 5")
            steps.append(Step(short_log_prompt(), call=second, send=b"\r\n"))
        else:
            locked = open(c / ("SRC/A.TXT" if hold == "first file" else "SRC/SUB/B.TXT"), "r+b")
            self.addCleanup(locked.close)
            fcntl.lockf(locked, fcntl.LOCK_EX)
            shown = BACKING_UP if hold == "first file" else b"C:\\SRC\\A.TXT"

            def second_then_release():
                second()
                fcntl.lockf(locked, fcntl.LOCK_UN)

            steps.append(Step(shown, call=second_then_release))
        r = m.run(["C:\\SRC", f"{drive}:", *switches], operator=steps, timeout=60)
        m.clear_faults()
        return r

    def set_on(self, target, medium):
        """The set on target as the test reader reads it; an image is first
        judged clean by fsck.fat and its files taken out by mtools."""
        disk = target
        if medium == "image":
            clean, report = fat_tools.fsck(target)
            self.assertTrue(clean, report)
            disk = fat_tools.extract(target, target.with_suffix(".out"))
        return read_set([disk], fixed=medium == "fixed disk")

    def assert_first_set(self, r, target, medium):
        self.assertEqual(r.code, 0, r.stderr)
        self.assertEqual(r.unmatched, [])
        s = self.set_on(target, medium)
        self.assertEqual(s.files, stored(FIRST))
        self.assertFalse(s.incomplete)

    def test_second_run_during_a_run(self):
        cases = [
            # medium, where the first run is held, switches of the second
            (medium, hold, switches)
            for medium in MEDIA
            for hold, switches in (("first file", ["/S"]), ("later file", ["/S"]), ("log", ["/S"]),
                                   ("later file", ["/S", "/A"]))
        ]
        for medium, hold, switches in cases:
            with self.subTest(target=medium, held_at=hold, switches=switches):
                m, c, target = self.machine(medium)
                diskette = medium != "fixed disk"
                drive = "A" if diskette else "D"
                seconds = []

                def second():
                    seconds.append(m.run(["C:\\OTHER", f"{drive}:", *switches], stdin=b"\r\n" * 4,
                                         timeout=30))

                r = self.first_run(m, drive, hold, second)
                (r2,) = seconds
                self.assertEqual(r2.code, 4, r2.stderr)
                self.assertIn(f"\r\n{drive}:\\{'' if diskette else 'VELDAR'}".encode(), r2.stdout)
                # The set file it found in use is named: the control file, or
                # with /A on a fixed disk the data file, which is reopened first.
                self.assertRegex(r2.stdout, rb"(CONTROL|VELDAR)\.001\r\n")
                self.assertTrue(r2.stderr.endswith(IN_USE + m1690()), r2.stderr)
                if not diskette and "/A" not in switches:
                    self.assertIn(m1682(b"D"), r2.stderr)
                self.assert_first_set(r, target, medium)
                # The second run's file keeps its archive bit: it was not backed up.
                bits = harness.get_dos_attrib(c / "OTHER/X.TXT")
                self.assertTrue(bits is None or bits & 0x20, bits)

    def test_formatter_during_a_run(self):
        for medium in MEDIA[1:]:
            with self.subTest(target=medium):
                m, c, target = self.machine(medium)
                formats = []

                def formatter():
                    formats.append(m.run(["A:", "/v:ERASED"], program="FORMAT.COM", timeout=30))

                r = self.first_run(m, "A", "later file", formatter)
                (f,) = formats
                self.assertEqual(f.code, 4, f.stderr)
                self.assertIn(b"is in use", f.stderr)
                self.assertIn(b"CONTROL.001", f.stderr)
                self.assertEqual(f.stdout, b"")
                self.assert_first_set(r, target, medium)
                label = fat_tools.label(target) if medium == "image" else harness.read_volume(target).get("label", "")
                self.assertNotIn("ERASED", label)

    def test_file_in_use_after_free_ones(self):
        # Only the last file the run would delete is in use (the log a first
        # run still holds once its set files are closed, here a host
        # program's lock): the run names it and ends before it has deleted
        # any file there, the free ones before it included.
        for medium in MEDIA[:2]:
            with self.subTest(target=medium):
                m, c, target = self.machine(medium)
                diskette = medium != "fixed disk"
                drive = "A" if diskette else "D"
                place = target if diskette else target / "VELDAR"
                place.mkdir(exist_ok=True)
                held = {"CONTROL.001": b"control", "VELDAR.001": b"data", "ZZ.LOG": b"log"}
                for name, data in held.items():
                    (place / name).write_bytes(data)
                log = open(place / "ZZ.LOG", "r+b")
                self.addCleanup(log.close)
                fcntl.lockf(log, fcntl.LOCK_EX)
                r = m.run(["C:\\OTHER", f"{drive}:", "/S"], stdin=b"\r\n" * 4, timeout=30)
                self.assertEqual(r.code, 4, r.stderr)
                self.assertTrue(r.stdout.endswith(b"ZZ.LOG\r\n"), r.stdout)
                self.assertTrue(r.stderr.endswith(IN_USE + m1690()), r.stderr)
                self.assertEqual({n: (place / n).read_bytes() for n in held if (place / n).exists()}, held)

    def test_second_run_after_a_run(self):
        for medium in MEDIA:
            with self.subTest(target=medium):
                m, c, target = self.machine(medium)
                drive = "D" if medium == "fixed disk" else "A"
                r1 = m.run(["C:\\SRC", f"{drive}:", "/S"], stdin=b"\r\n" * 4, timeout=30)
                self.assertEqual(r1.code, 0, r1.stderr)
                r2 = m.run(["C:\\OTHER", f"{drive}:", "/S"], stdin=b"\r\n" * 4, timeout=30)
                self.assertEqual(r2.code, 0, r2.stderr)
                self.assertEqual(self.set_on(target, medium).files, stored(SECOND))


# A tree that fills three 360 KB diskettes: one file on each of the first
# two, split across them, and the rest on the third.
SPANNING = {f"SPAN/F{i}.BIN": random.Random(i).randbytes(200_000) for i in range(4)}

# The kinds of diskette a finished disk may be: a folder the bay points at,
# a diskette image.
DISKETTES = ("folder diskette", "image")


def snapshot(medium):
    """Everything a diskette holds, byte for byte: an image's bytes, or a
    folder's entries with their bytes, modes and extended attributes."""
    if medium.is_file():
        return medium.read_bytes()
    found = {}
    for dirpath, dirnames, filenames in os.walk(medium):
        for name in sorted(dirnames + filenames):
            path = os.path.join(dirpath, name)
            st = os.lstat(path)
            data = Path(path).read_bytes() if stat.S_ISREG(st.st_mode) else b""
            found[os.path.relpath(path, medium)] = (st.st_mode, data, sorted(
                (x, os.getxattr(path, x, follow_symlinks=False)) for x in os.listxattr(path, follow_symlinks=False)))
    return found


class HeldDiskette(unittest.TestCase):
    """A run that has finished a diskette and waits for the next one still
    holds the finished one until it sees that it was taken out: a second run
    onto the drive, or the formatter, must leave it as it is."""

    def machine(self, kind, disks=3):
        m, _ = machine_holding(self, kind, {**SPANNING, **SECOND})
        m.bay("A")
        m.bay("B")
        (m.root / "media").mkdir(exist_ok=True)
        media = []
        for i in range(1, disks + 1):
            if kind == "image":
                media.append(m.root / "media" / f"d{i}.img")
                fat_tools.mformat(media[-1], 360)
            else:
                media.append(m.formatted_diskette(f"d{i}", size=360))
        m.insert("A", media[0])
        return m, media

    def backup(self, m, media, at_prompt):
        """Backs C:\\SPAN up onto drive A, swapping in media as the prompts
        ask; at_prompt[n]() runs while the prompt for diskette n waits,
        before the swap."""
        steps = [Step(b"Press Enter", send=b"\r\n")]
        for n, medium in enumerate(media[1:], start=2):
            steps.append(Step(b"Insert veldar diskette %02d" % n, call=at_prompt.get(n)))
            steps.append(Step(b"Press Enter", insert=("A", medium), send=b"\r\n"))
        return m.run(["C:\\SPAN", "A:", "/S"], operator=steps, timeout=90)

    def assert_whole_set(self, r, kind, media):
        self.assertEqual(r.code, 0, r.stderr)
        self.assertEqual(r.unmatched, [])
        disks = media
        if kind == "image":
            for image in media:
                clean, report = fat_tools.fsck(image)
                self.assertTrue(clean, report)
            disks = [fat_tools.extract(image, image.with_suffix(".out")) for image in media]
        s = read_set(disks)
        self.assertEqual(s.files, stored(SPANNING))
        self.assertFalse(s.incomplete)

    def test_a_second_program_while_the_run_waits_for_the_next_diskette(self):
        seconds = {
            # what the second program is: its program, arguments, and what it must say
            "a second run": ("veldar", ["C:\\OTHER", "A:", "/S"]),
            "a second run appending": ("veldar", ["C:\\OTHER", "A:", "/S", "/A"]),
            "the formatter": ("FORMAT.COM", ["A:", "/v:ERASED"]),
        }
        for kind in DISKETTES:
            for title, (program, args) in seconds.items():
                with self.subTest(diskette=kind, second=title):
                    m, media = self.machine(kind)
                    seen = []

                    def second():
                        before = snapshot(media[0])
                        seen.append(m.run(args, program=program, stdin=b"\r\n" * 4, timeout=30))
                        seen.append(snapshot(media[0]) == before)

                    r = self.backup(m, media, {2: second})
                    r2, untouched = seen
                    self.assertEqual(r2.code, 4, r2.stderr)
                    if program == "veldar":
                        self.assertIn(b"\r\nA:\\CONTROL.001\r\n", r2.stdout)
                        self.assertTrue(r2.stderr.endswith(IN_USE + m1690()), r2.stderr)
                    else:
                        self.assertIn(b"is in use", r2.stderr)
                        self.assertEqual(r2.stdout, b"")
                    self.assertTrue(untouched, f"{title} changed diskette 01")
                    label = fat_tools.label(media[0]) if kind == "image" else harness.read_volume(media[0])["label"]
                    self.assertEqual(label.strip(), "VELDAR  001")
                    self.assert_whole_set(r, kind, media)

    def test_a_diskette_taken_out_is_free_again(self):
        for kind in DISKETTES:
            with self.subTest(diskette=kind):
                m, media = self.machine(kind)
                seen = {}

                def at_third():
                    # Diskette 01 is out (the run has seen diskette 02 since),
                    # so another run may use it in drive B; diskette 02, still
                    # in the drive, is held.
                    m.insert("B", media[0])
                    seen["run onto 01"] = m.run(["C:\\OTHER", "B:", "/S"], stdin=b"\r\n" * 4, timeout=30)
                    before = snapshot(media[1])
                    seen["format 02"] = m.run(["A:"], program="FORMAT.COM", timeout=30)
                    seen["02 untouched"] = snapshot(media[1]) == before

                r = self.backup(m, media, {3: at_third})
                self.assertEqual(r.code, 0, r.stderr)
                self.assertEqual(r.unmatched, [])
                self.assertEqual(seen["run onto 01"].code, 0, seen["run onto 01"].stderr)
                disk = media[0]
                if kind == "image":
                    disk = fat_tools.extract(disk, disk.with_suffix(".out"))
                self.assertEqual(read_set([disk]).files, stored(SECOND))
                self.assertEqual(seen["format 02"].code, 4, seen["format 02"].stderr)
                self.assertIn(b"is in use", seen["format 02"].stderr)
                self.assertTrue(seen["02 untouched"])
                # Once the run has ended, nothing holds the diskette left in the drive.
                f = m.run(["A:", "/v:AFTER"], program="FORMAT.COM", timeout=30)
                self.assertEqual(f.code, 0, f.stderr)


if __name__ == "__main__":
    unittest.main()
