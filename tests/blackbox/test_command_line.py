"""The command line, the date and time switches and the start of a run.

Every row is a whole run on a scratch machine: fixed drives C (the source
tree) and D (a fixed target), diskette drive A (empty), network drive N,
and no drive Q. Rows that end in a message compare standard output,
standard error and the exit code byte for byte; rows that pass the command
line show what the switches selected from three files dated around the
turn of 1990.
"""

import os
import time
import unittest

import expected_texts
from expected_texts import M8, M15, M1001, M1069, M1210, M1667, M1668, M1671, M1677, m1685
from harness import Machine

# The date and time messages come after a line break of their own.
M1036 = expected_texts.CRLF + expected_texts.M1036
M1044 = expected_texts.CRLF + expected_texts.M1044


def m1678(letter):
    return b"The VELDAR command cannot format\r\ndrive " + letter + b".\r\n"


def echo(piece):
    """What an invalid switch puts on standard output before 1001."""
    return b"\r\n" + piece + b" - "


# Last-write times of the source files (local time).
FILE_TIMES = {
    "A.TXT": (1990, 12, 30, 23, 0, 0),
    "B.TXT": (1990, 12, 31, 10, 29, 58),
    "C.TXT": (1990, 12, 31, 10, 30, 0),
}

MDY = {"date_order": "MDY", "date_separator": "-", "time_separator": ":"}
MDY_SLASH = {"date_order": "MDY", "date_separator": "/", "time_separator": ":"}
DMY_DOT = {"date_order": "DMY", "date_separator": ".", "time_separator": "."}
YMD_BLANK = {"date_order": "YMD", "date_separator": "space", "time_separator": ":"}


def make_machine(test, country=MDY, default_drive="C"):
    """The scratch machine of every row, with its three source files."""
    m = Machine()
    test.addCleanup(m.cleanup)
    src = m.fixed("C") / "SRC"
    src.mkdir()
    for name, when in FILE_TIMES.items():
        path = src / name
        path.write_bytes(name.encode())
        stamp = time.mktime(when + (0, 0, -1))
        os.utime(path, (stamp, stamp))
    m.fixed("D")
    m.bay("A")
    m.network("N")
    m.set("machine", "default_drive", default_drive)
    for key, value in country.items():
        m.set("country", key, value)
    return m


def listed(stdout):
    """The names of the source files that the listing shows, in order."""
    return [name for line in stdout.split(b"\r\n")
            for name in FILE_TIMES if line.endswith(b"\\" + name.encode())]


SRC = "C:\\SRC"

# name, arguments, country, standard output, standard error
REFUSED = [
    ("no arguments", [], MDY, b"", M1667),
    ("source only", [SRC], MDY, b"", M1668),
    ("network path as source", ["\\\\SERVER\\SHARE", "A:"], MDY, b"", M1069),
    ("two backslashes after the drive", ["C:\\\\SRC", "A:"], MDY, b"", M1069),
    ("source drive not a letter", ["1:\\SRC", "A:"], MDY, b"", M15),
    ("source drive byte above 0x7F", [b"\xc4:\\SRC", "A:"], MDY, b"", M15),
    ("source drive that does not exist", ["Q:\\SRC", "A:"], MDY, b"", M15),
    ("network path as target", [SRC, "A:\\\\X"], MDY, b"", M1069),
    ("target drive not a letter", [SRC, "1:"], MDY, b"", M15),
    ("target without a colon", [SRC, "B"], MDY, b"", M1668),
    ("target drive that does not exist", [SRC, "Q:"], MDY, b"", M15),
    ("same drives", [SRC, "C:"], MDY, b"", M1671),
    ("same drives in lower case", ["c:\\src", "c:"], MDY, b"", M1671),
    ("source on the default drive", ["\\SRC", "C:"], MDY, b"", M1671),
    ("first fault wins: source letter before target colon", ["1:\\SRC", "B"], MDY, b"", M15),
    ("first fault wins: network path before target letter", ["C:\\\\X", "1:"], MDY, b"", M1069),
    ("unknown switch", [SRC, "A:", "/X"], MDY, echo(b"/X"), M1001),
    ("switches are upper-cased", [SRC, "a:", "/s/x"], MDY, echo(b"/X"), M1001),
    ("/S twice", [SRC, "A:", "/S", "/S"], MDY, echo(b"/S"), M1001),
    ("/S twice in one argument", [SRC, "A:", "/S/M/S"], MDY, echo(b"/S"), M1001),
    ("/S glued to the target and again", [SRC, "A:/S", "/S"], MDY, echo(b"/S"), M1001),
    ("/A twice", [SRC, "A:", "/A/A"], MDY, echo(b"/A"), M1001),
    ("/M twice", [SRC, "A:", "/M", "/M"], MDY, echo(b"/M"), M1001),
    ("/F and /F:720", [SRC, "A:", "/F", "/F:720"], MDY, echo(b"/F:720"), M1001),
    ("/T twice", [SRC, "A:", "/T:10", "/T:11"], MDY, echo(b"/T:11"), M1001),
    ("/D twice", [SRC, "A:", "/D:1-1-90/D:1-2-90"], MDY, echo(b"/D:1-2-90"), M1001),
    ("/SX", [SRC, "A:", "/SX"], MDY, echo(b"/SX"), M1001),
    ("/S/X", [SRC, "A:", "/S/X"], MDY, echo(b"/X"), M1001),
    ("a path after the target drive", [SRC, "A:\\X"], MDY, echo(b"\\X"), M1001),
    ("a switch without its slash", [SRC, "A:", "S"], MDY, echo(b"S"), M1001),
    ("two slashes in a row", [SRC, "A:", "/S//M"], MDY, echo(b"/"), M1001),
    ("a slash at the end", [SRC, "A:", "/S/"], MDY, echo(b"/"), M1001),
    ("/F size of five characters", [SRC, "A:", "/F:14400"], MDY, echo(b"/F:14400"), M1001),
    ("switch argument of 260 characters", [SRC, "A:", "/S" + "X" * 258], MDY,
     echo(b"/S" + b"X" * 258), M1001),
    ("/D without its colon is split at its slashes", [SRC, "A:", "/D12/31/90"], MDY, b"", M1036),
    ("date in another order", [SRC, "A:", "/D:31-12-90"], MDY, b"", M1036),
    ("date with one separator", [SRC, "A:", "/D:12-31"], MDY, b"", M1036),
    ("date switch without a date", [SRC, "A:", "/D:"], MDY, b"", M1036),
    ("bare /D", [SRC, "A:", "/D"], MDY, b"", M1036),
    ("blank-separated date with one argument after it", [SRC, "A:", "/D:90", "12"], YMD_BLANK, b"", M1036),
    ("slashes are not rewritten in a blank-separator country", [SRC, "A:", "/D:90/12/31"], YMD_BLANK, b"",
     M1036),
    ("hour 24", [SRC, "A:", "/T:24"], MDY, b"", M1044),
    ("nothing after the time separator", [SRC, "A:", "/T:10:"], MDY, b"", M1044),
    ("bare /T", [SRC, "A:", "/T"], MDY, b"", M1044),
    ("log switch without a name", [SRC, "A:", "/L:"], MDY, b"", M1677),
    ("/F with a fixed target", [SRC, "D:", "/F"], MDY, b"", m1678(b"D")),
    ("/F with a network target", [SRC, "N:", "/F:720"], MDY, b"", m1678(b"N")),
]


class Refused(unittest.TestCase):
    """Command lines that end the run with a message, exit code 4."""

    def test_rows(self):
        for name, args, country, stdout, stderr in REFUSED:
            with self.subTest(name):
                m = make_machine(self, country)
                r = m.run(args)
                self.assertEqual((r.stdout, r.stderr, r.code), (stdout, stderr, 4))


# name, arguments, country, files selected
SELECTED = [
    ("no switches", [SRC, "D:"], MDY, ["A.TXT", "B.TXT", "C.TXT"]),
    ("source on the default drive", ["\\SRC", "D:"], MDY, ["A.TXT", "B.TXT", "C.TXT"]),
    ("date with hyphens", [SRC, "D:", "/D:12-31-90"], MDY, ["B.TXT", "C.TXT"]),
    ("date with dots", [SRC, "D:", "/D:12.31.90"], MDY, ["B.TXT", "C.TXT"]),
    ("date with slashes", [SRC, "D:", "/D:12/31/90"], MDY, ["B.TXT", "C.TXT"]),
    ("date with slashes in a slash country", [SRC, "D:", "/D:12/31/90"], MDY_SLASH, ["B.TXT", "C.TXT"]),
    ("date with slashes glued to the target", [SRC, "D:/D:12/31/90"], MDY_SLASH, ["B.TXT", "C.TXT"]),
    ("date with slashes before a glued switch", [SRC, "D:", "/D:12/31/90/M"], MDY, ["B.TXT", "C.TXT"]),
    ("day first", [SRC, "D:", "/D:31.12.90"], DMY_DOT, ["B.TXT", "C.TXT"]),
    ("day first with slashes", [SRC, "D:", "/D:31/12/1990"], DMY_DOT, ["B.TXT", "C.TXT"]),
    ("year first with blanks", [SRC, "D:", "/D:90", "12", "31"], YMD_BLANK, ["B.TXT", "C.TXT"]),
    ("year first with blanks and a later switch", [SRC, "D:", "/D:1990", "12", "31", "/M"], YMD_BLANK,
     ["B.TXT", "C.TXT"]),
    ("year first with hyphens", [SRC, "D:", "/D:1990-12-30"], YMD_BLANK, ["A.TXT", "B.TXT", "C.TXT"]),
    ("time", [SRC, "D:", "/T:10:30"], MDY, ["A.TXT", "C.TXT"]),
    ("time with a dot", [SRC, "D:", "/T:10.30"], MDY, ["A.TXT", "C.TXT"]),
    ("time without its colon", [SRC, "D:", "/T10:30"], MDY, ["A.TXT", "C.TXT"]),
    ("hours only", [SRC, "D:", "/T:10"], MDY, ["A.TXT", "B.TXT", "C.TXT"]),
    ("odd seconds round down", [SRC, "D:", "/T:10:29:59"], MDY, ["A.TXT", "B.TXT", "C.TXT"]),
    ("time in a dot country", [SRC, "D:", "/T:10:30"], DMY_DOT, ["A.TXT", "C.TXT"]),
    ("time and date", [SRC, "D:", "/T:10:30", "/D:12-31-90"], MDY, ["C.TXT"]),
]


class Selected(unittest.TestCase):
    """Command lines that pass: the switches decide which files are copied."""

    def test_rows(self):
        for name, args, country, files in SELECTED:
            with self.subTest(name):
                m = make_machine(self, country)
                r = m.run(args)
                self.assertEqual((r.stderr, r.code), (b"", 0), r.stdout)
                self.assertEqual(listed(r.stdout), files)

    def test_nothing_selected(self):
        m = make_machine(self)
        r = m.run([SRC, "D:", "/D:1-1-91"])
        self.assertEqual((r.stdout, r.stderr, r.code),
                         (m1685(), b"", 1))


# Pairs of command lines that must give the same run.
SAME_RUN = [
    ("switches glued to the target", [SRC, "D:/S/M"], [SRC, "D:", "/S", "/M"]),
    ("switches glued together", [SRC, "D:", "/S/M/T:10"], [SRC, "D:", "/S", "/M", "/T:10"]),
    ("a size after /F is ignored without a colon", [SRC, "A:", "/FX"], [SRC, "A:", "/F"]),
]


class SameRun(unittest.TestCase):
    def test_pairs(self):
        for name, first, second in SAME_RUN:
            with self.subTest(name):
                results = []
                for args in (first, second):
                    m = make_machine(self)
                    r = m.run(args)
                    results.append((r.stdout, r.stderr, r.code))
                self.assertEqual(results[0], results[1])


class Start(unittest.TestCase):
    """The platform version check and the buffers of the run."""

    def test_wrong_version(self):
        m = make_machine(self)
        m.set("machine", "version", "20.10")
        r = m.run([SRC, "D:"])
        self.assertEqual((r.stdout, r.stderr, r.code), (b"", M1210, 4))
        self.assertFalse((m.root / "drives" / "D" / "VELDAR").exists())

    def test_version_checked_before_the_arguments(self):
        m = make_machine(self)
        m.set("machine", "version", "19.11")
        r = m.run([])
        self.assertEqual((r.stdout, r.stderr, r.code), (b"", M1210, 4))

    def test_failed_version_query_lets_the_run_go_on(self):
        m = make_machine(self)
        m.set("machine", "version", "20.10")
        m.add_fault("fail = get_version * * 1")
        r = m.run([])
        self.assertEqual((r.stdout, r.stderr, r.code), (b"", M1667, 4))

    def test_third_buffer_cannot_be_had(self):
        m = make_machine(self)
        m.enable_trace()
        m.add_fault("fail = alloc_segment * 3 8")
        r = m.run([SRC, "D:"])
        self.assertEqual((r.stdout, r.stderr, r.code), (b"", M8, 4))
        calls = [line.split() for line in m.trace_path.read_text().splitlines()]
        allocs = [c for c in calls if c[1] == "alloc_segment"]
        self.assertEqual([c[-1] for c in allocs[:3]], ["0", "0", "8"])
        given = {c[-2] for c in allocs[:2]}
        freed = [c[2] for c in calls if c[1] == "free_segment"]
        self.assertEqual(len(freed), 4)
        self.assertEqual(set(freed[:2]), given)
        self.assertFalse((m.root / "drives" / "D" / "VELDAR").exists())


if __name__ == "__main__":
    unittest.main()
