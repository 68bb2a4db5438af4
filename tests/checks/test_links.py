"""The link check itself: fed three objects that call each other in a ring
(ring_a -> ring_b -> ring_c -> ring_a), each in a library of its own, it
must find the ring wherever rooms cut it, and only then; given the order of
the rooms, it must also find an arrow that goes up or sideways in it where
the ring is open.

VELDAR_RING_LIBS holds the three libraries' paths, a, b and c, separated by
the platform's path separator; VELDAR_LINK_CHECK the check."""
import os
import re
import subprocess
import sys
import unittest

CHECK = os.environ["VELDAR_LINK_CHECK"]
LIBS = dict(zip("abc", os.environ["VELDAR_RING_LIBS"].split(os.pathsep)))


def rooms(layout):
    """'x=ab y=c' -> ['x=<lib a>,<lib b>', 'y=<lib c>']."""
    return [f"{room}={','.join(LIBS[o] for o in objects)}" for room, objects in
            (part.split("=") for part in layout.split())]


# title, rooms and the objects each holds, exit code, what the report must say
CASES = [
    ("three rooms in a ring", "a=a b=b c=c", 1,
     r"cycle between rooms a, b, c: a -> b -> c -> a\n(?s:.*)c -> a: ring_a\(int\)"),
    ("the ring open: nothing defines ring_c", "a=a b=b", 0, r"a -> b \(1 symbol\)\n(?s:.*)2 rooms, 1 arrows, 0 cycles"),
    ("two rooms, one holding two links", "ab=ab c=c", 1, r"cycle between rooms ab, c: ab -> c -> ab\n"),
    ("sub-rooms by their folder names", "sys/host=a sys/names=bc", 1,
     r"cycle between rooms sys/host, sys/names: sys/host -> sys/names -> sys/host\n"),
    ("one room holds the whole ring", "abc=abc", 0, r"1 rooms, 0 arrows, 0 cycles"),
]

# title, rooms, the rooms each room is linked with, exit code, what the report must say
ORDER_CASES = [
    ("an arrow up the order", "a=a b=b", "b=a", 1,
     r"0 cycles, 1 against the order\n(?s:.*)a -> b against the order, b is not below a: ring_b\(int\)"),
    ("the arrow down the order", "a=a b=b", "a=b", 0, r"1 arrows, 0 cycles, 0 against the order"),
    ("a room without a row has nothing below it", "a=a b=b", "b=", 1, r"a -> b against the order"),
    ("a ring is a cycle in any order", "a=a b=b c=c", "a=b b=c", 1,
     r"cycle between rooms a, b, c(?s:.*)c -> a against the order"),
]


def order(rows):
    """'a=b b=' -> ['--below', 'a=b', '--below', 'b=']."""
    return [word for row in rows.split() for word in ("--below", row)]


class LinkCheck(unittest.TestCase):
    def test_cycles(self):
        for title, layout, code, pattern in CASES:
            with self.subTest(title):
                run = subprocess.run([sys.executable, CHECK] + rooms(layout), capture_output=True, text=True)
                report = run.stdout + run.stderr
                self.assertEqual(run.returncode, code, report)
                self.assertRegex(report, re.compile(pattern), report)

    def test_order(self):
        for title, layout, rows, code, pattern in ORDER_CASES:
            with self.subTest(title):
                run = subprocess.run([sys.executable, CHECK] + order(rows) + rooms(layout), capture_output=True,
                                     text=True)
                report = run.stdout + run.stderr
                self.assertEqual(run.returncode, code, report)
                self.assertRegex(report, re.compile(pattern), report)

    def test_refuses_an_order_naming_no_room(self):
        run = subprocess.run([sys.executable, CHECK] + order("a=z") + rooms("a=a"), capture_output=True, text=True)
        self.assertNotEqual(run.returncode, 0)
        self.assertIn("--below a: z is no room given", run.stderr)

    def test_refuses_a_missing_library(self):
        run = subprocess.run([sys.executable, CHECK, "a=/nonexistent/liba.a"], capture_output=True, text=True)
        self.assertNotEqual(run.returncode, 0)
        self.assertIn("no library /nonexistent/liba.a", run.stderr)


if __name__ == "__main__":
    unittest.main()
