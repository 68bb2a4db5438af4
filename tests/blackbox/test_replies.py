"""Replies to prompts: from a file, a pipe and a terminal, with the echo that
keeps a reply visible in redirected output, the end of redirected input,
the 261-byte limit, double-byte replies; and Ctrl+C or Ctrl+Break at a
prompt and during a copy.

The prompts used are the command's own: the source-diskette prompt 1686
(the source is diskette drive A) and the warning 1682 before \\VELDAR of
fixed target D is emptied.
"""

import signal
import unittest

from archive_reader import read_set
from expected_texts import M1390, M2056, M2093, m1682, m1686
from harness import VELDAR_BIN, Machine, Step

M1682 = m1682(b"D")
M1686 = m1686(b"A")

SOURCE_ON_DISKETTE = ["A:\\", "D:"]


def make_machine(test, code_page=None, old_set=False):
    """Diskette A holds one source file; D is an empty fixed target, or one
    whose \\VELDAR already holds a file (old_set)."""
    m = Machine()
    test.addCleanup(m.cleanup)
    disk = m.formatted_diskette("src")
    (disk / "FILE.TXT").write_bytes(b"data")
    m.bay("A")
    m.insert("A", disk)
    d = m.fixed("D")
    if old_set:
        (d / "VELDAR").mkdir()
        (d / "VELDAR" / "OLD.TXT").write_bytes(b"old")
    c = m.fixed("C") / "SRC"
    c.mkdir()
    (c / "FILE.TXT").write_bytes(b"data")
    m.set("machine", "default_drive", "C")
    m.set("country", "date_order", "MDY")
    m.set("country", "date_separator", "-")
    m.set("country", "time_separator", ":")
    if code_page:
        m.set("country", "code_page", code_page)
    return m


def run_redirected(m, args, data, stdin_file, stdout_file):
    """Runs veldar with data on standard input, from a file or through a
    pipe, and standard output to a file or a pipe. Returns (stdout, stderr,
    exit code)."""
    script = 'exec "$0" "$@"'
    env = {}
    stdin = data
    if stdin_file:
        reply = m.root / "reply.bin"
        reply.write_bytes(data)
        script += ' <"$VELDAR_REPLY_FILE"'
        env["VELDAR_REPLY_FILE"] = reply
        stdin = b""
    out = m.root / "stdout.bin"
    if stdout_file:
        script += ' >"$VELDAR_STDOUT_FILE"'
        env["VELDAR_STDOUT_FILE"] = out
    r = m.run(["-c", script, str(VELDAR_BIN / "veldar")] + list(args), program="/bin/sh", stdin=stdin, env=env)
    return (out.read_bytes() if stdout_file else r.stdout), r.stderr, r.code


# name, code page, input, echo of the lines taken
ACCEPTED = [
    ("empty reply", None, b"\r\n", b"\r\n"),
    ("reply with text", None, b"go on\r\n", b"go on\r\n"),
    ("only the first line is taken", None, b"one\r\ntwo\r\n", b"one\r\n"),
    ("a lone LF stays in the line", None, b"a\nb\r\n", b"a\nb\r\n"),
    ("a lone CR stays in the line", None, b"a\rb\r\n", b"a\rb\r\n"),
    ("reply of 261 bytes", None, b"x" * 259 + b"\r\n", b"x" * 259 + b"\r\n"),
    ("second byte CR does not end the line", "932", b"\x81\r\n\r\n", b"\x81\r\n\r\n"),
    ("same bytes in a single-byte code page", None, b"\x81\r\n\r\n", b"\x81\r\n"),
]


class Accepted(unittest.TestCase):
    """A file on standard input is echoed, as is any input when standard
    output is a file; a pipe into a pipe is not."""

    def test_rows(self):
        for name, code_page, data, line in ACCEPTED:
            with self.subTest(name):
                runs = {}
                for stdin_file in (False, True):
                    for stdout_file in (False, True):
                        m = make_machine(self, code_page)
                        runs[stdin_file, stdout_file] = run_redirected(
                            m, SOURCE_ON_DISKETTE, data, stdin_file, stdout_file)
                plain, stderr, code = runs[False, False]
                self.assertEqual((stderr, code), (M1686, 0))
                self.assertIn(b"FILE.TXT", plain)
                self.assertEqual(runs[True, False], (line + plain, M1686, 0))
                self.assertEqual(runs[True, True], (line + plain, M1686, 0))
                self.assertEqual(runs[False, True], (line + plain, M1686, 0))

    def test_each_prompt_takes_one_line(self):
        outputs = []
        for stdin_file in (False, True):
            m = make_machine(self, old_set=True)
            outputs.append(run_redirected(m, SOURCE_ON_DISKETTE, b"first\r\nsecond\r\n", stdin_file, False))
        plain, echoed = outputs
        self.assertEqual(plain[1:], (M1686 + M1682, 0))
        self.assertEqual(echoed, (b"first\r\nsecond\r\n" + plain[0], M1686 + M1682, 0))


# name, input, standard error after the prompt
ENDED = [
    ("empty input", b"", M2056),
    ("input that ends inside a line", b"abc", M2056),
    ("reply of 262 bytes", b"x" * 260 + b"\r\n", b""),
    ("LF-only lines never end", b"line\n" * 100, b""),
]


class Ended(unittest.TestCase):
    """Input that ends before a line does, or a reply that grows too long,
    ends the run unfinished: nothing is backed up, exit code 4."""

    def test_rows(self):
        for name, data, after in ENDED:
            for stdin_file in (False, True):
                with self.subTest(name, from_file=stdin_file):
                    m = make_machine(self)
                    r = run_redirected(m, SOURCE_ON_DISKETTE, data, stdin_file, False)
                    self.assertEqual(r, (b"", M1686 + after, 4))
                    self.assertFalse((m.root / "drives" / "D" / "VELDAR").exists())


class Terminal(unittest.TestCase):
    """Standard input a terminal: keyboard mode when standard output is a
    file, the terminal's own line editing and echo otherwise."""

    def test_keyboard_mode_echoes_into_the_output_file(self):
        m = make_machine(self)
        r = m.run_pty(SOURCE_ON_DISKETTE, keys=[(b"Press Enter", b"abc\r")], stdout_to_file=True)
        self.assertEqual(r.code, 0, r.screen)
        self.assertTrue(r.stdout.startswith(b"abc\r\n"), r.stdout)
        self.assertIn(b"FILE.TXT", r.stdout)
        self.assertNotIn(b"abc", r.screen)

    def test_keyboard_mode_leaves_every_key_but_enter_alone(self):
        # The terminal neither translates line ends nor takes Ctrl+S and
        # Ctrl+Q for flow control: those keys are part of the reply.
        cases = [
            # title, keys typed, reply echoed into the output file
            ("Ctrl+J inside a reply", b"a\nb\r", b"a\nb\r\n"),
            ("Ctrl+S and Ctrl+Q", b"a\x13b\x11c\r", b"a\x13b\x11c\r\n"),
            ("Ctrl+J alone, then Enter", b"\n\r", b"\n\r\n"),
        ]
        for title, typed, echoed in cases:
            with self.subTest(title):
                m = make_machine(self)
                r = m.run_pty(SOURCE_ON_DISKETTE, keys=[(b"Press Enter", typed)], stdout_to_file=True)
                self.assertEqual(r.code, 0, r.screen)
                self.assertTrue(r.stdout.startswith(echoed), r.stdout)
                self.assertIn(b"FILE.TXT", r.stdout)

    def test_keyboard_mode_discards_type_ahead(self):
        m = make_machine(self)
        r = m.run_pty(SOURCE_ON_DISKETTE, keys=[(b"", b"zzz"), (b"Press Enter", b"abc\r")], stdout_to_file=True)
        self.assertEqual(r.code, 0, r.screen)
        self.assertTrue(r.stdout.startswith(b"abc\r\n"), r.stdout)

    def test_keyboard_mode_limit(self):
        for typed, code in ((b"x" * 260, 0), (b"x" * 261, 4)):
            with self.subTest(characters=len(typed)):
                m = make_machine(self)
                r = m.run_pty(SOURCE_ON_DISKETTE, keys=[(b"Press Enter", typed + b"\r")], stdout_to_file=True)
                self.assertEqual(r.code, code, r.screen)
                if code == 0:
                    self.assertTrue(r.stdout.startswith(typed + b"\r\n"))
                else:
                    self.assertEqual(r.stdout, b"")

    def test_terminal_output_is_left_to_the_terminal(self):
        m = make_machine(self)
        r = m.run_pty(SOURCE_ON_DISKETTE, keys=[(b"Press Enter", b"abc\r")])
        self.assertEqual(r.code, 0, r.screen)
        self.assertEqual(r.screen.count(b"abc"), 1, r.screen)
        self.assertIn(b"FILE.TXT", r.screen)


class Interrupted(unittest.TestCase):
    """Ctrl+C or Ctrl+Break at a prompt once the handler is installed: a line
    break, 1390, exit code 3, and the target left as it was."""

    def test_signals(self):
        for sig in (signal.SIGINT, signal.SIGQUIT):
            with self.subTest(signal=sig.name):
                m = make_machine(self, old_set=True)
                r = m.run(["C:\\SRC", "D:"], operator=[Step(b"Press Enter", signal=sig), Step(b"not shown")])
                self.assertEqual((r.stdout, r.stderr, r.code), (b"\r\n", M1682 + M1390, 3))
                self.assertEqual((m.root / "drives" / "D" / "VELDAR" / "OLD.TXT").read_bytes(), b"old")

    def test_ctrl_c_typed_at_the_terminal(self):
        m = make_machine(self, old_set=True)
        r = m.run_pty(["C:\\SRC", "D:"], keys=[(b"Press Enter", b"\x03")])
        self.assertEqual(r.code, 3, r.screen)
        self.assertTrue(r.screen.endswith(b"\r\n" + M1390), r.screen)
        self.assertTrue((m.root / "drives" / "D" / "VELDAR" / "OLD.TXT").exists())

    def test_ctrl_break_during_a_copy(self):
        """At a source read the set is finished without the file being
        copied; while a data write is being issued the target is left as it
        is. Both say that the last file shown was not backed up."""

        def machine():
            m = make_machine(self)
            src = m.root / "drives" / "C" / "SRC"
            (src / "FILE.TXT").unlink()
            (src / "FIRST.TXT").write_bytes(b"first")
            (src / "SECOND.TXT").write_bytes(bytes(range(256)) * 1000)
            m.enable_trace()
            return m

        m = machine()
        r = m.run(["C:\\SRC", "D:"])
        self.assertEqual(r.code, 0, r.stderr)
        calls = [line.split(" ", 2) for line in m.trace_path.read_text().splitlines()]
        opened = next(i for i, c in enumerate(calls) if c[1] == "open" and "SECOND.TXT" in c[2])
        second_read = [c[0] for c in calls[opened:] if c[1] == "read"][1]
        first_write = next(c[0] for c in calls[opened:] if c[1] == "write_async")

        for name, at, finished in (("source read", second_read, True), ("data write", first_write, False)):
            with self.subTest(name):
                m = machine()
                m.add_fault(f"break = {at}")
                r = m.run(["C:\\SRC", "D:"])
                self.assertEqual((r.stderr, r.code), (M2093 + M1390, 3))
                self.assertTrue(r.stdout.endswith(b"\\SECOND.TXT\r\n\r\n"), r.stdout)
                s = read_set([m.root / "drives" / "D"], fixed=True, require_end=False)
                self.assertEqual(s.ended, finished)
                if finished:
                    self.assertEqual([n.split("\\")[-1] for n in s.files], ["FIRST.TXT"])

if __name__ == "__main__":
    unittest.main()
