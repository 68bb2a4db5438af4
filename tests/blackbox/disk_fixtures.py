"""Shared pieces of the target-disk, append and formatting tests: tiny source trees, snapshots of a diskette, and
operator scripts that feed a run its diskettes."""

import os
import stat
from pathlib import Path

from expected_texts import (disk_number, m19, m21, m1669, m1676, m1679, m1680, m1681, m1682, m1683, m1684,  # noqa: F401
                            m1685, m1687, m1689, m1690)
from harness import Step, read_volume

CRLF = b"\r\n"
ENTER = b"\r\n"


def prompts(n, drive=b"A"):
    """What standard error shows when diskette n is asked for."""
    return m1687(n, drive) + m1681(drive)


def listing(path):
    """One line of the progress listing."""
    return CRLF + path


# Free bytes of an empty formatted diskette of 360 KB: 354 clusters of 1 KB.
DISKETTE_360_FREE = 354 * 1024


def pattern_bytes(size, seed=1):
    """size bytes that differ from block to block, so a misplaced block shows."""
    out = bytearray()
    counter = seed
    while len(out) < size:
        out += counter.to_bytes(4, "little") * 16
        counter += 1
    return bytes(out[:size])


def make_tree(root, files):
    """Creates files under root: {'DIR/NAME': bytes}; a name ending in '/'
    makes an empty directory."""
    root = Path(root)
    for name, data in files.items():
        path = root / name
        if name.endswith("/"):
            path.mkdir(parents=True, exist_ok=True)
            continue
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_bytes(data)


def snapshot(root):
    """Everything a run could change on a disk: each entry's bytes, mode and
    extended attributes, and the diskette's volume file."""
    root = Path(root)
    result = {}
    for dirpath, dirnames, filenames in os.walk(root):
        dirnames.sort()
        for name in sorted(dirnames + filenames):
            path = Path(dirpath) / name
            rel = str(path.relative_to(root))
            st = path.lstat()
            xattrs = {n: os.getxattr(path, n) for n in sorted(os.listxattr(path))}
            data = path.read_bytes() if stat.S_ISREG(st.st_mode) else None
            result[rel] = (stat.S_IMODE(st.st_mode), data, xattrs)
    return result


def label_of(diskette):
    """The volume label of a formatted diskette."""
    return read_volume(diskette)["label"]


def read_only(path):
    """Whether a host file carries the read-only attribute (no write bit)."""
    return not os.stat(path).st_mode & 0o222


def make_writable(path):
    """Gives a read-only host file its owner's write bit back (for fixtures
    that patch a finished control file)."""
    os.chmod(path, os.stat(path).st_mode | stat.S_IWUSR)


def patch_byte(path, offset, value):
    """Overwrites one byte of a file, keeping its mode."""
    mode = stat.S_IMODE(os.stat(path).st_mode)
    make_writable(path)
    with open(path, "r+b") as f:
        f.seek(offset)
        f.write(bytes([value]))
    os.chmod(path, mode)


def diskette_script(machine_letter, diskettes, first_inserted=True):
    """Operator steps that answer the first prompt and then hand over each
    further diskette when its number is asked for. With first_inserted false
    the first diskette is put in at the first prompt as well."""
    steps = []
    for n, disk in enumerate(diskettes, start=1):
        if n == 1:
            if not first_inserted:
                steps.append(Step(b"Press Enter", insert=(machine_letter, disk), send=ENTER))
            else:
                steps.append(Step(b"Press Enter", send=ENTER))
            continue
        steps.append(Step(b"Insert veldar diskette " + disk_number(n) + b" in drive",
                          insert=(machine_letter, disk)))
        steps.append(Step(b"Press Enter", send=ENTER))
    return steps
