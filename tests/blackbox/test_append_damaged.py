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
from disk_fixtures import ENTER, m1669, m1679, m1690, make_tree, make_writable, snapshot
from harness import Machine

FIRST_RECORD = 139  # the first DirectoryRecord
MARKER = 147  # its dir_marker: the format's mark


def good_set(tmp, kind):
    """Backs up a small tree onto fixed drive E or onto a diskette; returns
    the machine, the host directory that holds the set, and the control
    file's bytes."""
    m = Machine(base=tmp)
    c = m.fixed("C")
    make_tree(c, {"SRC/A.TXT": b"first", "SRC/B.TXT": b"second one", "SRC/SUB/C.TXT": b"third"})
    if kind == "fixed":
        disk = m.fixed("E")
        r = m.run(["C:\\SRC", "E:", "/S"], timeout=30)
        place = disk / "VELDAR"
    else:
        m.bay("A")
        disk = m.formatted_diskette("good")
        m.insert("A", disk)
        r = m.run(["C:\\SRC", "A:", "/S"], stdin=ENTER, timeout=30)
        place = disk
    assert r.code == 0, r.stderr
    return m, disk, (place / "CONTROL.001").read_bytes()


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


def refusal_of(kind, control):
    """The message that refuses a damaged control file: 1679 on a diskette
    whose header does not name it as a set's last disk, 1669 where the
    format's marker is gone, else 1690."""
    if kind == "diskette" and (len(control) < 139 or control[9] == 0 or control[138] != 0xFF):
        return m1679()
    if len(control) > MARKER and control[MARKER] != 0xD4 and control[:9] == b"\x8bVELDAR  ":
        return m1669()
    return m1690()


def try_variant(tmp, kind, good, title, control):
    """Runs /A on a copy of the good set with control as its control file;
    returns (outcome, problem): "refused" or "extended", and None when the
    outcome is sound, else what went wrong."""
    m = Machine(base=tmp)
    try:
        c = m.fixed("C")
        if kind == "fixed":
            disk = m.fixed("E")
            shutil.rmtree(disk)
            target, place = "E:", disk / "VELDAR"
        else:
            m.bay("A")
            disk = m.root / "media" / "damaged"
            target, place = "A:", disk
        shutil.copytree(good, disk, symlinks=True)
        if kind == "diskette":
            m.insert("A", disk)
        path = place / "CONTROL.001"
        mode = os.stat(path).st_mode
        make_writable(path)
        path.write_bytes(control)
        os.chmod(path, mode)
        make_tree(c, {"NEW/N.TXT": b"appended"})
        before = snapshot(disk)
        r = m.run(["C:\\NEW", target, "/A"], stdin=ENTER, timeout=30)
        if r.code == 4:
            refusal = refusal_of(kind, control)
            if refusal not in r.stdout + r.stderr:  # 1669 goes to standard output
                return "refused", f"{title}: refused without {refusal!r}: {r.stdout!r} {r.stderr!r}"
            if snapshot(disk) != before:
                return "refused", f"{title}: refused, but the set was changed"
            return "refused", None
        if r.code != 0:
            return "failed", f"{title}: exit code {r.code}: {r.stderr!r}"
        try:
            s = read_set([disk], fixed=kind == "fixed")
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
        workers = max(2, min(16, (os.cpu_count() or 2)))
        for kind in ("fixed", "diskette"):
            with self.subTest(kind):
                m, good, control = good_set(tmp, kind)
                self.addCleanup(m.cleanup)
                cases = list(variants(control))
                with concurrent.futures.ThreadPoolExecutor(workers) as pool:
                    outcomes = list(pool.map(lambda v: try_variant(tmp, kind, good, *v), cases))
                problems = [problem for _, problem in outcomes if problem]
                self.assertEqual(problems, [], f"{len(problems)} of {len(cases)} damaged sets went wrong")
                # Damage that leaves the set readable (a byte of a name, a
                # time) is let through; a check that refused everything
                # would not be the check.
                self.assertIn("extended", [outcome for outcome, _ in outcomes])
                self.assertIn("refused", [outcome for outcome, _ in outcomes])


if __name__ == "__main__":
    unittest.main()
