"""The progress listing and the log file of /L: where the log goes, its
heading in each date order, its entry lines, appending across runs, and what
happens when a log line falls short.

Source files live on fixed drive C, logs on fixed drive D (or elsewhere where
a case says so), and the set goes to fixed drive E unless a case uses a
diskette drive.
"""

import re
import time
import unittest

import harness
from archive_reader import read_set
from expected_texts import M1677, M1688, M2095, first_line
from harness import Machine, Step

MSG_LOGGING_TO = b"The VELDAR command is logging to file "
MSG_CANNOT_OPEN_LOG = first_line(M1677)
MSG_NOT_BACKED_UP = first_line(M1688)

TREE = ["Src/a.txt", "Src/B.TXT", "Src/DIR1/C.TXT", "Src/DIR2/"]
TREE_LINES = ["C:\\Src\\a.txt", "C:\\Src\\B.TXT", "C:\\Src\\DIR1\\C.TXT", "C:\\Src\\DIR2"]


build = harness.build_tree
listing = harness.listing


def message_text(number):
    """The start of a message's text in the built message file, up to its
    first insert or escape."""
    for line in (harness.VELDAR_BIN / "RUV001.MSG").read_bytes().split(b"\n"):
        fields = line.rstrip(b"\r").split(b"\t", 2)
        if len(fields) == 3 and fields[0].strip() == str(number).encode():
            return re.split(rb"[%\\]", fields[2])[0]
    raise AssertionError(f"message {number} is not in the message file")


# A heading line: three numbers with separators, two blanks, three numbers.
HEADING = re.compile(r"\r\n(?P<date>\d+[^\d\r\n]\d+[^\d\r\n]\d+)  (?P<time>\d+[^\d\r\n]\d+[^\d\r\n]\d+)(?=\r\n|$)")


def dates_around(run):
    """Runs run() and returns its result with the local dates before and
    after it (a run across midnight may use either)."""
    before = time.localtime()
    result = run()
    after = time.localtime()
    return result, {(t.tm_year, t.tm_mon, t.tm_mday) for t in (before, after)}


class Log(unittest.TestCase):
    def machine(self, c_current="", d_current=""):
        m = Machine()
        self.addCleanup(m.cleanup)
        c = m.fixed("C", current=c_current)
        d = m.fixed("D", current=d_current)
        e = m.fixed("E")
        build(c, TREE)
        return m, c, d, e

    def backup(self, m, switches, source="C:\\SRC", target="E:", stdin=b"\r\n" * 6):
        return m.run([source, target, "/S", *switches], stdin=stdin, timeout=30)

    def entry_lines(self, log_bytes, disk="001"):
        return [line[len(disk) + 2:] for line in log_bytes.decode("latin-1").split("\r\n")
                if line.startswith(disk + "  ")]

    def test_log_path_forms(self):
        cases = [
            # title, switch, C current, D current, directories to make, shown path, host file
            ("/L alone", "/L", "", "", [], "C:\\VELDAR.LOG", ("C", "VELDAR.LOG")),
            ("a bare drive", "/L:D:", "", "", [], "D:\\VELDAR.LOG", ("D", "VELDAR.LOG")),
            ("a directory", "/L:D:\\LOGS\\", "", "", ["D/Logs"], "D:\\Logs\\VELDAR.LOG", ("D", "Logs/VELDAR.LOG")),
            ("a name in the current directory", "/L:RUN.LOG", "Work", "", ["C/Work"], "C:\\Work\\RUN.LOG",
             ("C", "Work/RUN.LOG")),
            ("a name typed in lower case", "/l:run.log", "Work", "", ["C/Work"], "C:\\Work\\RUN.LOG",
             ("C", "Work/RUN.LOG")),
            ("a drive and a relative name", "/L:D:RUN.LOG", "", "Logs", ["D/Logs"], "D:\\Logs\\RUN.LOG",
             ("D", "Logs/RUN.LOG")),
            ("a parent directory", "/L:..\\RUN.LOG", "Work\\Deep", "", ["C/Work/Deep"], "C:\\Work\\RUN.LOG",
             ("C", "Work/RUN.LOG")),
            ("the root of the default drive", "/L:\\RUN.LOG", "Work", "", ["C/Work"], "C:\\RUN.LOG",
             ("C", "RUN.LOG")),
            ("a name longer than eight and three", "/L:D:\\AVERYLONGLOGFILENAME.TEXT", "", "", [],
             "D:\\AVERYLONGLOGFILENAME.TEXT", ("D", "AVERYLONGLOGFILENAME.TEXT")),
        ]
        for title, switch, c_current, d_current, dirs, shown, (drive, rel) in cases:
            with self.subTest(title):
                m = Machine()
                self.addCleanup(m.cleanup)
                roots = {"C": m.fixed("C", current=c_current), "D": m.fixed("D", current=d_current)}
                e = m.fixed("E")
                for d in dirs:
                    (roots[d[0]] / d[2:]).mkdir(parents=True, exist_ok=True)
                build(roots["C"], TREE)
                r = self.backup(m, [switch])
                self.assertEqual(r.code, 0, r.stderr)
                self.assertIn(MSG_LOGGING_TO + shown.encode() + b".", r.stdout)
                log = (roots[drive] / rel).read_bytes()
                self.assertTrue(log.startswith(b"\r\n"))
                self.assertFalse(log.endswith(b"\r\n"))
                self.assertEqual(self.entry_lines(log), TREE_LINES)
                self.assertEqual(listing(r.stdout), TREE_LINES)
                read_set([e], fixed=True)

    def test_log_cannot_be_opened(self):
        for title, switch in [("empty name", "/L:"), ("missing directory", "/L:D:\\NOPE\\RUN.LOG")]:
            with self.subTest(title):
                m, c, d, e = self.machine()
                r = self.backup(m, [switch])
                self.assertEqual(r.code, 4, r.stderr)
                self.assertIn(MSG_CANNOT_OPEN_LOG, r.stderr)
                self.assertEqual(listing(r.stdout), [])
                self.assertFalse((e / "VELDAR" / "CONTROL.001").exists())

    def test_heading_in_each_date_order(self):
        cases = [
            # date order, date separator as profiled, as shown, time separator
            ("MDY", "-", "-", ":"),
            ("MDY", "/", "/", ":"),
            ("DMY", "space", " ", ":"),
            ("DMY", ".", ".", "."),
            ("YMD", "/", "/", ":"),
            ("YMD", "space", " ", "."),
            ("YMD", "-", "-", ":"),
        ]
        for order, profiled, shown, time_sep in cases:
            with self.subTest(f"{order} {profiled!r} {time_sep!r}"):
                m, c, d, e = self.machine()
                m.set("country", "date_order", order)
                m.set("country", "date_separator", profiled)
                m.set("country", "time_separator", time_sep)
                r, days = dates_around(lambda: self.backup(m, ["/L:D:\\RUN.LOG"]))
                self.assertEqual(r.code, 0, r.stderr)
                log = (d / "RUN.LOG").read_bytes().decode("latin-1")
                heading = HEADING.match(log)
                self.assertIsNotNone(heading, log)
                wanted = set()
                for y, mo, dd in days:
                    wanted.add({"MDY": f"{mo}{shown}{dd:02}{shown}{y}",
                                "DMY": f"{dd}{shown}{mo:02}{shown}{y}",
                                "YMD": f"{y}{shown}{mo:02}{shown}{dd:02}"}[order])
                self.assertIn(heading.group("date"), wanted)
                t = re.escape(time_sep)
                self.assertRegex(heading.group("time"), rf"^(?:[1-9]|1\d|2[0-3]|0){t}[0-5]\d{t}[0-5]\d$")
                self.assertEqual(self.entry_lines(log.encode("latin-1")), TREE_LINES)

    def test_second_run_appends(self):
        m, c, d, e = self.machine()
        first = self.backup(m, ["/L:D:\\RUN.LOG"])
        self.assertEqual(first.code, 0, first.stderr)
        log1 = (d / "RUN.LOG").read_bytes()
        (c / "Src" / "NEW.TXT").write_bytes(b"new")
        second = self.backup(m, ["/L:D:\\RUN.LOG"])
        self.assertEqual(second.code, 0, second.stderr)
        log2 = (d / "RUN.LOG").read_bytes()
        self.assertTrue(log2.startswith(log1))
        rest = log2[len(log1):]
        self.assertIsNotNone(HEADING.match(rest.decode("latin-1")))
        self.assertEqual(self.entry_lines(rest),
                         ["C:\\Src\\a.txt", "C:\\Src\\B.TXT", "C:\\Src\\NEW.TXT", "C:\\Src\\DIR1\\C.TXT",
                          "C:\\Src\\DIR2"])
        headings = [line for line in log2.split(b"\r\n")[1:] if not line.startswith(b"001  ")]
        self.assertEqual(len(headings), 2, log2)

    def test_log_line_falls_short(self):
        cases = [
            # title, write of the log that falls short, bytes it writes, entries logged before
            ("the heading", 1, 3, []),
            ("the first entry line", 2, 5, []),
            ("the third entry line", 4, 9, ["C:\\Src\\a.txt", "C:\\Src\\B.TXT"]),
        ]
        prompt = message_text(1664)
        for title, n, count, logged in cases:
            with self.subTest(title):
                m, c, d, e = self.machine()
                m.add_fault(f"short = write *\\RUN.LOG {n} {count}")
                r = self.backup(m, ["/L:D:\\RUN.LOG"])
                self.assertEqual(r.code, 0, r.stderr)
                self.assertEqual(r.stderr.count(prompt), 1)
                self.assertEqual(listing(r.stdout), TREE_LINES)
                # n - 1 whole lines, then the CR LF and the first bytes of line n.
                pieces = (d / "RUN.LOG").read_bytes().split(b"\r\n")
                self.assertEqual(pieces[0], b"")
                whole, partial = pieces[1:-1], pieces[-1]
                self.assertEqual(len(whole), n - 1)
                self.assertEqual(len(partial) + 2, count)
                self.assertEqual(self.entry_lines(b"\r\n".join([b""] + whole)), logged)
                s = read_set([e], fixed=True)
                self.assertEqual(len(s.files), 3)

    def test_log_file_skipped_only_in_its_own_directory(self):
        m, c, d, e = self.machine()
        build(c, ["Src/DIR1/RUN.LOG"])
        r = self.backup(m, ["/L:C:\\SRC\\RUN.LOG"])
        self.assertEqual(r.code, 0, r.stderr)
        lines = listing(r.stdout)
        self.assertNotIn("C:\\Src\\RUN.LOG", lines)
        self.assertIn("C:\\Src\\DIR1\\RUN.LOG", lines)
        s = read_set([e], fixed=True)
        self.assertNotIn("Src\\RUN.LOG", s.files)
        self.assertEqual(s.files["Src\\DIR1\\RUN.LOG"], b"Src/DIR1/RUN.LOG")

    def test_file_that_cannot_be_opened_is_listed_not_logged(self):
        m, c, d, e = self.machine()
        m.add_fault("fail = open *\\SRC\\B.TXT * 32")
        r = m.run(["C:\\SRC\\*.TXT", "E:", "/L:D:\\RUN.LOG"], stdin=b"\r\n" * 4, timeout=60)
        self.assertEqual(r.code, 2, r.stderr)
        self.assertEqual(listing(r.stdout), ["C:\\Src\\a.txt", "C:\\Src\\B.TXT"])
        self.assertIn(MSG_NOT_BACKED_UP, r.stderr)
        self.assertEqual(self.entry_lines((d / "RUN.LOG").read_bytes()), ["C:\\Src\\a.txt"])

    def test_log_on_a_fixed_target(self):
        m, c, d, e = self.machine()
        r = self.backup(m, ["/L:E:\\RUN.LOG"])
        self.assertEqual(r.code, 0, r.stderr)
        log = (e / "RUN.LOG").read_bytes()
        self.assertIsNotNone(HEADING.match(log.decode("latin-1")))
        self.assertEqual(self.entry_lines(log), TREE_LINES)
        read_set([e], fixed=True)

    def test_failed_close_of_a_log_on_a_fixed_target(self):
        # The log is one of the target's files: its close failing at the end
        # is a write error, after the set itself has been finished.
        m, c, d, e = self.machine()
        m.add_fault("fail = close *\\RUN.LOG 1 29")
        r = self.backup(m, ["/L:E:\\RUN.LOG"])
        self.assertEqual(r.code, 4, r.stderr)
        self.assertTrue(r.stderr.endswith(M2095), r.stderr)
        self.assertEqual(listing(r.stdout), TREE_LINES)
        s = read_set([e], fixed=True)
        self.assertEqual(len(s.files), 3)

    def test_failed_close_of_a_log_elsewhere_is_no_write_error(self):
        m, c, d, e = self.machine()
        m.add_fault("fail = close *\\RUN.LOG 1 29")
        r = self.backup(m, ["/L:D:\\RUN.LOG"])
        self.assertEqual(r.code, 0, r.stderr)
        self.assertNotIn(M2095, r.stderr)

    def diskette_run(self, faults=(), answer_1664=False):
        """Backs up one file larger than a 360 KB diskette and a small one
        onto two diskettes in A, with the log on A; returns the result, both
        diskettes and the large file's bytes."""
        m = Machine()
        self.addCleanup(m.cleanup)
        c = m.fixed("C")
        m.bay("A")
        d1 = m.formatted_diskette("d1", size=360)
        d2 = m.formatted_diskette("d2", size=360)
        (c / "Src").mkdir()
        big = bytes(range(256)) * 1600  # larger than one 360 KB diskette
        (c / "Src" / "BIG.BIN").write_bytes(big)
        (c / "Src" / "SMALL.TXT").write_bytes(b"small")
        m.insert("A", d1)
        for fault in faults:
            m.add_fault(fault)
        steps = [Step(b"Press Enter", send=b"\r\n")]
        if answer_1664:
            steps.append(Step(message_text(1664), send=b"\r\n"))
        steps += [
            Step(b"diskette 02 ", eject="A", insert=("A", d2)),
            Step(b"Press Enter", send=b"\r\n"),
        ]
        r = m.run(["C:\\SRC", "A:", "/L:A:\\RUN.LOG"], operator=steps, timeout=60)
        return r, d1, d2, big

    def test_log_on_diskette_target_follows_each_disk(self):
        r, d1, d2, big = self.diskette_run()
        self.assertEqual(r.code, 0, r.stderr)
        self.assertEqual(r.unmatched, [])
        log1 = (d1 / "RUN.LOG").read_bytes()
        log2 = (d2 / "RUN.LOG").read_bytes()
        for log in (log1, log2):
            self.assertIsNotNone(HEADING.match(log.decode("latin-1")), log)
        self.assertEqual(self.entry_lines(log1, "001"), ["C:\\Src\\BIG.BIN"])
        self.assertEqual(self.entry_lines(log2, "002"), ["C:\\Src\\BIG.BIN", "C:\\Src\\SMALL.TXT"])
        s = read_set([d1, d2])
        self.assertEqual(s.files["Src\\BIG.BIN"], big)


    def test_failed_close_of_a_log_at_the_change_of_diskette(self):
        # Disk 1 is finished and its log closed before diskette 2 is asked
        # for; the close failing ends the run there with a write error.
        r, d1, d2, big = self.diskette_run(["fail = close *\\RUN.LOG 1 29"])
        self.assertEqual(r.code, 4, r.stderr)
        self.assertTrue(r.stderr.endswith(M2095), r.stderr)
        self.assertNotIn(b"diskette 02", r.stderr)
        self.assertFalse((d2 / "CONTROL.002").exists())

    def test_log_on_diskette_target_stops_for_good(self):
        # The first entry line on disk 1 falls short: logging stops there and
        # the log is not taken up again on disk 2.
        r, d1, d2, big = self.diskette_run(["short = write *\\RUN.LOG 2 5"], answer_1664=True)
        self.assertEqual(r.code, 0, r.stderr)
        self.assertEqual(r.stderr.count(message_text(1664)), 1)
        log1 = (d1 / "RUN.LOG").read_bytes()
        self.assertIsNotNone(HEADING.match(log1.decode("latin-1")), log1)
        self.assertTrue(log1.endswith(b"\r\n001"), log1)
        self.assertFalse((d2 / "RUN.LOG").exists())
        s = read_set([d1, d2])
        self.assertEqual(s.files["Src\\BIG.BIN"], big)
        self.assertEqual(s.files["Src\\SMALL.TXT"], b"small")


if __name__ == "__main__":
    unittest.main()
