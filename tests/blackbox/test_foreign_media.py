"""Bays pointed at what is no diskette: a mount point, the folder that holds
the profile, links out of a diskette, another file system inside one.
Neither veldar nor FORMAT.COM may delete or change anything outside a
diskette, whatever the bay points at.

The mounts are scratch tmpfs mounts that the tests make inside their own
scratch machine and always unmount; they need root, and are skipped
otherwise."""

import os
import shutil
import subprocess
import unittest

import harness
from harness import Machine
from disk_fixtures import ENTER, m1690, make_tree, snapshot


def _can_mount():
    return os.geteuid() == 0 and shutil.which("mount") and shutil.which("umount")


needs_mounts = unittest.skipUnless(_can_mount(), "tmpfs mounts need root")


@unittest.skipUnless((harness.VELDAR_BIN / "FORMAT.COM").exists(), "FORMAT.COM not built")
class ForeignMedia(unittest.TestCase):
    def setUp(self):
        self.m = Machine()
        self.addCleanup(self.m.cleanup)
        make_tree(self.m.fixed("C"), {"SRC/A.TXT": b"alpha"})
        self.m.bay("A")

    def mount(self, path, source=None):
        """A scratch tmpfs at path (made here), or a bind mount of source;
        unmounted when the test ends, before the machine is removed."""
        if source is None:
            path.mkdir()
            command = ["mount", "-t", "tmpfs", "-o", "size=4m", "veldar-scratch", str(path)]
        else:
            command = ["mount", "--bind", str(source), str(path)]
        subprocess.run(command, check=True)
        self.addCleanup(subprocess.run, ["umount", str(path)], check=True)
        return path

    def format(self):
        return self.m.run(["A:/ONCE /v:VELDAR001"], program="FORMAT.COM", timeout=20)

    def backup(self):
        return self.m.run(["C:\\SRC", "A:"], stdin=ENTER, timeout=20)

    @needs_mounts
    def test_a_mount_point_is_no_diskette(self):
        # what the mounted file system holds
        rows = [("holding files", {"letter.txt": b"keep me", "SUB/deep.txt": b"deep"}), ("empty", {})]
        for n, (name, contents) in enumerate(rows):
            with self.subTest(name):
                mnt = self.mount(self.m.root / "media" / f"mnt{n}")
                make_tree(mnt, contents)
                before = snapshot(mnt)
                self.m.insert("A", mnt)
                r = self.format()
                self.assertEqual(r.code, 4, r.stderr)
                self.assertIn(b"a folder of this computer and no diskette", r.stderr)
                r = self.backup()
                self.assertNotEqual(r.code, 0, r.stderr)
                self.assertEqual(snapshot(mnt), before)

    def test_a_bay_at_the_folder_that_holds_the_profile(self):
        note = self.m.root / "note.txt"
        note.write_bytes(b"keep me")
        # The profile refuses it outright.
        self.m.set("drive A", "path", self.m.root)
        r = self.backup()
        self.assertEqual(r.code, 4, r.stderr)
        line = r.stderr.decode()
        self.assertEqual(line.count("\n"), 1, line)
        self.assertTrue(line.startswith(f"{self.m.profile_path}:"), line)
        self.assertIn(f": path: \"{self.m.root}\" is a folder that holds the machine profile", line)
        # A bay re-pointed there is a blank folder that holds something.
        self.m.bay("A")
        self.m.insert("A", self.m.root)
        r = self.format()
        self.assertEqual(r.code, 4, r.stderr)
        self.assertIn(b"a folder of this computer and no diskette", r.stderr)
        r = self.backup()
        self.assertNotEqual(r.code, 0, r.stderr)
        self.assertEqual(note.read_bytes(), b"keep me")
        self.assertEqual((self.m.root / "drives" / "C" / "SRC" / "A.TXT").read_bytes(), b"alpha")

    def test_links_out_of_a_diskette_are_removed_never_followed(self):
        outside = self.m.root / "outside"
        make_tree(outside, {"keep/inner.txt": b"inner", "file.txt": b"outside file"})
        before = snapshot(outside)
        d = self.m.formatted_diskette("d")
        make_tree(d, {"PLAIN.TXT": b"p"})
        os.symlink(outside / "keep", d / "DIRLINK")
        os.symlink(outside / "file.txt", d / "FILELINK.TXT")
        self.m.insert("A", d)
        # The command deletes the root's files: a link to a file is one.
        r = self.backup()
        self.assertEqual(r.code, 0, r.stderr)
        self.assertFalse(os.path.lexists(d / "FILELINK.TXT"))
        self.assertFalse((d / "PLAIN.TXT").exists())
        self.assertEqual(snapshot(outside), before)
        # The formatter empties everything: the link to a directory goes too.
        r = self.format()
        self.assertEqual(r.code, 0, r.stderr)
        self.assertEqual(os.listdir(d), [harness.VOLUME_FILE])
        self.assertEqual(snapshot(outside), before)

    @needs_mounts
    def test_another_file_system_inside_a_diskette_is_left_alone(self):
        d = self.m.formatted_diskette("d")
        make_tree(d, {"OLD.TXT": b"old"})
        sub = self.mount(d / "SUB")
        make_tree(sub, {"inner.txt": b"inner"})
        self.m.insert("A", d)
        # The formatter names it and erases nothing.
        before = snapshot(d)
        r = self.format()
        self.assertEqual(r.code, 4, r.stderr)
        self.assertIn(os.fsencode(os.path.realpath(sub)) + b" belongs to another file system", r.stderr)
        self.assertEqual(snapshot(d), before)
        # The command empties the root and never enters a subdirectory.
        r = self.backup()
        self.assertEqual(r.code, 0, r.stderr)
        self.assertFalse((d / "OLD.TXT").exists())
        self.assertEqual((sub / "inner.txt").read_bytes(), b"inner")

    @needs_mounts
    def test_a_root_file_from_another_file_system_ends_the_run(self):
        outside = self.m.root / "outside.txt"
        outside.write_bytes(b"outside")
        outside.chmod(0o444)
        d = self.m.formatted_diskette("d")
        (d / "BOUND.TXT").write_bytes(b"")
        self.mount(d / "BOUND.TXT", source=outside)
        self.m.insert("A", d)
        before = snapshot(self.m.root / "media")
        r = self.backup()
        self.assertEqual(r.code, 4, r.stderr)
        self.assertTrue(r.stderr.endswith(m1690()), r.stderr)
        self.assertEqual(outside.read_bytes(), b"outside")
        self.assertEqual(outside.stat().st_mode & 0o777, 0o444)
        self.assertEqual(snapshot(self.m.root / "media"), before)


if __name__ == "__main__":
    unittest.main()
