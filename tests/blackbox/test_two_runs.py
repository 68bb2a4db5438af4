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
import unittest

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


# The media a set is written to: a fixed disk, a folder diskette, a
# diskette image in the bay.
MEDIA = ("fixed disk", "folder diskette", "image")


class TwoRuns(unittest.TestCase):
    def machine(self, medium):
        if medium == "image" and not fat_tools.available():
            self.skipTest("mtools and dosfstools are needed")
        m = Machine()
        self.addCleanup(m.cleanup)
        c = m.fixed("C")
        for name, data in {**FIRST, **SECOND}.items():
            (c / name).parent.mkdir(parents=True, exist_ok=True)
            (c / name).write_bytes(data)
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


if __name__ == "__main__":
    unittest.main()
