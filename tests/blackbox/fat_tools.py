"""What the independent FAT tools say of a diskette image: fsck.fat -n for
its structure, mtools for its label, entries, attributes and bytes."""

import os
import re
import shutil
import subprocess
import tempfile
from pathlib import Path

ENV = dict(os.environ, MTOOLS_SKIP_CHECK="1", LC_ALL="C")


def available():
    return bool(shutil.which("mdir") and (shutil.which("fsck.fat") or Path("/usr/sbin/fsck.fat").exists()))


def _fsck():
    return shutil.which("fsck.fat") or "/usr/sbin/fsck.fat"


def _run(argv, check=True):
    r = subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, env=ENV, timeout=60)
    if check and r.returncode != 0:
        raise AssertionError(f"{' '.join(map(str, argv))} failed: {r.stdout.decode(errors='replace')}")
    return r.stdout.decode("latin-1")


def fsck(image):
    """(clean, report) of fsck.fat -n: clean when it has nothing to fix."""
    r = subprocess.run([_fsck(), "-n", str(image)], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, env=ENV,
                       timeout=60)
    return r.returncode == 0, r.stdout.decode("latin-1")


# What fsck.fat may find after a run torn on the way: clusters no entry
# claims, a chain longer than its file, FAT copies a sector apart, and its
# own lines around them. Anything else (a cross-link above all) is damage.
_TORN_ALLOWED = re.compile(
    r"^(fsck\.fat .*|Checking .*|Leaving filesystem unchanged\.|.*: \d+ files, \d+/\d+ clusters|"
    r"Reclaimed \d+ unused clusters? \(\d+ bytes\)( in \d+ chains?)?\.|"
    r"Free cluster summary wrong .*|"
    r"FATs differ but appear to be intact\.|  Using first FAT\.|"
    r"FATs differ - using first FAT\.|"
    r"/.*|  File size is \d+ bytes, cluster chain length is (> )?\d+ bytes\.|  Truncating file to \d+ bytes\.|"
    r"  Contains a free cluster \(\d+\)\. Assuming EOF\.|"
    r"\d+\) .*|\s*|Perform changes \?.*|\*\*\* Filesystem was changed \*\*\*|"
    r"The changes have not yet been written, you can still choose to leave the|"
    r"filesystem unmodified:|1\) Write changes|2\) Leave filesystem unchanged|\?)$")


_CHAIN = re.compile(r"  File size is (\d+) bytes, cluster chain length is (?:> )?(\d+) bytes\.")


def torn_findings(report):
    """The lines of an fsck.fat -n report that a torn run may not leave: a
    chain may be longer than its file's size (the size grows last), never
    shorter (an entry that points beyond the data)."""
    bad = []
    for line in report.splitlines():
        chain = _CHAIN.match(line)
        if chain and int(chain.group(1)) > int(chain.group(2)):
            bad.append(line)
        elif not _TORN_ALLOWED.match(line):
            bad.append(line)
    return bad


def label(image):
    """The volume label mlabel -s shows ("" for none)."""
    out = _run(["mlabel", "-s", "-i", str(image), "::"])
    m = re.match(r" Volume label is (.*)\n", out)
    return m.group(1).rstrip() if m else ""


def attributes(image, path):
    """The attribute letters mattrib shows for ::path, in its order (A S H R)."""
    out = _run(["mattrib", "-i", str(image), "::" + path])
    return out[:out.index("::")].replace(" ", "")


def read(image, path):
    """The bytes of ::path, by mcopy."""
    with tempfile.TemporaryDirectory() as d:
        target = Path(d) / "out"
        _run(["mcopy", "-n", "-i", str(image), "::" + path, str(target)])
        return target.read_bytes()


def names(image, path="/"):
    """The names of ::path's entries as mdir -b gives them (long names where they are)."""
    out = _run(["mdir", "-b", "-a", "-i", str(image), "::" + path], check=False)
    return sorted(line.rstrip("/").rsplit("/", 1)[-1] for line in out.splitlines() if line.startswith("::"))


def extract(image, dest):
    """Copies the root's files out of image into the folder dest: a disk the
    test reader can read."""
    dest = Path(dest)
    dest.mkdir(parents=True, exist_ok=True)
    for name in names(image):
        if name.upper().startswith(("CONTROL.", "VELDAR.")):
            (dest / name).write_bytes(read(image, "/" + name))
    return dest


def mkfs(image, kb, *options):
    """A fresh image of kb KB made by mkfs.fat."""
    if os.path.exists(image):
        os.unlink(image)
    mk = shutil.which("mkfs.fat") or "/usr/sbin/mkfs.fat"
    _run([mk, "-C", *options, str(image), str(kb)])


def mformat(image, kb):
    """A fresh image of kb KB made by mformat."""
    if os.path.exists(image):
        os.unlink(image)
    _run(["mformat", "-C", "-f", str(kb), "-i", str(image), "::"])


def put(image, path, data, attrs=""):
    """Stores data at ::path with mcopy (mmd for the folders on the way) and
    sets the attribute letters attrs ("hr") with mattrib."""
    parts = path.strip("/").split("/")
    for i in range(1, len(parts)):
        _run(["mmd", "-D", "s", "-i", str(image), "::/" + "/".join(parts[:i])], check=False)
    with tempfile.TemporaryDirectory() as d:
        src = Path(d) / "in"
        src.write_bytes(data)
        _run(["mcopy", "-D", "o", "-i", str(image), str(src), "::/" + "/".join(parts)])
    for letter in attrs:
        _run(["mattrib", "+" + letter, "-i", str(image), "::/" + "/".join(parts)])
