"""Formatting blank target diskettes through the formatter program: the
command line of every case, the label it gives, the loop for a diskette that
stays unreadable, the default drive while it runs, and a missing formatter.

The formatter the command finds is a recording stand-in installed as
FORMAT.COM in a programs directory of the test's own: it notes the arguments
it was given and then runs the real formatter of the build, or, when told to,
leaves the diskette as it is."""

import json
import os
import sys
import unittest

import harness
from archive_reader import read_set
from harness import Machine, Step, read_volume
from disk_fixtures import (CRLF, DISKETTE_360_FREE, ENTER, diskette_script, listing, m19, m21, m1676, m1679,
                           m1683, m1684, m1689, make_tree, pattern_bytes, prompts)
from expected_texts import first_line

RECORDER = """#!{python}
import json, os, sys
with open({calls!r}, "a") as f:
    f.write(json.dumps(sys.argv[1:]) + "\\n")
skips = {skips!r}
if os.path.exists(skips):
    left = int(open(skips).read())
    if left > 0:
        open(skips, "w").write(str(left - 1))
        sys.exit(1)
# The real formatter's own lines go to a file of their own, so standard
# error of the run holds nothing but the command's messages.
err = os.open({errors!r}, os.O_WRONLY | os.O_CREAT | os.O_APPEND, 0o644)
os.dup2(err, 2)
os.execv({real!r}, [{real!r}] + sys.argv[1:])
"""


class Formatting(unittest.TestCase):
    def setUp(self):
        self.m = Machine()
        self.addCleanup(self.m.cleanup)
        self.c = self.m.fixed("C")
        self.m.bay("A")
        self.programs = self.m.root / "programs"
        self.programs.mkdir()
        self.calls = self.m.root / "format-calls.jsonl"
        self.skips = self.m.root / "format-skips"
        recorder = self.programs / "FORMAT.COM"
        recorder.write_text(RECORDER.format(python=sys.executable, calls=str(self.calls), skips=str(self.skips),
                                            errors=str(self.m.root / "format-errors.txt"),
                                            real=str(harness.VELDAR_BIN / "FORMAT.COM")))
        recorder.chmod(0o755)
        self.m.set("machine", "programs", self.programs)

    def formatter_calls(self):
        """The argument lists the formatter was started with, in order."""
        if not self.calls.exists():
            return []
        return [json.loads(line) for line in self.calls.read_text().splitlines()]

    def diskettes(self, kinds, name):
        """Diskettes by kind: "blank", or the size in KB of a formatted one."""
        return [self.m.blank_diskette(f"{name}{n}") if kind == "blank" else
                self.m.formatted_diskette(f"{name}{n}", size=kind) for n, kind in enumerate(kinds, start=1)]

    def test_command_lines(self):
        # name, switches, diskettes, formatter arguments, labels and sizes after the run
        rows = [
            ("first, /F:720", ["/F:720"], ["blank"], ["A:/f:720"], [("VELDAR  001", "720")]),
            ("first, /F", ["/F"], ["blank"], ["A:"], [("VELDAR  001", "1440")]),
            ("first, no /F", [], ["blank"], ["A:/ONCE /v:VELDAR001"], [("VELDAR001", "1440")]),
            ("first readable, /F", ["/F"], [1440], [], [("VELDAR  001", "1440")]),
            ("later, a size", ["/F:720"], [360, "blank"], ["A:/ONCE /v:VELDAR002 /f:720"],
             [("VELDAR  001", "360"), ("VELDAR002", "720")]),
            ("later, /F without a size", ["/F"], [360, "blank"], ["A:/ONCE /v:VELDAR002"],
             [("VELDAR  001", "360"), ("VELDAR002", "1440")]),
            ("later, no /F", [], [360, "blank"], ["A:/ONCE /v:VELDAR002"],
             [("VELDAR  001", "360"), ("VELDAR002", "1440")]),
            ("third blank, /F:720", ["/F:720"], [360, 360, "blank"], ["A:/ONCE /v:VELDAR003 /f:720"],
             [("VELDAR  001", "360"), ("VELDAR  002", "360"), ("VELDAR003", "720")]),
        ]
        for n, (name, switches, kinds, arguments, volumes) in enumerate(rows):
            with self.subTest(name):
                self.calls.unlink(missing_ok=True)
                size = (len(kinds) - 1) * DISKETTE_360_FREE + 1000
                data = pattern_bytes(size, seed=n)
                make_tree(self.c, {f"S{n}/FILE.BIN": data})
                disks = self.diskettes(kinds, f"row{n}-")
                self.m.insert("A", disks[0])
                r = self.m.run([f"C:\\S{n}", "A:"] + switches, operator=diskette_script("A", disks))
                self.assertEqual(r.code, 0, r)
                self.assertEqual(r.unmatched, [])
                self.assertEqual(self.formatter_calls(), [[a] for a in arguments])
                got = [(read_volume(d)["label"], read_volume(d)["size"]) for d in disks]
                self.assertEqual(got, volumes)
                self.assertEqual(read_set(disks).files, {f"S{n}\\FILE.BIN": data})
                if len(kinds) == 1:
                    formatted = CRLF + CRLF if arguments else b""
                    line = listing(f"C:\\S{n}\\FILE.BIN".encode())
                    self.assertEqual(r.stdout, formatted + m1683() + m1684(1) + line + CRLF)
                    self.assertEqual(r.stderr, prompts(1))

    def test_diskette_that_stays_unreadable(self):
        make_tree(self.c, {"SRC/A.TXT": b"alpha"})
        d1 = self.m.blank_diskette("d1")
        self.m.insert("A", d1)
        # The first formatting leaves the diskette blank. At the prompts that
        # follow, the drive is found empty, then write-protected (the fifth
        # test of the root answers 19), and then formatting is tried again.
        self.skips.write_text("1")
        self.m.add_fault("fail = find_first A:\\* 5 19")
        steps = [Step(b"Press Enter", send=ENTER),
                 Step(b"Press Enter", eject="A", send=ENTER),
                 Step(first_line(m21()), insert=("A", d1)),
                 Step(b"Press Enter", send=ENTER),
                 Step(b"Press Enter", send=ENTER)]
        r = self.m.run(["C:\\SRC", "A:"], operator=steps)
        self.assertEqual(r.code, 0, r)
        self.assertEqual(r.unmatched, [])
        self.assertEqual(r.stderr, prompts(1) + prompts(1) + m21() + prompts(1) + m19() + prompts(1))
        self.assertEqual(r.stdout, CRLF + CRLF + m1683() + m1684(1) + listing(b"C:\\SRC\\A.TXT") + CRLF)
        self.assertEqual(self.formatter_calls(), [["A:/ONCE /v:VELDAR001"]] * 2)
        self.assertEqual(read_volume(d1)["label"], "VELDAR001")
        self.assertEqual(read_set([d1]).files, {"SRC\\A.TXT": b"alpha"})

    def test_readable_diskette_put_in_after_a_failed_formatting(self):
        make_tree(self.c, {"SRC/A.TXT": b"alpha"})
        d1 = self.m.blank_diskette("d1")
        ready = self.m.formatted_diskette("ready", label="OLD")
        self.m.insert("A", d1)
        self.skips.write_text("1")
        steps = [Step(b"Press Enter", send=ENTER), Step(b"Press Enter", insert=("A", ready), send=ENTER)]
        r = self.m.run(["C:\\SRC", "A:"], operator=steps)
        self.assertEqual(r.code, 0, r)
        self.assertEqual(self.formatter_calls(), [["A:/ONCE /v:VELDAR001"]])
        # Not made by the formatter, so it is labelled when the disk ends.
        self.assertEqual(read_volume(ready)["label"], "VELDAR  001")
        self.assertEqual(read_set([ready]).files, {"SRC\\A.TXT": b"alpha"})

    def trace_ops(self):
        """(operation, argument text) of every line of the trace."""
        ops = []
        for line in self.m.trace_path.read_text(errors="replace").splitlines():
            fields = line.split(None, 2)
            ops.append((fields[1], fields[2] if len(fields) > 2 else ""))
        return ops

    def test_start_drive_is_default_while_formatting(self):
        # name, source drive, drives selected from the medium test before the
        # formatter to the first message after formatting
        rows = [("source on another drive", "D", ["C:", "D:"]), ("source on the start drive", "C", [])]
        self.m.fixed("D")
        for name, source, selected in rows:
            with self.subTest(name):
                root = self.c if source == "C" else self.m.root / "drives" / "D"
                make_tree(root, {"SRC/A.TXT": b"alpha"})
                d = self.m.blank_diskette("d-" + source)
                self.m.insert("A", d)
                self.m.enable_trace(self.m.root / f"trace-{source}.txt")
                r = self.m.run([f"{source}:\\SRC", "A:"], stdin=ENTER)
                self.assertEqual(r.code, 0, r)
                ops = self.trace_ops()
                at = [i for i, (op, _) in enumerate(ops) if op == "exec_program"]
                self.assertEqual(len(at), 1, ops)
                before = max(i for i, (op, args) in enumerate(ops[:at[0]])
                             if op == "find_first" and args.startswith("A:\\* 0x17"))
                after = min(i for i, (op, _) in enumerate(ops) if i > at[0] and op == "get_message")
                drives = [args.split()[0] for op, args in ops[before:after] if op == "select_disk"]
                self.assertEqual(drives, selected)

    def test_append_never_formats_its_first_diskette(self):
        make_tree(self.c, {"SRC/A.TXT": b"alpha", "BIG/BIG.BIN": pattern_bytes(DISKETTE_360_FREE)})
        blank = self.m.blank_diskette("blank")
        self.m.insert("A", blank)
        r = self.m.run(["C:\\SRC", "A:", "/A"], stdin=ENTER)
        self.assertEqual(r.code, 4, r)
        self.assertEqual(r.stderr, m1689() + m1679())
        self.assertEqual(self.formatter_calls(), [])
        self.assertEqual(os.listdir(blank), [])

        # Later diskettes of an append run are formatted like any other.
        d1 = self.m.formatted_diskette("d1", size=360)
        d2 = self.m.blank_diskette("d2")
        self.m.insert("A", d1)
        self.assertEqual(self.m.run(["C:\\SRC", "A:"], stdin=ENTER).code, 0)
        r = self.m.run(["C:\\BIG", "A:", "/A"], operator=diskette_script("A", [d1, d2]))
        self.assertEqual(r.code, 0, r)
        self.assertEqual(self.formatter_calls(), [["A:/ONCE /v:VELDAR002"]])
        self.assertEqual(read_volume(d2)["label"], "VELDAR002")
        self.assertEqual(set(read_set([d1, d2]).files), {"SRC\\A.TXT", "BIG\\BIG.BIN"})

    def test_no_formatter(self):
        make_tree(self.c, {"SRC/A.TXT": b"alpha"})
        empty = self.m.root / "no-programs"
        empty.mkdir()
        self.m.set("machine", "programs", empty)
        d1 = self.m.blank_diskette("d1")
        self.m.insert("A", d1)
        r = self.m.run(["C:\\SRC", "A:"], stdin=ENTER)
        self.assertEqual(r.code, 6, r)
        self.assertEqual(r.stderr, prompts(1) + m1676())
        self.assertEqual(r.stdout, CRLF)
        self.assertEqual(os.listdir(d1), [])


if __name__ == "__main__":
    unittest.main()
