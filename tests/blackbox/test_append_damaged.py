"""/A on damaged sets: a good set's control file cut at every length, and
every byte of its header and of its first and last records flipped. Each
damaged set is either refused with 1690 (1669 where the older format's
marker is gone) and left exactly as it was, or extended and still walkable
by the reader, with the new file in it.

The variants run side by side, each on a scratch machine of its own.
"""

import concurrent.futures
import os
import shutil
import unittest

from archive_reader import ArchiveError, read_set
from disk_fixtures import m1669, m1690, make_tree, make_writable, snapshot
from harness import Machine

FIRST_RECORD = 139  # the first DirectoryRecord
MARKER = 147  # its dir_marker: the format's mark


def good_set(tmp):
    """Backs up a small tree onto fixed drive E; returns E's host root and
    the control file's bytes."""
    m = Machine(base=tmp)
    c = m.fixed("C")
    e = m.fixed("E")
    make_tree(c, {"SRC/A.TXT": b"first", "SRC/B.TXT": b"second one", "SRC/SUB/C.TXT": b"third"})
    r = m.run(["C:\\SRC", "E:", "/S"], timeout=30)
    assert r.code == 0, r.stderr
    return m, e, (e / "VELDAR" / "CONTROL.001").read_bytes()


def last_record_start(control):
    """Offset of the last record: the chain's last DirectoryRecord's last
    counted FileRecord (the good set has no uncounted ones)."""
    off = FIRST_RECORD
    while True:
        link = int.from_bytes(control[off + 4:off + 8], "little")
        if link == 0xFFFFFFFF:
            break
        off = link
    pos = off + int.from_bytes(control[off:off + 2], "little")
    last = off
    while pos < len(control):
        last = pos
        pos += int.from_bytes(control[pos:pos + 2], "little")
    return last


def variants(control):
    """(title, damaged control file) for every cut and every flipped byte."""
    for n in range(len(control)):
        yield f"cut at {n}", control[:n]
    last = last_record_start(control)
    first_end = FIRST_RECORD + int.from_bytes(control[FIRST_RECORD:FIRST_RECORD + 2], "little")
    spots = sorted(set(range(0, first_end)) | set(range(last, len(control))))
    for at in spots:
        damaged = bytearray(control)
        damaged[at] ^= 0xFF
        yield f"byte {at} flipped", bytes(damaged)


def try_variant(tmp, good_e, title, control):
    """Runs /A on a copy of the good set with control as its control file;
    returns (outcome, problem): "refused" or "extended", and None when the
    outcome is sound, else what went wrong."""
    m = Machine(base=tmp)
    try:
        c = m.fixed("C")
        e = m.fixed("E")
        shutil.rmtree(e)
        shutil.copytree(good_e, e, symlinks=True)
        path = e / "VELDAR" / "CONTROL.001"
        mode = os.stat(path).st_mode
        make_writable(path)
        path.write_bytes(control)
        os.chmod(path, mode)
        make_tree(c, {"NEW/N.TXT": b"appended"})
        before = snapshot(e)
        r = m.run(["C:\\NEW", "E:", "/A"], timeout=30)
        if r.code == 4:
            refusal = m1669() if len(control) > MARKER and control[MARKER] != 0xD4 else m1690()
            if refusal not in r.stdout + r.stderr:  # 1669 goes to standard output
                return "refused", f"{title}: refused without {refusal!r}: {r.stderr!r}"
            if snapshot(e) != before:
                return "refused", f"{title}: refused, but the set was changed"
            return "refused", None
        if r.code != 0:
            return "failed", f"{title}: exit code {r.code}: {r.stderr!r}"
        try:
            s = read_set([e], fixed=True)
        except ArchiveError as err:
            return "extended", f"{title}: extended, but the reader stops: {err}"
        if s.files.get("NEW\\N.TXT") != b"appended":
            return "extended", f"{title}: extended, but the new file is not in the set"
        return "extended", None
    finally:
        m.cleanup()


class DamagedSets(unittest.TestCase):
    def test_every_cut_and_flip_is_refused_unchanged_or_extended_soundly(self):
        tmp = Machine().root  # a scratch parent for all the machines
        self.addCleanup(shutil.rmtree, tmp, True)
        m, good_e, control = good_set(tmp)
        self.addCleanup(m.cleanup)
        cases = list(variants(control))
        workers = max(2, min(16, (os.cpu_count() or 2)))
        with concurrent.futures.ThreadPoolExecutor(workers) as pool:
            outcomes = list(pool.map(lambda v: try_variant(tmp, good_e, *v), cases))
        problems = [problem for _, problem in outcomes if problem]
        self.assertEqual(problems, [], f"{len(problems)} of {len(cases)} damaged sets went wrong")
        # Damage that leaves the set readable (a byte of a name, a time) is
        # let through; a check that refused everything would not be the check.
        self.assertIn("extended", [outcome for outcome, _ in outcomes])
        self.assertIn("refused", [outcome for outcome, _ in outcomes])


if __name__ == "__main__":
    unittest.main()
