"""Every way a run can end leaves the set honest and the archive bits true.

A three-diskette run of a small tree (subdirectories, extended attributes, a
file spanning all three disks) and a fixed-disk run are first traced, which
numbers every platform call. Then, for every N, the N-th call of each kind is
made to fail (write, positional write, issuing an asynchronous write, its
completion, read, seek, close, commit, free-space query), the N-th write or
positional write falls short, Ctrl+Break arrives before the N-th call, and
the diskette is pulled after the N-th write to it, N rising one past the
last call of its kind, where the fault no longer fires. After each point:

- the run ended in time with an exit code of the table and its message, and
  never with 0 unless the set is finished and holds every file (I1);
- every source file holds the bytes it held before (I2);
- every file whose archive bit was cleared is whole in the set as the
  independent reader finds it (I3);
- a set marked finished passes the reader's strict checks, an unfinished one
  reads up to its last counted file (I4).

The three-diskette run and the run appending to diskettes are swept again
on diskette images, where fsck.fat -n judges every image after every point
as well: nothing to fix after a run that ended well, and never more than
lost clusters, a chain longer than its file or FAT copies a sector apart
after one that did not (I6). To keep the time in bounds those sweeps take
every IMAGE_STRIDE-th point of each kind and the first point past the last
call, where the fault no longer fires. A run onto an image is also killed
at random moments and judged the same way.

Then the fixed-disk run is killed with SIGKILL at seeded random moments; a
later /M run must copy whole every file whose bit is still set.
"""

import concurrent.futures
import os
import pty
import random
import signal
import subprocess
import termios
import time
import unittest
from pathlib import Path

import fat_tools
import harness
from archive_reader import ArchiveError, read_set
from disk_fixtures import ENTER, diskette_script
from expected_texts import M8, M30, M1390, M1693, M2094, M2095, first_line, m1690
from harness import HarnessTimeout, Machine, Step, get_dos_attrib, set_xattr

ARCHIVE = 0x20
RUN_TIMEOUT = 30
IMAGE_STRIDE = 2

# What an exit code says on standard error (the run's last messages).
FATAL_TEXTS = (
    M2095,
    M2094,
    m1690(),
    first_line(M1693),
    first_line(M8),
    M30,
)
INTERRUPTED_TEXT = M1390

# Fault kinds: (title, profile line for N, trace operation counted). A
# completion fault counts the writes issued, an eject the writes to drive A.
KINDS = (
    ("fail write", "fail = write * {n} 29", "write"),
    ("fail write_at", "fail = write_at * {n} 29", "write_at"),
    ("fail write_async", "fail = write_async * {n} 29", "write_async"),
    ("fail write_done", "fail = write_done * {n} 29", "write_async"),
    ("fail read", "fail = read * {n} 30", "read"),
    ("fail seek", "fail = seek * {n} 25", "seek"),
    ("fail close", "fail = close * {n} 29", "close"),
    ("fail commit", "fail = commit * {n} 29", "commit"),
    ("fail free space", "fail = query_fs_info * {n} 21", "query_fs_info"),
    ("short write", "short = write * {n} 1", "write"),
    ("short write_at", "short = write_at * {n} 1", "write_at"),
    ("break", "break = {n}", None),
)


def pattern(size, seed):
    return random.Random(seed).randbytes(size)


# The tree under C:\T: (path, bytes, xattrs). Directories get xattrs below.
def tree(big):
    return [
        ("A.TXT", b"first file\r\n", {"note": b"on a file"}),
        ("BIG.BIN", pattern(big, 1), {"kind": b"spans disks"}),
        ("EMPTY.DAT", b"", {}),
        ("SUB1/B.BIN", pattern(20000, 2), {"colour": b"blue", "size": b"20000"}),
        ("SUB1/DEEP/C.TXT", b"deep down\r\n", {}),
        ("SUB2/D.BIN", pattern(70000, 3), {}),
        ("SUB2/E.TXT", b"last words\r\n", {"x": b"y" * 300}),
    ]


DIR_XATTRS = {"SUB1": {"dir": b"one"}, "SUB1/DEEP": {"dir": b"deep"}}


def set_key(path):
    """The name a file has in the set: its path from C:\\ with backslashes."""
    return "T\\" + path.replace("/", "\\")


class Config:
    """One run to sweep: a machine maker and what to read back."""

    def __init__(self, name, diskettes, big, many=0, append=False, images=False):
        self.name = name
        self.diskettes = diskettes  # number of 360 KB diskettes; 0: fixed disk E
        self.images = images  # the diskettes are FAT images rather than folders
        self.files = tree(big) + [(f"MANY/F{i:03d}.BIN", pattern(3000, 100 + i), {}) for i in range(many)]
        # Appending: the files above are backed up first, then these are
        # added to the tree and the run swept appends them with /A /M.
        self.later = []
        if append:
            self.later = [("NEW.TXT", b"added later\r\n", {"new": b"yes"}),
                          ("SUB2/NEW.BIN", pattern(90000, 9), {})]
            if diskettes:  # enough to go on to the next diskette
                self.later.append(("SUB2/NEWBIG.BIN", pattern(150000, 10), {}))
            self.files = self.files + self.later

    def make(self):
        m = Machine()
        c = m.fixed("C")
        first = [f for f in self.files if f not in self.later]
        self.write_files(c, first)
        if self.diskettes:
            m.bay("A")
            if self.images:
                disks = [m.root / "media" / f"d{i}.img" for i in range(1, self.diskettes + 1)]
                for d in disks:
                    fat_tools.mformat(d, 360)
            else:
                disks = [m.formatted_diskette(f"d{i}", size=360) for i in range(1, self.diskettes + 1)]
            m.insert("A", disks[0])
        else:
            disks = [m.fixed("E")]
        if self.later:
            if self.diskettes:
                r = m.run(["C:\\T", "A:", "/S"], operator=diskette_script("A", disks[:1]), timeout=RUN_TIMEOUT)
            else:
                r = m.run(["C:\\T", "E:", "/S"], stdin=ENTER, timeout=RUN_TIMEOUT)
            assert r.code == 0, r.stderr
            self.write_files(c, self.later)
        return m, c, disks

    def write_files(self, c, files):
        for path, data, xattrs in files:
            p = c / "T" / path
            p.parent.mkdir(parents=True, exist_ok=True)
            p.write_bytes(data)
            for k, v in xattrs.items():
                set_xattr(p, k, v)
        for d, xattrs in DIR_XATTRS.items():
            for k, v in xattrs.items() if (c / "T" / d).is_dir() else ():
                set_xattr(c / "T" / d, k, v)

    def run(self, m, disks, extra=()):
        args = ["C:\\T", "E:" if not self.diskettes else "A:", "/S", *extra]
        if self.later:
            args += ["/A", "/M"]
        if self.diskettes:
            # Appending asks for the set's last diskette (in the drive already).
            steps = diskette_script("A", disks)
            if self.later:
                steps[0] = Step(b"Insert the last veldar diskette", send=ENTER)
            return m.run(args, operator=steps, timeout=RUN_TIMEOUT)
        return m.run(args, stdin=ENTER, timeout=RUN_TIMEOUT)

    def written(self, disks):
        """The disks of the set as the run left them: those holding a control
        file, in order."""
        out = []
        for n, d in enumerate(disks, start=1):
            if self.images:
                if f"CONTROL.{n:03d}" not in fat_tools.names(d):
                    break
                out.append(fat_tools.extract(d, d.parent.parent / "out" / d.name))
                continue
            place = d if self.diskettes else d / "VELDAR"
            if not (place / f"CONTROL.{n:03d}").exists():
                break
            out.append(d)
        return out


def bit_set(path):
    bits = get_dos_attrib(path)
    return bits is None or bool(bits & ARCHIVE)


def check_ending(config, c, disks, code, stderr):
    """I1 to I4 for one finished point; returns a list of violations."""
    problems = []
    if config.images:
        # I6: the FAT structure of every image, as fsck.fat sees it.
        for d in disks:
            clean, report = fat_tools.fsck(d)
            findings = fat_tools.torn_findings(report)
            if findings or (code == 0 and not clean):
                problems.append(f"fsck.fat on {d.name}: {findings or report}"[:400])
    written = config.written(disks)
    # Ctrl+Break before the handler is installed ends the process by the
    # signal's default action, before anything of the target was touched
    # (an appended set was there before the run).
    if code == -signal.SIGQUIT and written and not config.later:
        problems.append("ended by the break signal after the target was written")
    elif code not in (0, 2, 3, 4, -signal.SIGQUIT, None):
        problems.append(f"exit code {code}")
    if code == 3 and INTERRUPTED_TEXT not in stderr:
        problems.append("exit 3 without 1390")
    if code == 4 and not any(t in stderr for t in FATAL_TEXTS):
        problems.append(f"exit 4 without a fatal message: {stderr[-200:]!r}")
    for path, data, _ in config.files:
        if (c / "T" / path).read_bytes() != data:
            problems.append(f"source {path} changed")
    s = None
    if written:
        fixed = not config.diskettes
        try:
            s = read_set(written, fixed=fixed, require_end=False)
            if s.ended:
                s = read_set(written, fixed=fixed, require_end=True)
        except ArchiveError as e:
            problems.append(f"set unreadable: {e}")
            return problems
    files = s.files if s else {}
    for path, data, _ in config.files:
        if not bit_set(c / "T" / path) and files.get(set_key(path)) != data:
            problems.append(f"{path} lost its archive bit but is not whole in the set")
    if code == 0:
        if not (s and s.ended):
            problems.append("exit 0 with an unfinished set")
        elif sorted(files) != sorted(set_key(p) for p, _, _ in config.files):
            problems.append(f"exit 0 but the set holds {sorted(files)}")
        if any(bit_set(c / "T" / p) for p, _, _ in config.files):
            problems.append("exit 0 but archive bits are still set")
    return problems


def run_point(config, fault, fires):
    """Runs one sweep point on a fresh machine; returns (fault, problems).
    A fault past the last call of its kind no longer fires: the run must
    then end as one without it."""
    m, c, disks = config.make()
    try:
        m.add_fault(fault)
        try:
            r = config.run(m, disks)
        except HarnessTimeout as e:
            return fault, [f"hung: {e}"[:300]]
        problems = check_ending(config, c, disks, r.code, r.stderr)
        if not fires and r.code != 0:
            problems.append(f"ended with {r.code} though the fault no longer fires")
        return fault, problems
    finally:
        m.cleanup()


def trace_counts(config):
    """Calls per operation, and writes to drive A, of an unfaulted run."""
    m, c, disks = config.make()
    try:
        m.enable_trace()
        r = config.run(m, disks)
        assert r.code == 0, r.stderr
        assert not check_ending(config, c, disks, r.code, r.stderr)
        counts, drive_writes, calls = {}, 0, 0
        for line in m.trace_path.read_text(errors="replace").splitlines():
            parts = line.split(" ")
            calls = max(calls, int(parts[0]))
            counts[parts[1]] = counts.get(parts[1], 0) + 1
            if parts[1] in ("write", "write_at", "write_async") and " A:\\" in line:
                drive_writes += 1
        return counts, drive_writes, calls
    finally:
        m.cleanup()


def points_of(config, stride=1):
    """The sweep points: every stride-th N of each kind from 1, and the first
    N past its last call."""
    counts, drive_writes, calls = trace_counts(config)
    points = []

    def every(line, last):
        ns = sorted(set(range(1, last + 1, stride)) | {last + 1})
        return [(line.format(n=n), n <= last) for n in ns]

    for _, line, op in KINDS:
        points += every(line, calls if op is None else counts.get(op, 0))
    if config.diskettes:
        points += every("eject = A {n}", drive_writes)
    return points


def run_on_terminal(m, args, steps):
    """Runs veldar with a pseudo-terminal as its keyboard and standard error
    and standard output in a file, so replies are read key by key with the
    terminal switched; returns (exit code, screen, terminal as it was)."""
    master, slave = pty.openpty()
    attrs = termios.tcgetattr(slave)
    attrs[1] &= ~termios.ONLCR
    termios.tcsetattr(slave, termios.TCSANOW, attrs)
    before = termios.tcgetattr(slave)
    name = os.ttyname(slave)
    out_fd = os.open(m.root / "stdout.bin", os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
    try:
        proc = subprocess.Popen(m._argv("veldar", args), stdin=slave, stdout=out_fd, stderr=slave,
                                env=m._environment(None, True), cwd=str(m.root),
                                start_new_session=True, close_fds=True)
    finally:
        os.close(out_fd)
        os.close(slave)  # the screen ends when the program's last handle goes
    try:
        loop = harness._RunLoop(m, proc, {master: "screen"}, master, list(steps), RUN_TIMEOUT)
        loop.close_input_when_idle = False
        loop.drive()
        # The terminal lives on while its master is open: look at it again.
        again = os.open(name, os.O_RDWR | os.O_NOCTTY)
        try:
            restored = termios.tcgetattr(again) == before
        finally:
            os.close(again)
        return loop.code, bytes(loop.buffers["screen"]), restored
    finally:
        os.close(master)


def break_on_terminal(config, n, fires):
    """A sweep point of Ctrl+Break before the n-th call, replies typed at a
    terminal: I1 to I4, and the terminal is left as it was found (I5)."""
    m, c, disks = config.make()
    try:
        m.add_fault(f"break = {n}")
        try:
            code, screen, restored = run_on_terminal(m, ["C:\\T", "A:", "/S"], diskette_script("A", disks))
        except HarnessTimeout as e:
            return n, [f"hung: {e}"[:300]]
        problems = check_ending(config, c, disks, code, screen)
        if not restored:
            problems.append("the terminal was not restored")
        if not fires and code != 0:
            problems.append(f"ended with {code} though the break never came")
        return n, problems
    finally:
        m.cleanup()


def sweep(test, config, stride=1):
    points = points_of(config, stride)
    started = time.monotonic()
    workers = max(2, os.cpu_count() or 2)
    failures = []
    with concurrent.futures.ThreadPoolExecutor(workers) as pool:
        for fault, problems in pool.map(lambda p: run_point(config, *p), points):
            if problems:
                failures.append((fault, problems))
    elapsed = time.monotonic() - started
    print(f"\n{config.name}: {len(points)} points in {elapsed:.1f} s", flush=True)
    test.assertEqual(failures, [], "\n".join(f"{f}: {p}" for f, p in failures))


def start_and_wait(m, kill_after):
    """Runs a backup of C:\\T onto E: and kills it with SIGKILL after
    kill_after seconds (None: lets it end); returns its exit status."""
    argv = m._argv("veldar", ["C:\\T", "E:", "/S"])
    env = m._environment(None, True)
    p = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                         stderr=subprocess.DEVNULL, env=env, cwd=str(m.root), start_new_session=True)
    if kill_after is not None:
        time.sleep(kill_after)
        p.send_signal(signal.SIGKILL)
    return p.wait(RUN_TIMEOUT)


def kill_points(config, start, one, seed, count=60):
    """Times one whole run of config (start(machine, None)), then runs
    one(delay) for count seeded delays inside that span, side by side;
    returns their results."""
    rng = random.Random(seed)
    m, c, disks = config.make()
    try:
        started = time.monotonic()
        assert start(m, None) == 0
        span = time.monotonic() - started
    finally:
        m.cleanup()
    delays = [rng.uniform(0, span) for _ in range(count)]
    with concurrent.futures.ThreadPoolExecutor(max(2, os.cpu_count() or 2)) as pool:
        return list(pool.map(one, delays))


class Endings(unittest.TestCase):
    def setUp(self):
        probe = Machine()
        try:
            if not harness.xattrs_supported(probe.root):
                self.skipTest("no user extended attributes here")
        finally:
            probe.cleanup()

    def test_every_fault_of_a_three_diskette_run(self):
        sweep(self, Config("three diskettes", 3, 700000))

    def test_every_break_of_a_diskette_run_at_a_terminal(self):
        config = Config("three diskettes at a terminal", 3, 700000)
        _, _, calls = trace_counts(config)
        started = time.monotonic()
        with concurrent.futures.ThreadPoolExecutor(max(2, os.cpu_count() or 2)) as pool:
            results = list(pool.map(lambda n: break_on_terminal(config, n, n <= calls), range(1, calls + 2)))
        failures = [r for r in results if r[1]]
        print(f"\n{config.name}: {len(results)} points in {time.monotonic() - started:.1f} s", flush=True)
        self.assertEqual(failures, [], "\n".join(f"{f}: {p}" for f, p in failures))

    @unittest.skipUnless(fat_tools.available(), "mtools and dosfstools are needed")
    def test_faults_of_a_three_diskette_run_on_images(self):
        sweep(self, Config("three diskette images", 3, 700000, images=True), stride=IMAGE_STRIDE)

    @unittest.skipUnless(fat_tools.available(), "mtools and dosfstools are needed")
    def test_faults_of_a_run_appending_to_diskette_images(self):
        sweep(self, Config("appending to diskette images", 2, 250000, append=True, images=True),
              stride=IMAGE_STRIDE)

    def test_every_fault_of_a_fixed_disk_run(self):
        sweep(self, Config("fixed disk", 0, 150000))

    def test_every_fault_of_a_run_appending_to_a_fixed_disk(self):
        sweep(self, Config("appending to a fixed disk", 0, 150000, append=True))

    def test_every_fault_of_a_run_appending_to_diskettes(self):
        sweep(self, Config("appending to diskettes", 2, 250000, append=True))

    def test_kill_at_random_moments_loses_nothing_for_the_next_run(self):
        # Many small files: many moments between a file's count and its bit.
        config = Config("fixed disk", 0, 150000, many=200)

        def one(delay):
            m, c, (e,) = config.make()
            try:
                start_and_wait(m, delay)
                problems = check_ending(config, c, [e], None, b"")
                # The next run with /M takes every file whose bit is still set.
                pending = [path for path, _, _ in config.files if bit_set(c / "T" / path)]
                f = m.fixed("F")
                r = m.run(["C:\\T", "F:", "/S", "/M"], timeout=RUN_TIMEOUT)
                if pending:
                    s = read_set([f], fixed=True)
                    for path, data, _ in config.files:
                        if path in pending and s.files.get(set_key(path)) != data:
                            problems.append(f"{path} kept its bit but the /M run did not copy it")
                elif r.code != 1:
                    problems.append(f"nothing pending, but the /M run ended with {r.code}")
                return delay, problems, len(pending)
            finally:
                m.cleanup()

        # A run takes some tens of milliseconds: kill anywhere inside it.
        results = kill_points(config, start_and_wait, one, 20261222)
        failures = [r for r in results if r[1]]
        cut = sum(1 for r in results if 0 < r[2] < len(config.files))
        print(f"\nkill -9: {len(results)} points, {cut} of them in the middle of the run", flush=True)
        self.assertEqual(failures, [])

    @unittest.skipUnless(fat_tools.available(), "mtools and dosfstools are needed")
    def test_kill_at_random_moments_on_an_image(self):
        # A kill between two of the FAT driver's writes tears the image where
        # no fault of the plan can: data, FAT entries and directory entry
        # must have gone out in the order that leaves only lost clusters or
        # a chain longer than its file (I6), and the set reads up to its
        # last counted file.
        config = Config("one image", 1, 150000, many=20, images=True)

        def run(m, kill_after):
            argv = m._argv("veldar", ["C:\\T", "A:", "/S"])
            p = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                                 stderr=subprocess.DEVNULL, env=m._environment(None, True), cwd=str(m.root),
                                 start_new_session=True)
            p.stdin.write(ENTER)
            p.stdin.close()
            if kill_after is not None:
                time.sleep(kill_after)
                p.send_signal(signal.SIGKILL)
            return p.wait(RUN_TIMEOUT)

        def one(delay):
            m, c, disks = config.make()
            try:
                code = run(m, delay)
                return delay, check_ending(config, c, disks, code if code >= 0 else None, b"")
            finally:
                m.cleanup()

        results = kill_points(config, run, one, 20270103)
        failures = [r for r in results if r[1]]
        print(f"\nkill -9 on an image: {len(results)} points", flush=True)
        self.assertEqual(failures, [])


def clusters(root, unit):
    """Allocation units the files under root take, as a FAT disk counts them."""
    total = 0
    for dirpath, _, names in os.walk(root):
        for n in names:
            if n != harness.VOLUME_FILE:
                total += -(-os.path.getsize(os.path.join(dirpath, n)) // unit)
    return total


class Cases(unittest.TestCase):
    """Single endings that show one fault each."""

    def machine(self):
        m = Machine()
        self.addCleanup(m.cleanup)
        c = m.fixed("C")
        (c / "T").mkdir()
        return m, c

    def run_closed(self, m, args, closed, stdin=ENTER):
        """Runs veldar with the host descriptors in closed closed, the way a
        shell's >&- leaves them; returns (exit code, stdout, stderr)."""
        redirections = " ".join(f"{fd}>&-" for fd in closed)
        argv = ["/bin/sh", "-c", f'exec "$0" "$@" {redirections}'] + m._argv("veldar", args)
        p = subprocess.run(argv, input=stdin, capture_output=True, env=m._environment(None, True),
                           cwd=str(m.root), timeout=RUN_TIMEOUT)
        return p.returncode, p.stdout, p.stderr

    def test_closed_output_is_a_failed_write(self):
        # A descriptor closed at start is never handed to a target file or the
        # log: what was meant for the closed output is a failed write there,
        # and the set and the log hold only their own bytes.
        listing_line = b"\r\nC:\\T\\A.TXT"
        for title, closed, extra in (
            ("standard output", (1,), ()),
            ("standard output with a log", (1,), ("/L:C:\\BACKUP.LOG",)),
            ("standard error, prompt due", (2,), ("/L:C:\\BACKUP.LOG",)),
            ("both", (1, 2), ("/L:C:\\BACKUP.LOG",)),
        ):
            with self.subTest(title):
                m, c = self.machine()
                (c / "T" / "A.TXT").write_bytes(b"alpha")
                e = m.fixed("E")
                old = e / "VELDAR" / "OLD.DAT"
                if 2 in closed:  # a \VELDAR to erase: the warning waits for Enter
                    old.parent.mkdir()
                    old.write_bytes(b"kept")
                got, out, err = self.run_closed(m, ["C:\\T", "E:", *extra], closed)
                self.assertEqual(got, 4, err)
                log = c / "BACKUP.LOG"
                if log.exists():
                    self.assertNotIn(listing_line + b"\r\n", log.read_bytes())
                    self.assertNotIn(b"ERASED", log.read_bytes().upper())
                if 2 in closed:
                    # Nobody saw the warning: nothing is erased.
                    self.assertEqual(old.read_bytes(), b"kept")
                if (e / "VELDAR" / "CONTROL.001").exists():
                    s = read_set([e], fixed=True, require_end=False)
                    self.assertEqual(s.files, {})

    def test_a_disk_never_holds_more_than_its_geometry(self):
        # The files that emptying the target deletes free their clusters once.
        m, c = self.machine()
        (c / "T" / "BIG.BIN").write_bytes(pattern(400000, 7))
        m.bay("A")
        d1, d2 = (m.formatted_diskette(f"d{i}", size=360) for i in (1, 2))
        (d1 / "OLD1.DAT").write_bytes(b"o" * 5000)
        (d1 / "OLD2.DAT").write_bytes(b"p" * 3000)
        m.insert("A", d1)
        r = m.run(["C:\\T", "A:"], operator=diskette_script("A", [d1, d2]), timeout=RUN_TIMEOUT)
        self.assertEqual(r.code, 0, r.stderr)
        self.assertLessEqual(clusters(d1, 1024), 354)
        self.assertEqual(read_set([d1, d2]).files, {"T\\BIG.BIN": pattern(400000, 7)})

        # A fixed drive with a capacity that other files share.
        m, c = self.machine()
        (c / "T" / "BIG.BIN").write_bytes(pattern(200000, 8))
        e = m.fixed("E", capacity=40 * 4096)
        (e / "VELDAR").mkdir()
        (e / "VELDAR" / "OLD.DAT").write_bytes(b"o" * 9000)
        (e / "OTHER.DAT").write_bytes(b"x" * 30000)
        r = m.run(["C:\\T", "E:"], stdin=ENTER, timeout=RUN_TIMEOUT)
        self.assertEqual(r.code, 4, r.stderr)
        self.assertTrue(r.stderr.endswith(b"Target hard disk E: is full.\r\n"), r.stderr)
        self.assertLessEqual(clusters(e, 4096), 40)

    def test_fixed_disk_with_two_clusters_left_takes_a_small_file(self):
        # The header and the records share one cluster, the data the other.
        m, c = self.machine()
        (c / "T" / "A.TXT").write_bytes(b"a" * 3000)
        e = m.fixed("E", capacity=10 * 4096)
        (e / "OTHER.DAT").write_bytes(b"x" * (8 * 4096))
        r = m.run(["C:\\T", "E:"], stdin=ENTER, timeout=RUN_TIMEOUT)
        self.assertEqual(r.code, 0, r.stderr)
        self.assertEqual(read_set([e], fixed=True).files, {"T\\A.TXT": b"a" * 3000})

    def test_diskette_pulled_before_the_clean_up(self):
        # The diskette goes after the last write before the clean-up (the
        # count of the last file): the run cannot finish the set and says so,
        # with exit code 4.
        config = Config("one diskette", 1, 0)
        config.files = config.files[:1]
        m, c, disks = config.make()
        self.addCleanup(m.cleanup)
        m.enable_trace()
        self.assertEqual(config.run(m, disks).code, 0)
        calls = [line.split(" ") for line in m.trace_path.read_text().splitlines()]
        clean_up = min(int(seq) for seq, op, *_ in calls if op == "commit")
        writes = sum(1 for seq, op, *args in calls if int(seq) < clean_up and
                     op in ("write", "write_at", "write_async") and args[1].startswith("A:"))
        m, c, disks = config.make()
        self.addCleanup(m.cleanup)
        m.add_fault(f"eject = A {writes}")
        r = config.run(m, disks)
        self.assertEqual(r.code, 4, r.stderr)
        self.assertTrue(r.stderr.endswith(M1693), r.stderr)
        self.assertFalse(read_set(disks, require_end=False).ended)


if __name__ == "__main__":
    unittest.main()
