"""The ownership check itself, on a tree of its own: a state record with two
rooms' sub-records and the platform's, and one line of code at a time in a
file of the room alpha. Every kind of write into beta's record fails the
check, and so does every kind of write into the platform's record; reads,
alpha's own writes, comments and strings do not.

VELDAR_OWNERSHIP_CHECK is the check."""
import os
import pathlib
import subprocess
import sys
import tempfile
import unittest

CHECK = os.environ["VELDAR_OWNERSHIP_CHECK"]

STATE = """\
// --- the first room (src/alpha) ---
struct AlphaRecord {
    int count;       // a count
};

// --- the second room (src/beta, read by src/alpha) ---
struct BetaRecord {
    char name[8];    // a name
    int total = 1;   // a total
};

struct RunState : SysState {
    AlphaRecord alpha;
    BetaRecord beta;
};
"""

PLATFORM = """\
struct SysState {
    uint16_t last_result;            // result code
    uint8_t restore_default_drive;   // a flag
};
"""

# title, one line in src/alpha/code.cpp, exit code, what the report must say
CASES = [
    ("assignment", "rs.beta.total = 2;", 1, "alpha writes rs.beta.total (assignment), which beta owns"),
    ("compound assignment", "rs.beta.total += 2;", 1, "rs.beta.total (assignment)"),
    ("shift assignment", "rs.beta.total <<= 1;", 1, "rs.beta.total (assignment)"),
    ("element", "rs.beta.name[0] = 'x';", 1, "rs.beta.name (assignment)"),
    ("increment before", "++rs.beta.total;", 1, "rs.beta.total (increment)"),
    ("decrement after", "rs.beta.total--;", 1, "rs.beta.total (increment)"),
    ("address as output", "fill(&rs.beta.total);", 1, "rs.beta.total (address)"),
    ("copy into", "std::memcpy(rs.beta.name, \"ab\", 3);", 1, "rs.beta.name (copy)"),
    ("formatted into", "snprintf(rs.beta.name, 8, \"%d\", 1);", 1, "rs.beta.name (copy)"),
    ("comparison is a read", "if (rs.beta.total == 2) go();", 0, "0 RunState fields"),
    ("both sides of a logical and", "if (rs.alpha.count && rs.beta.total) go();", 0, "0 RunState fields"),
    ("own room", "rs.alpha.count = rs.beta.total;", 0, "0 RunState fields"),
    ("in a comment", "go();  // rs.beta.total = 2;", 0, "0 RunState fields"),
    ("in a string", "say(\"rs.beta.total = 2\");", 0, "0 RunState fields"),
    ("the platform's record", "rs.last_result = 0;", 1,
     "alpha writes rs.last_result (assignment), which the platform owns"),
    ("the platform's flag by increment", "rs.restore_default_drive++;", 1, "rs.restore_default_drive (increment)"),
    ("the platform's record as output", "fill(&rs.last_result);", 1, "rs.last_result (address)"),
    ("the platform's record read", "if (rs.last_result != 0) return;", 0, "0 platform fields"),
    ("no such sub-record", "rs.gamma.x = 1;", 1, "rs.gamma is no field of RunState"),
]


class OwnershipCheck(unittest.TestCase):
    def test_writes(self):
        for title, line, code, expected in CASES:
            with self.subTest(title), tempfile.TemporaryDirectory() as root:
                tree = pathlib.Path(root)
                for path, text in [("src/core/run_state.h", STATE), ("src/sys/sys.h", PLATFORM),
                                   ("src/alpha/code.cpp", "void f() {\n    " + line + "\n}\n")]:
                    (tree / path).parent.mkdir(parents=True, exist_ok=True)
                    (tree / path).write_text(text)
                run = subprocess.run([sys.executable, CHECK, root], capture_output=True, text=True)
                report = run.stdout + run.stderr
                self.assertEqual(run.returncode, code, report)
                self.assertIn(expected, report)

    def test_sub_record_without_owner(self):
        with tempfile.TemporaryDirectory() as root:
            tree = pathlib.Path(root)
            (tree / "src/core").mkdir(parents=True)
            (tree / "src/sys").mkdir(parents=True)
            (tree / "src/core/run_state.h").write_text(STATE.replace("// --- the second room (src/beta, read by src/alpha) ---\n", ""))
            (tree / "src/sys/sys.h").write_text(PLATFORM)
            run = subprocess.run([sys.executable, CHECK, root], capture_output=True, text=True)
            self.assertNotEqual(run.returncode, 0)
            self.assertIn("RunState.beta (BetaRecord) has no owner heading", run.stdout + run.stderr)


if __name__ == "__main__":
    unittest.main()
