"""veldar as installed: cmake --install into a scratch prefix and a DESTDIR,
and the Debian package that cpack makes, unpacked into a scratch dpkg root.

Each installed tree is used the way a new user would: its programs run from
an unrelated working directory on a scratch machine (the built-in one, with
a scratch home), back up onto a blank diskette that the installed formatter
formats on the way, and restore it again; the manual pages render without
a warning, the completion answers, and the version is the project's. The
package's file list, its removal and, where lintian is installed, its lint
are checked too. Nothing is installed outside the scratch directories.
"""

import gzip
import os
import re
import shutil
import subprocess
import tempfile
import unittest
from pathlib import Path

import harness
from disk_fixtures import ENTER, pattern_bytes
import expected_texts as texts
from expected_texts import M1001
from harness import Machine, Step

BUILD = Path(os.environ.get("VELDAR_BUILD_DIR") or harness.VELDAR_BIN.parent)
CMAKE = os.environ.get("VELDAR_CMAKE") or shutil.which("cmake") or "cmake"
CPACK = os.environ.get("VELDAR_CPACK") or shutil.which("cpack") or "cpack"


def project_version():
    """The project's version as the build's cache holds it."""
    cache = (BUILD / "CMakeCache.txt").read_text()
    return re.search(r"^CMAKE_PROJECT_VERSION:STATIC=(.*)$", cache, re.M).group(1)


def built_changer():
    """Whether the build has veldar-changer, which then installs too."""
    return (harness.VELDAR_BIN / "veldar-changer").exists()


# Every file an install puts under its prefix (the changer when it is built).
def expected_files():
    files = {
        "bin/veldar",
        "bin/veldar-restore",
        "lib/veldar/FORMAT.COM",
        "share/veldar/RUV001.MSG",
        "share/man/man1/veldar.1.gz",
        "share/man/man1/veldar-restore.1.gz",
        "share/man/man1/FORMAT.COM.1.gz",
        "share/man/man5/veldar-machine.5.gz",
        "share/bash-completion/completions/veldar",
        "share/bash-completion/completions/veldar-restore",
        "share/doc/veldar/README.md",
        "share/doc/veldar/copyright",
        "share/doc/veldar/changelog.gz",
    }
    if built_changer():
        files |= {"bin/veldar-changer", "share/man/man1/veldar-changer.1.gz",
                  "share/bash-completion/completions/veldar-changer"}
    return files


def docs_files():
    """The documents installed beside the README: those of the source's docs."""
    source = Path(__file__).resolve().parents[2]
    return {"share/doc/veldar/docs/" + p.name for p in (source / "docs").glob("*.md")}


def files_under(root):
    """Every file and link under root, relative to it."""
    root = Path(root)
    return {str(p.relative_to(root)) for p in root.rglob("*") if not p.is_dir() or p.is_symlink()}


def run(args, **kw):
    return subprocess.run([str(a) for a in args], capture_output=True, timeout=300, **kw)


class Installed(unittest.TestCase):
    def setUp(self):
        self.scratch = Path(tempfile.mkdtemp(prefix="veldar-install-"))
        self.addCleanup(shutil.rmtree, self.scratch, True)

    def install(self, prefix, destdir=None):
        env = dict(os.environ)
        env.pop("DESTDIR", None)
        if destdir:
            env["DESTDIR"] = str(destdir)
        r = run([CMAKE, "--install", BUILD, "--prefix", prefix], env=env)
        self.assertEqual(r.returncode, 0, r.stderr.decode(errors="replace"))

    # --- what an installed tree must do -------------------------------------

    def check_tree(self, prefix):
        """The installed programs under prefix work from an unrelated folder
        on a scratch machine, and its pages and completion are sound."""
        prefix = Path(prefix)
        self.assertEqual(files_under(prefix), expected_files() | docs_files())
        for program in ("bin/veldar", "bin/veldar-restore", "lib/veldar/FORMAT.COM"):
            self.assertTrue(os.access(prefix / program, os.X_OK), program)
        self.check_round_trip(prefix)
        self.check_version_and_help(prefix)
        self.check_manual_pages(prefix / "share/man")
        self.check_completion(prefix / "share/bash-completion/completions")

    def check_round_trip(self, prefix):
        m = Machine(base=self.scratch)
        self.addCleanup(m.cleanup)
        elsewhere = m.root / "elsewhere"
        elsewhere.mkdir()
        files = {"src/a.txt": b"alpha\r\n", "src/sub/b.bin": pattern_bytes(70000), "src/sub/c.txt": b""}
        for name, data in files.items():
            (m.home / name).parent.mkdir(parents=True, exist_ok=True)
            (m.home / name).write_bytes(data)
        # The built-in machine: A: is ~/.veldar/drive_a in the scratch home.
        bays = m.home / ".veldar"
        bays.mkdir()
        diskette = m.root / "media" / "d1"
        diskette.mkdir()
        (bays / "drive_a").symlink_to(diskette)
        veldar = prefix / "bin/veldar"
        r = m.run(["C:\\src", "A:", "/S"], program=str(veldar), profile=False, cwd=elsewhere,
                  operator=[Step(b"Press Enter", send=ENTER)])
        self.assertEqual(r.code, 0, r)
        # The installed formatter formatted the blank diskette on the way.
        self.assertIn(b"is formatted: 1440 KB", r.stderr)
        self.assertEqual(harness.read_volume(diskette)["label"], "VELDAR001")
        self.assertIn(b"\r\nC:\\src\\sub\\b.bin", r.stdout)
        self.assertEqual(sorted(p.name for p in diskette.iterdir() if p.name != ".veldar-volume"),
                         ["CONTROL.001", "VELDAR.001"])

        # Message 1001 has its text only in the message file: the installed
        # one is found.
        r = m.run(["C:\\src", "A:", "/Q"], program=str(veldar), profile=False, cwd=elsewhere)
        self.assertEqual(r.code, 4, r)
        self.assertIn(M1001, r.stderr)

        def restored_from(medium, out):
            r = m.run(["restore", medium, out], program=str(prefix / "bin/veldar-restore"), profile=False,
                      cwd=elsewhere)
            self.assertEqual(r.code, 0, r)
            for name, data in files.items():
                self.assertEqual((out / name).read_bytes(), data, name)

        restored_from(diskette, m.root / "restored")

        # A blank diskette image: the installed formatter writes a FAT file
        # system of the size asked for into it, and the restore reads the
        # image itself.
        image = m.root / "media" / "d2.img"
        image.write_bytes(b"")
        (bays / "drive_a").unlink()
        (bays / "drive_a").symlink_to(image)
        r = m.run(["C:\\src", "A:", "/S", "/F:720"], program=str(veldar), profile=False, cwd=elsewhere,
                  operator=[Step(b"Press Enter", send=ENTER)])
        self.assertEqual(r.code, 0, r)
        self.assertEqual(image.stat().st_size, 720 * 1024)
        restored_from(image, m.root / "restored-from-image")

    def check_version_and_help(self, prefix):
        restore = prefix / "bin/veldar-restore"
        r = run([restore, "--version"])
        self.assertEqual((r.returncode, r.stdout), (0, f"veldar-restore {project_version()}\n".encode()))
        r = run([restore, "--help"])
        self.assertEqual(r.returncode, 0)
        self.assertIn(b"Usage: veldar-restore list SET", r.stdout)
        r = run([restore])
        self.assertEqual(r.returncode, 2)
        if built_changer():
            r = run([prefix / "bin/veldar-changer", "--version"])
            self.assertEqual((r.returncode, r.stdout), (0, f"veldar-changer {project_version()}\n".encode()))

    def check_manual_pages(self, mandir):
        pages = sorted(mandir.rglob("*.gz"))
        self.assertTrue(pages)
        for page in pages:
            with self.subTest(page.name):
                text = gzip.decompress(page.read_bytes()).decode()
                self.assertIn(f'"veldar {project_version()}"', text.splitlines()[0])
                lint = run(["mandoc", "-T", "lint", "-W", "warning", page])
                self.assertEqual((lint.returncode, lint.stdout + lint.stderr), (0, b""))
                shown = run(["man", "--warnings", "-l", page], env={**os.environ, "MANWIDTH": "80"})
                self.assertEqual(shown.returncode, 0, shown.stderr)
                self.assertEqual(shown.stderr, b"")
                self.assertIn(b"SYNOPSIS", shown.stdout)

    def check_completion(self, completions):
        cases = [
            # command, its line up to the cursor, replies expected
            ("veldar-restore", "veldar-restore ", ["list", "verify", "restore", "mount", "umount", "--help",
                                                   "--version"]),
            ("veldar-restore", "veldar-restore mount d1 m -", ["--help", "-f", "-o"]),
            ("veldar-restore", "veldar-restore restore d1 out --o", ["--only", "--overwrite"]),
            ("veldar-restore", "veldar-restore restore d1 out --", ["--help", "--only", "--overwrite", "--version",
                                                                    "--all-versions"]),
            ("veldar-restore", "veldar-restore restore d1 out --version ", []),
            ("veldar-restore", "veldar-restore list --", ["--help", "--json"]),
            ("veldar", "veldar C:\\src A: /S /", ["/M", "/A", "/F", "/F:", "/L", "/L:", "/T:", "/D:"]),
            ("veldar", "veldar C:\\src A:/s/M /", ["/A", "/F", "/F:", "/L", "/L:", "/T:", "/D:"]),
            ("veldar", "veldar C:\\src A: /F:7", ["720"]),
        ]
        if built_changer():
            cases += [
                ("veldar-changer", "veldar-changer --bay A: --s", ["--size"]),
                ("veldar-changer", "veldar-changer --bay A: --media m -- ", ["veldar", "veldar-restore"]),
                # After the program, its own completion answers.
                ("veldar-changer", "veldar-changer --bay A: --media m -- veldar-restore list --", ["--help", "--json"]),
            ]
        for name, line, expected in cases:
            with self.subTest(line):
                function = "_" + name.replace("-", "_")
                script = (f'for f in "$1"/*; do source "$f"; done; COMP_LINE="$2"; COMP_POINT=${{#COMP_LINE}}; '
                          f"COMP_WORDBREAKS=$' \\t\\n\"'\"'\"'><=;|&(:'; {function}; "
                          'printf "%s\\n" "${COMPREPLY[@]}"')
                r = run(["bash", "-c", script, "bash", completions, line],
                        env={"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": str(self.scratch)})
                self.assertEqual(r.stderr, b"")
                self.assertEqual(r.stdout.decode().split(), expected)

    # --- the cases ----------------------------------------------------------

    def test_manual_page_names_every_message(self):
        # Each message veldar may show is in its page, word for word; a
        # message with inserts is looked for piece by piece around them, and
        # one of several paragraphs paragraph by paragraph.
        mark = b"\x00"
        messages = [getattr(texts, n) for n in dir(texts) if re.fullmatch(r"M\d+", n)] + [
            texts.m19(), texts.m21(), texts.m1669(), texts.m1676(), texts.m1679(), texts.m1680(mark),
            texts.m1681(mark), texts.m1682(mark), texts.m1683(mark), texts.m1684(1).replace(b"01", mark),
            texts.m1685(), texts.m1686(mark), texts.m1687(1, mark).replace(b"01", mark), texts.m1689(mark),
            texts.m1690(), texts.m1691_1692(mark),
            b"The VELDAR command cannot format\r\ndrive " + mark + b".\r\n",
            b" is not backed up: its name would read as another path on this system.\r\n",
        ]
        page = BUILD / "man" / "veldar.1"
        shown = run(["man", "-l", page], env={**os.environ, "MANWIDTH": "1000", "LC_ALL": "C"})
        self.assertEqual(shown.returncode, 0, shown.stderr)

        def words(text):
            # The text as a reader sees it: bells and line breaks are not
            # read, and blanks count as one.
            return " ".join(text.replace(b"\x07", b"").decode().split())

        page_text = words(shown.stdout)
        for message in messages:
            for piece in re.split(re.escape(mark) + b"|\r\n\r\n", message):
                piece = words(piece)
                if len(piece) > 2:
                    self.assertIn(piece, page_text)


    def test_prefix_moved_and_destdir(self):
        # An install into a prefix, used from elsewhere after the whole
        # prefix has been moved: the programs find their formatter and
        # message file from where they are.
        self.install(self.scratch / "prefix")
        moved = self.scratch / "moved" / "prefix"
        moved.parent.mkdir()
        (self.scratch / "prefix").rename(moved)
        self.check_tree(moved)

        # DESTDIR: everything lands below it, under the prefix, and nowhere else.
        stage = self.scratch / "stage"
        self.install("/opt/veldar-scratch", destdir=stage)
        self.assertEqual({p.name for p in stage.iterdir()}, {"opt"})
        self.assertEqual({p.name for p in (stage / "opt").iterdir()}, {"veldar-scratch"})
        self.assertFalse(os.path.lexists("/opt/veldar-scratch"))
        self.check_tree(stage / "opt" / "veldar-scratch")

    def test_debian_package(self):
        out = self.scratch / "package"
        r = run([CPACK, "-G", "DEB", "--config", BUILD / "CPackConfig.cmake", "-B", out], cwd=self.scratch)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        debs = list(out.glob("*.deb"))
        self.assertEqual(len(debs), 1, r.stdout)
        deb = debs[0]

        info = run(["dpkg-deb", "-f", deb, "Package", "Version", "Depends", "Maintainer"]).stdout.decode()
        self.assertIn("Package: veldar", info)
        self.assertIn(f"Version: {project_version()}", info)
        self.assertRegex(info, r"Depends: .*libc6")
        contents = run(["dpkg-deb", "-c", deb]).stdout.decode()
        listed = {line.split()[-1].lstrip("./") for line in contents.splitlines() if not line.startswith("d")}
        self.assertEqual(listed, {"usr/" + f for f in expected_files() | docs_files()})

        # Unpacked, the programs work from their place.
        unpacked = self.scratch / "unpacked"
        r = run(["dpkg", "-x", deb, unpacked])
        self.assertEqual(r.returncode, 0, r.stderr)
        self.check_tree(unpacked / "usr")

        # Installed into a scratch dpkg root and removed again: dpkg takes
        # away everything the package brought.
        root = self.scratch / "root"
        (root / "var/lib/dpkg/info").mkdir(parents=True)
        (root / "var/lib/dpkg/updates").mkdir()
        (root / "var/lib/dpkg/status").write_bytes(b"")
        # Every path of the package is included, whatever this machine's dpkg
        # configuration leaves out (slim images drop manual pages and docs).
        dpkg = ["dpkg", f"--root={root}", "--log=/dev/null", "--force-not-root", "--force-depends",
                "--force-script-chrootless", "--path-include=/*"]
        r = run(dpkg + ["-i", deb])
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.check_tree(root / "usr")
        r = run(dpkg + ["-r", "veldar"])
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertEqual({p.name for p in root.iterdir()}, {"var"})

        lintian = shutil.which("lintian")
        if lintian:
            r = run([lintian, "--no-tag-display-limit", deb])
            tags = [line for line in r.stdout.decode().splitlines() if re.match(r"^[EW]: ", line)]
            self.assertEqual([t for t in tags if t.startswith("E:")], [], r.stdout)


if __name__ == "__main__":
    unittest.main()
