"""Scratch machines for black-box tests of veldar and its companion programs.

A Machine is a temporary directory that holds a machine profile, the host
roots of its fixed and network drives, diskette bays and a shelf of diskettes.
Every run writes the profile afresh, starts the program in a process group of
its own with a minimal environment, captures standard output and standard
error byte for byte and kills the whole group when it outlives its time limit,
so a test can fail but never hang.

An operator script (a list of Step) watches both output streams as they come,
swaps diskettes and types replies in order, the way a person at the console
would. run_pty() does the same under a pseudo-terminal for the keyboard paths.
"""

import dataclasses
import errno
import fcntl
import os
import pty
import selectors
import shutil
import signal as signals
import stat
import subprocess
import tempfile
import termios
import time
from pathlib import Path

# Where the built programs live: the build's bin directory.
VELDAR_BIN = Path(
    os.environ.get("VELDAR_BIN")
    or Path(__file__).resolve().parents[2] / "build" / "bin"
)

# Name of the volume file that makes a directory a formatted diskette.
VOLUME_FILE = ".veldar-volume"

# Variables of the caller's environment that only tune the sanitizers'
# reports; everything else of the caller stays out of the child.
_PASSED_THROUGH = ("ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS")

# How much slower than a plain build the programs run here: the sanitizer
# build sets VELDAR_TIME_SCALE, and every time limit of a run and every
# patience() of a test stretches by it. Limits only bound a hang; no check
# depends on them.
TIME_SCALE = max(1.0, float(os.environ.get("VELDAR_TIME_SCALE") or 1))


def patience(seconds):
    """seconds, stretched for a slow build: the upper bound of a wait for an
    event that normally comes at once."""
    return seconds * TIME_SCALE


# After the program itself has ended, how long a child it left behind may
# keep the output open before the group is killed.
_DRAIN_GRACE = 2.0


class HarnessTimeout(AssertionError):
    """A program outlived its time limit; its process group was killed."""


@dataclasses.dataclass
class Step:
    """One action of the operator.

    The step waits until wait_for appears on standard output or standard
    error after the place where the previous step matched, then ejects,
    inserts, signals and types, in that order.
    """

    wait_for: bytes  # text to wait for; b'' matches at once
    insert: tuple = None  # (drive letter, diskette path) to put in the bay
    eject: str = None  # drive letter whose diskette is taken out first
    send: bytes = None  # bytes typed on standard input afterwards
    signal: int = None  # signal sent to the program after the swap
    call: object = None  # called without arguments after the swap, before the signal


@dataclasses.dataclass
class Result:
    """What one run left behind."""

    code: int  # exit status; negative: killed by that signal
    stdout: bytes  # standard output, byte for byte
    stderr: bytes  # standard error; under a terminal see run_pty
    unmatched: list  # operator steps whose text never appeared
    screen: bytes = b""  # what the terminal displayed (run_pty only)
    argv: list = None  # the command as started


def _encode(value):
    """Bytes of a text or bytes value (file names keep their host bytes)."""
    if isinstance(value, bytes):
        return value
    return os.fsencode(str(value))


def _ini_value(value):
    """Profile text of a Python value: yes/no for booleans, str otherwise."""
    if isinstance(value, bool):
        return "yes" if value else "no"
    return str(value)


class Machine:
    """A scratch machine in a fresh temporary directory.

    Layout under root: machine.ini (the profile), home/ (HOME), drives/X/
    (fixed and network drive roots), bays/X (diskette bays: symbolic links,
    absent when the drive is empty), media/NAME/ (diskettes).
    """

    def __init__(self, base=None):
        self.root = Path(tempfile.mkdtemp(prefix="veldar-machine-", dir=base))
        self.home = self.root / "home"
        self.home.mkdir()
        (self.root / "bays").mkdir()
        (self.root / "media").mkdir()
        (self.root / "drives").mkdir()
        self.profile_path = self.root / "machine.ini"
        self.trace_path = None
        self.env = {}  # extra environment of every run; None removes a name
        self._sections = {}  # lower-case name -> (written name, {key: value})
        self._faults = []
        self._raw_profile = None
        self._bays = {}
        self._runs = 0
        self.set("machine", "programs", VELDAR_BIN)
        self.set("machine", "message_file", VELDAR_BIN / "RUV001.MSG")

    # --- lifetime -----------------------------------------------------------

    def cleanup(self):
        """Removes the machine's directory, whatever its files' modes."""
        if not self.root.exists():
            return
        for dirpath, dirnames, _ in os.walk(self.root):
            for name in dirnames:
                p = os.path.join(dirpath, name)
                if not os.path.islink(p):
                    os.chmod(p, stat.S_IRWXU)
        os.chmod(self.root, stat.S_IRWXU)
        shutil.rmtree(self.root, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.cleanup()

    # --- the profile --------------------------------------------------------

    def set(self, section, key, value):
        """Sets a profile key; a value of None removes the key."""
        written, keys = self._sections.setdefault(section.lower(), (section, {}))
        if value is None:
            keys.pop(key.lower(), None)
        else:
            keys[key.lower()] = _ini_value(value)

    def get(self, section, key):
        """The profile value of a key, or None when it is not set."""
        entry = self._sections.get(section.lower())
        return entry[1].get(key.lower()) if entry else None

    def unset(self, section, key=None):
        """Removes one key, or with key None the whole section."""
        if key is None:
            self._sections.pop(section.lower(), None)
        else:
            self.set(section, key, None)

    def add_fault(self, line):
        """Adds one line (fail=, short=, break=, eject=) to [faults]."""
        self._faults.append(line)

    def clear_faults(self):
        """Empties [faults]."""
        self._faults.clear()

    def enable_trace(self, path=None):
        """Makes the platform trace every call into trace_path."""
        self.trace_path = Path(path) if path else self.root / "trace.txt"
        self.set("machine", "trace", self.trace_path)

    def raw_profile(self, text):
        """Writes text (str or bytes) as the profile instead of the built one;
        None goes back to the built profile."""
        self._raw_profile = text

    def profile_text(self):
        """The profile as the next run writes it."""
        lines = []
        for written, keys in self._sections.values():
            lines.append(f"[{written}]")
            lines.extend(f"{k} = {v}" for k, v in keys.items())
            lines.append("")
        if self._faults:
            lines.append("[faults]")
            lines.extend(self._faults)
            lines.append("")
        return "\n".join(lines)

    def write_profile(self):
        """Writes the profile file and returns its path."""
        text = self._raw_profile
        if text is None:
            text = self.profile_text()
        if isinstance(text, str):
            text = text.encode()
        self.profile_path.write_bytes(text)
        return self.profile_path

    # --- drives and diskettes -----------------------------------------------

    def _drive_root(self, letter):
        path = self.root / "drives" / letter.upper()
        path.mkdir(parents=True, exist_ok=True)
        return path

    def fixed(self, letter, current="", capacity=None, read_only=False):
        """Declares a fixed drive and returns its host root (created)."""
        path = self._drive_root(letter)
        section = f"drive {letter.upper()}"
        self.unset(section)
        self.set(section, "type", "fixed")
        self.set(section, "path", path)
        if current:
            self.set(section, "current", current)
        if capacity is not None:
            self.set(section, "capacity", int(capacity))
        if read_only:
            self.set(section, "read_only", True)
        return path

    def network(self, letter):
        """Declares a network drive and returns its host root (created)."""
        path = self._drive_root(letter)
        section = f"drive {letter.upper()}"
        self.unset(section)
        self.set(section, "type", "network")
        self.set(section, "path", path)
        return path

    def bay(self, letter):
        """Declares a diskette drive and returns its bay path; the bay starts
        absent, which is an empty drive."""
        letter = letter.upper()
        path = self.root / "bays" / letter
        section = f"drive {letter}"
        self.unset(section)
        self.set(section, "type", "diskette")
        self.set(section, "path", path)
        self._bays[letter] = path
        return path

    def _bay_path(self, letter):
        try:
            return self._bays[letter.upper()]
        except KeyError:
            raise ValueError(f"drive {letter} is not a diskette drive") from None

    def blank_diskette(self, name):
        """A new empty directory: a blank, unformatted diskette."""
        path = self.root / "media" / name
        path.mkdir()
        return path

    def formatted_diskette(self, name, size=1440, label="", write_protected=False):
        """A new directory holding a volume file: a formatted diskette."""
        path = self.blank_diskette(name)
        write_volume(path, size=size, label=label, write_protected=write_protected)
        return path

    def insert(self, letter, path):
        """Points the bay at a diskette, replacing whatever was in it."""
        bay = self._bay_path(letter)
        tmp = bay.with_name(bay.name + ".swap")
        if os.path.lexists(tmp):
            os.unlink(tmp)
        os.symlink(os.path.abspath(path), tmp)
        os.replace(tmp, bay)

    def eject(self, letter):
        """Takes the diskette out: the bay no longer exists."""
        bay = self._bay_path(letter)
        if os.path.lexists(bay):
            os.unlink(bay)

    def inserted(self, letter):
        """The diskette in the bay, or None when the drive is empty."""
        bay = self._bay_path(letter)
        return Path(os.readlink(bay)) if os.path.islink(bay) else None

    # --- running programs ---------------------------------------------------

    def _argv(self, program, args):
        exe = Path(program) if os.path.isabs(program) else VELDAR_BIN / program
        if not exe.exists():
            raise FileNotFoundError(f"program not built: {exe}")
        return [str(exe)] + [_encode(a) for a in args]

    def _environment(self, env, profile):
        result = {
            "HOME": str(self.home),
            "LANG": "C.UTF-8",
            "PATH": "/usr/local/bin:/usr/bin:/bin",
        }
        if profile:
            result["VELDAR_MACHINE"] = str(self.write_profile())
        for name in _PASSED_THROUGH:
            if name in os.environ:
                result[name] = os.environ[name]
        for extra in (self.env, env or {}):
            for name, value in extra.items():
                if value is None:
                    result.pop(name, None)
                else:
                    result[name] = str(value)
        return result

    def _swap(self, step):
        if step.eject:
            self.eject(step.eject)
        if step.insert:
            self.insert(*step.insert)

    def run(self, args, program="veldar", stdin=b"", operator=None, timeout=30,
            env=None, cwd=None, profile=True):
        """Runs a program of the build (or one given by absolute path) with
        args and returns its Result.

        stdin is fed through a pipe and then closed; stdin=subprocess.DEVNULL
        gives the program /dev/null, as under cron. With operator, stdin
        stays a pipe that the steps type into; it is closed once every step
        has been performed, so a program that asks for more than the script
        gives sees the end of its input instead of waiting for ever. env adds
        to or (with None) removes from the environment; profile=False leaves
        VELDAR_MACHINE out, so the built-in machine is used. The working
        directory is the machine's root unless cwd says otherwise.
        """
        argv = self._argv(program, args)
        environment = self._environment(env, profile)
        self._runs += 1
        devnull = stdin is subprocess.DEVNULL
        proc = subprocess.Popen(
            argv, stdin=subprocess.DEVNULL if devnull else subprocess.PIPE,
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=environment,
            cwd=str(cwd or self.root), start_new_session=True, close_fds=True)
        streams = {proc.stdout.fileno(): "stdout", proc.stderr.fileno(): "stderr"}
        loop = _RunLoop(self, proc, streams, None if devnull else proc.stdin.fileno(),
                           list(operator or []), patience(timeout))
        if devnull:
            loop.close_input_when_idle = False
        elif operator is None:
            loop.pending += stdin or b""
            loop.close_input_when_idle = True
        else:
            loop.close_input_when_idle = False
            loop.close_input_after_steps = True
        try:
            loop.drive()
        finally:
            for f in (proc.stdin, proc.stdout, proc.stderr):
                if f is not None:
                    _close_quietly(f)
        return Result(code=loop.code, stdout=bytes(loop.buffers["stdout"]),
                      stderr=bytes(loop.buffers["stderr"]),
                      unmatched=loop.steps, argv=argv)

    def run_pty(self, args, keys=(), stdout_to_file=False, program="veldar",
                timeout=30, env=None, cwd=None, profile=True):
        """Runs a program with a pseudo-terminal as its controlling terminal,
        standard input and standard error.

        keys is a list of (wait_for, send) pairs or Steps, matched against
        what the terminal shows (and, with stdout_to_file, against standard
        output too). The terminal translates nothing on output, so the screen
        holds the program's bytes as written plus the terminal's echo of
        typed keys; b'\\x03' typed is Ctrl+C and b'\\x1c' Ctrl+Break.
        With stdout_to_file, standard output goes to a file and r.stdout is
        read from it, while r.stderr and r.screen are what the terminal showed;
        without it both streams reach the terminal, r.stdout is the screen and
        r.stderr is None.
        """
        argv = self._argv(program, args)
        environment = self._environment(env, profile)
        self._runs += 1
        steps = [k if isinstance(k, Step) else Step(k[0], send=k[1]) for k in keys]
        master, slave = pty.openpty()
        attrs = termios.tcgetattr(slave)
        attrs[1] &= ~termios.ONLCR
        termios.tcsetattr(slave, termios.TCSANOW, attrs)
        # Keys that wait for nothing are typed before the program starts: they
        # are type-ahead, and must be in the terminal's queue before any
        # prompt appears, however slowly the machine runs.
        while steps and steps[0].wait_for == b"" and steps[0].send and not (
                steps[0].insert or steps[0].eject or steps[0].signal):
            os.write(master, steps.pop(0).send)
        out_path = None
        out_fd = slave
        if stdout_to_file:
            out_path = self.root / f"stdout-{self._runs}.bin"
            out_fd = os.open(out_path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
        try:
            proc = subprocess.Popen(
                argv, stdin=slave, stdout=out_fd, stderr=slave, env=environment,
                cwd=str(cwd or self.root), start_new_session=True,
                close_fds=True, preexec_fn=_take_terminal)
        finally:
            os.close(slave)
            if out_fd != slave:
                os.close(out_fd)
        file_fd = os.open(out_path, os.O_RDONLY) if out_path else None
        loop = _RunLoop(self, proc, {master: "screen"}, master, steps, patience(timeout))
        loop.close_input_when_idle = False
        if file_fd is not None:
            loop.files["stdout"] = file_fd
            loop.buffers["stdout"] = bytearray()
        try:
            loop.drive()
        finally:
            os.close(master)
            if file_fd is not None:
                os.close(file_fd)
        screen = bytes(loop.buffers["screen"])
        if stdout_to_file:
            stdout, stderr = out_path.read_bytes(), screen
        else:
            stdout, stderr = screen, None
        return Result(code=loop.code, stdout=stdout, stderr=stderr,
                      unmatched=loop.steps, screen=screen, argv=argv)


def _take_terminal():
    """In the child, after setsid: the pseudo-terminal on handle 0 becomes the
    controlling terminal, so typed Ctrl+C reaches the program as SIGINT."""
    fcntl.ioctl(0, termios.TIOCSCTTY, 0)


def _close_quietly(f):
    try:
        f.close()
    except OSError:
        pass


def _exited(pid):
    """True once the process has ended; it is left unreaped, so its process
    group id cannot be taken by another process before the group is killed."""
    try:
        return os.waitid(os.P_PID, pid, os.WEXITED | os.WNOHANG | os.WNOWAIT) is not None
    except ChildProcessError:
        return True


def _kill_group(pgid):
    try:
        os.killpg(pgid, signals.SIGKILL)
    except (ProcessLookupError, PermissionError):
        pass


class _RunLoop:
    """The event loop of one run: reads the outputs as they come, performs the
    operator's steps in order, feeds the input and enforces the time limit."""

    def __init__(self, machine, proc, readers, input_fd, steps, timeout):
        self.machine = machine
        self.proc = proc
        self.readers = dict(readers)  # fd -> stream name, while open
        self.input_fd = input_fd  # where typed bytes go; None once closed
        self.steps = steps  # steps not yet performed, in order
        self.timeout = timeout
        self.pending = bytearray()  # bytes still to be typed
        self.buffers = {name: bytearray() for name in readers.values()}
        self.files = {}  # stream name -> fd of an output file to follow
        self.marks = {}  # stream name -> where the next step's search starts
        self.close_input_when_idle = False  # close input once pending is sent
        self.close_input_after_steps = False  # close input once steps are done
        self.code = None
        for fd in list(self.readers) + ([] if input_fd is None else [input_fd]):
            os.set_blocking(fd, False)

    def _follow_files(self):
        for name, fd in self.files.items():
            buf = self.buffers[name]
            while True:
                chunk = os.pread(fd, 65536, len(buf))
                if not chunk:
                    break
                buf += chunk

    def _match_steps(self):
        """Performs every step whose text has appeared, in order."""
        while self.steps:
            step = self.steps[0]
            found = None
            for name in self.buffers:
                buf = self.buffers[name]
                at = buf.find(step.wait_for, self.marks.get(name, 0))
                if at >= 0 and (found is None or at < found[1]):
                    found = (name, at)
            if found is None:
                return
            name, at = found
            for other in self.buffers:
                self.marks[other] = len(self.buffers[other])
            self.marks[name] = at + len(step.wait_for)
            self.steps.pop(0)
            self.machine._swap(step)
            if step.call is not None:
                step.call()
            if step.signal is not None and not _exited(self.proc.pid):
                os.kill(self.proc.pid, step.signal)
            if step.send:
                self.pending += step.send
        # Every step has been performed.
        if self.close_input_after_steps:
            self.close_input_when_idle = True

    def _close_input(self):
        """Ends the program's input. A pipe is closed; a terminal stays open,
        since closing it would hang up on the program."""
        if self.proc.stdin is not None:
            _close_quietly(self.proc.stdin)
            self.proc.stdin = None
        self.input_fd = None

    def _write_input(self):
        try:
            n = os.write(self.input_fd, self.pending)
            del self.pending[:n]
        except BlockingIOError:
            pass
        except (BrokenPipeError, OSError):
            self.pending.clear()
            self._close_input()

    def _read(self, fd):
        name = self.readers[fd]
        try:
            chunk = os.read(fd, 65536)
        except BlockingIOError:
            return
        except OSError as e:
            if e.errno != errno.EIO:
                raise
            chunk = b""
        if chunk:
            self.buffers[name] += chunk
        else:
            del self.readers[fd]

    def _fail(self):
        _kill_group(self.proc.pid)
        self.proc.wait()
        self._follow_files()
        waiting = self.steps[0].wait_for if self.steps else None
        shown = {n: bytes(b[-2000:]) for n, b in self.buffers.items()}
        raise HarnessTimeout(
            f"{self.proc.args[0]} still running after {self.timeout} s and was "
            f"killed; waiting for {waiting!r}; output so far: {shown}")

    def drive(self):
        deadline = time.monotonic() + self.timeout
        ended_at = None
        sel = selectors.DefaultSelector()
        try:
            self._match_steps()
            while True:
                now = time.monotonic()
                if now >= deadline:
                    self._fail()
                if self.input_fd is not None and not self.pending and \
                        self.close_input_when_idle:
                    self._close_input()
                if ended_at is None and _exited(self.proc.pid):
                    ended_at = now
                if ended_at is not None and \
                        (not self.readers or now - ended_at > _DRAIN_GRACE):
                    break
                wanted = {fd: selectors.EVENT_READ for fd in self.readers}
                if self.input_fd is not None and self.pending:
                    wanted[self.input_fd] = wanted.get(self.input_fd, 0) | \
                        selectors.EVENT_WRITE
                for key in list(sel.get_map().values()):
                    sel.unregister(key.fileobj)
                for fd, events in wanted.items():
                    sel.register(fd, events)
                wait = min(deadline - now, 0.05)
                if not wanted:
                    time.sleep(wait)
                    events = []
                else:
                    events = sel.select(wait)
                for key, mask in events:
                    if mask & selectors.EVENT_READ and key.fd in self.readers:
                        self._read(key.fd)
                        self._follow_files()
                        self._match_steps()
                    if mask & selectors.EVENT_WRITE and self.input_fd is not None:
                        self._write_input()
                self._follow_files()
                self._match_steps()
        except BaseException:
            # Whatever went wrong on this side, the program must not outlive it.
            _kill_group(self.proc.pid)
            self.proc.wait()
            raise
        finally:
            sel.close()
        _kill_group(self.proc.pid)
        self.code = self.proc.wait()
        for fd in list(self.readers):
            while fd in self.readers:
                self._read(fd)
                if fd in self.readers and not self._readable(fd):
                    break
        self._follow_files()

    @staticmethod
    def _readable(fd):
        with selectors.DefaultSelector() as s:
            s.register(fd, selectors.EVENT_READ)
            return bool(s.select(0))


# --- volume files -----------------------------------------------------------


def write_volume(path, size=1440, label="", write_protected=False):
    """Writes the volume file of a formatted diskette at path."""
    text = (f"label = {label}\nsize = {size}\n"
            f"write_protected = {'yes' if write_protected else 'no'}\n")
    (Path(path) / VOLUME_FILE).write_text(text)


def read_volume(path):
    """The keys of a diskette's volume file as a dict of texts, or None when
    the directory holds none (a blank diskette)."""
    file = Path(path) / VOLUME_FILE
    if not file.exists():
        return None
    result = {}
    for line in file.read_text().splitlines():
        line = line.strip()
        if not line or line[0] in ";#" or "=" not in line:
            continue
        key, value = line.split("=", 1)
        result[key.strip().lower()] = value.strip()
    return result


# --- attributes and extended attributes -------------------------------------

DOSATTRIB = "user.DOSATTRIB"


def set_dos_attrib(path, bits):
    """Stores attribute bits the way the platform reads them: "0x" and hex."""
    os.setxattr(path, DOSATTRIB, b"0x%x" % bits)


def get_dos_attrib(path):
    """The attribute bits of the text form of user.DOSATTRIB (with or without
    a NUL), or None when the file has none."""
    try:
        value = os.getxattr(path, DOSATTRIB)
    except OSError as e:
        if e.errno == errno.ENODATA:
            return None
        raise
    text = value.split(b"\0", 1)[0]
    if not text.lower().startswith(b"0x"):
        raise ValueError(f"{path}: user.DOSATTRIB is not text: {value!r}")
    return int(text[2:], 16)


def _xattr_name(name):
    if name.split(".", 1)[0] in ("user", "system", "trusted", "security"):
        return name
    return "user." + name


def set_xattr(path, name, value):
    """Sets an extended attribute; a name without a namespace is user.name."""
    if isinstance(value, str):
        value = value.encode()
    os.setxattr(path, _xattr_name(name), value)


def list_user_xattrs(path):
    """All user.* attributes of a file as {name without "user.": value},
    the platform's own (DOSATTRIB, veldar.*) included."""
    return {n[5:]: os.getxattr(path, n)
            for n in sorted(os.listxattr(path)) if n.startswith("user.")}


def machine_with_xattrs(test):
    """A scratch machine for test with its fixed drive C, removed when the
    test ends; the test is skipped when the host file system keeps no
    extended attributes. Returns (machine, root of C)."""
    m = Machine()
    test.addCleanup(m.cleanup)
    c = m.fixed("C")
    if not xattrs_supported(c):
        test.skipTest("the host file system keeps no extended attributes")
    return m, c


def xattrs_supported(directory):
    """Whether files in directory can carry user extended attributes."""
    probe = Path(directory) / ".xattr-probe"
    probe.write_bytes(b"")
    try:
        os.setxattr(probe, "user.probe", b"1")
        return True
    except OSError:
        return False
    finally:
        probe.unlink()


def build_tree(root, entries):
    """Makes files (content: their own path) and directories ("NAME/") under root."""
    for entry in entries:
        path = Path(root) / entry
        if entry.endswith("/"):
            path.mkdir(parents=True, exist_ok=True)
        else:
            path.parent.mkdir(parents=True, exist_ok=True)
            path.write_bytes(entry.encode())


def listing(stdout, drive="C"):
    """The listing lines of a run: every line of stdout that names a path on drive."""
    return [line for line in stdout.decode("latin-1").split("\r\n") if line.startswith(drive + ":\\")]
