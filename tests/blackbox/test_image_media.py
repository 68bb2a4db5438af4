"""Diskette images in the bays: sets written onto raw FAT images (blank,
formatted by FORMAT.COM, or made by the independent FAT tools), judged by
fsck.fat and mtools, byte-identical to the same sets on folder diskettes,
appended to and restored; damaged and foreign images left alone; and the
same through a loop device when run as root.
"""

import os
import subprocess
import unittest
from pathlib import Path

import fat_tools
import harness
from archive_reader import read_set
from disk_fixtures import ENTER, diskette_script, m1681, make_tree, pattern_bytes
from harness import Machine, Step, get_dos_attrib

# Size in KB -> (clusters, bytes per cluster) of the standard geometry.
GEOMETRY = {360: (354, 1024), 720: (713, 1024), 1200: (2371, 512), 1440: (2847, 512), 2880: (2863, 1024)}
CLOCK = {"TZ": "UTC0"}


def empty_image(path):
    """A zero-length image file: a blank diskette."""
    Path(path).write_bytes(b"")
    return Path(path)


def spanning_tree(c, kb):
    """A tree whose set needs two diskettes of kb KB."""
    clusters, cluster = GEOMETRY[kb]
    files = {f"T/SMALL{i}.TXT": pattern_bytes(300 * i + 1, seed=i) for i in range(1, 6)}
    files["T/SUB/BIG.BIN"] = pattern_bytes(clusters * cluster + 30000, seed=kb)
    files["T/SUB/EMPTY.DAT"] = b""
    make_tree(c, files)
    return {f"{kb}\\" + k.replace("/", "\\"): v for k, v in files.items()}


def fat12_get(image, fat, cluster):
    """FAT12 entry cluster of the FAT copy at byte offset fat."""
    word = int.from_bytes(image[fat + cluster * 3 // 2:fat + cluster * 3 // 2 + 2], "little")
    return word >> 4 if cluster & 1 else word & 0xFFF


def fat12_set(image, fat, cluster, value):
    at = fat + cluster * 3 // 2
    word = int.from_bytes(image[at:at + 2], "little")
    word = (word & 0x000F) | value << 4 if cluster & 1 else (word & 0xF000) | value
    image[at:at + 2] = word.to_bytes(2, "little")


def set_files(disk_dirs):
    return read_set(disk_dirs).files


@unittest.skipUnless(fat_tools.available(), "mtools and dosfstools are needed")
class ImageSets(unittest.TestCase):
    def setUp(self):
        self.m = Machine()
        self.addCleanup(self.m.cleanup)
        self.c = self.m.fixed("C")
        self.m.bay("A")
        self.media = self.m.root / "media"

    def veldar(self, args, **kw):
        kw.setdefault("timeout", 120)
        return self.m.run(args, env=CLOCK, **kw)

    def assert_clean(self, image):
        clean, report = fat_tools.fsck(image)
        self.assertTrue(clean, f"{image}: {report}")

    def assert_files(self, got, want):
        # Compared name by name: a diff of megabytes of file bytes would take
        # longer to show than the run took.
        self.assertEqual(sorted(got), sorted(want))
        for name in want:
            self.assertTrue(got[name] == want[name], f"{name} differs")

    def extracted(self, images):
        return [fat_tools.extract(img, self.m.root / "out" / img.name) for img in images]

    def test_sets_byte_identical_on_folders_and_images(self):
        # Every standard size: the same tree onto folder diskettes and onto
        # blank images that the run has formatted; the same disks, the same
        # bytes, the same labels and attributes.
        for kb in GEOMETRY:
            with self.subTest(kb=kb):
                tree = spanning_tree(self.c / str(kb), kb)
                source = f"C:\\{kb}\\T"
                folders = [self.m.formatted_diskette(f"f{kb}_{n}", size=kb) for n in (1, 2, 3)]
                self.m.insert("A", folders[0])
                r = self.veldar([source, "A:", "/S"], operator=diskette_script("A", folders))
                self.assertEqual(r.code, 0, r)
                used = [d for d in folders if (d / "CONTROL.001").exists() or any(d.glob("CONTROL.*"))]
                self.assertEqual(len(used), 2)

                # The first run cleared the archive bits: the second sees
                # the tree as the first did.
                for dirpath, _, filenames in os.walk(self.c / str(kb)):
                    for name in filenames:
                        for attr in os.listxattr(os.path.join(dirpath, name)):
                            if attr == "user.DOSATTRIB" or attr.startswith("user.veldar."):
                                os.removexattr(os.path.join(dirpath, name), attr)
                images = [empty_image(self.media / f"i{kb}_{n}.img") for n in (1, 2, 3)]
                self.m.insert("A", images[0])
                r = self.veldar([source, "A:", "/S", f"/F:{kb}"], operator=diskette_script("A", images))
                self.assertEqual(r.code, 0, r)
                self.assertEqual(images[2].stat().st_size, 0, "the third image is never asked for")
                for n, (folder, image) in enumerate(zip(used, images), start=1):
                    self.assertEqual(image.stat().st_size, kb * 1024)
                    self.assert_clean(image)
                    # The first image is formatted without a label (/F) and
                    # labelled at its end, as a folder diskette is; later
                    # ones get theirs from the formatter.
                    self.assertEqual(fat_tools.label(image), "VELDAR  001" if n == 1 else f"VELDAR{n:03d}")
                    if n == 1:
                        self.assertEqual(harness.read_volume(folder)["label"], "VELDAR  001")
                    for word in ("CONTROL", "VELDAR"):
                        name = f"{word}.{n:03d}"
                        self.assertEqual(fat_tools.read(image, "/" + name), (folder / name).read_bytes(), name)
                        bits = get_dos_attrib(folder / name) or 0x20
                        expect = ("A" if bits & 0x20 else "") + ("R" if not os.stat(folder / name).st_mode & 0o200
                                                                 else "")
                        self.assertEqual(fat_tools.attributes(image, "/" + name), expect)
                    self.assertEqual(fat_tools.names(image), [f"CONTROL.{n:03d}", f"VELDAR.{n:03d}"])
                self.assert_files(set_files(self.extracted(images[:2])), tree)

    def test_images_the_tools_made_are_emptied_and_used(self):
        # Layouts of other formatters, holding files (hidden, read-only, a
        # long name, lower case) and a subdirectory: the run warns, erases the
        # root's files, keeps the subdirectory, and what it writes the tools
        # read back.
        layouts = [
            ("mkfs.fat 1440", lambda p: fat_tools.mkfs(p, 1440)),
            ("mkfs.fat 2880", lambda p: fat_tools.mkfs(p, 2880)),
            ("mkfs.fat 4-sector clusters, one FAT, 512 root entries",
             lambda p: fat_tools.mkfs(p, 1440, "-s", "4", "-f", "1", "-r", "512")),
            ("mformat 720", lambda p: fat_tools.mformat(p, 720)),
            ("mformat 360", lambda p: fat_tools.mformat(p, 360)),
            ("mkfs.fat FAT16 16 MiB", lambda p: fat_tools.mkfs(p, 16384)),
        ]
        tree = {"S/A.TXT": b"first file", "S/D/B.BIN": pattern_bytes(20000)}
        make_tree(self.c, tree)
        for n, (name, make) in enumerate(layouts):
            with self.subTest(name):
                image = self.media / f"tool{n}.img"
                make(image)
                fat_tools.put(image, "/OLD.TXT", b"old", "h")
                fat_tools.put(image, "/locked.txt", b"locked", "r")
                fat_tools.put(image, "/A rather long name.text", b"long")
                fat_tools.put(image, "/KEEP/INSIDE.TXT", b"kept")
                self.m.insert("A", image)
                r = self.veldar(["C:\\S", "A:", "/S"], stdin=ENTER)
                self.assertEqual(r.code, 0, r)
                self.assertIn(m1681(), r.stderr)
                self.assert_clean(image)
                self.assertEqual(fat_tools.names(image), ["CONTROL.001", "KEEP", "VELDAR.001"])
                self.assertEqual(fat_tools.read(image, "/KEEP/INSIDE.TXT"), b"kept")
                self.assertEqual(fat_tools.label(image), "VELDAR  001")
                self.assert_files(set_files(self.extracted([image])),
                                  {"S\\A.TXT": b"first file", "S\\D\\B.BIN": pattern_bytes(20000)})

    def test_set_over_images_appended_and_restored(self):
        # Three 360 KB images, /A onto the last, then veldar-restore through
        # the bay: the round trip is exact and the images are never written
        # by the restore.
        big = pattern_bytes(2 * GEOMETRY[360][0] * 1024 + 50000)
        make_tree(self.c, {"S/BIG.BIN": big, "S/A.TXT": b"a"})
        images = [empty_image(self.media / f"s{n}.img") for n in (1, 2, 3)]
        self.m.insert("A", images[0])
        r = self.veldar(["C:\\S", "A:", "/F:360"], operator=diskette_script("A", images))
        self.assertEqual(r.code, 0, r)
        make_tree(self.c, {"LATER/L.TXT": b"appended"})
        r = self.veldar(["C:\\LATER", "A:", "/A"], stdin=ENTER)
        self.assertEqual(r.code, 0, r)
        for image in images:
            self.assert_clean(image)
        self.assert_files(set_files(self.extracted(images)),
                          {"S\\BIG.BIN": big, "S\\A.TXT": b"a", "LATER\\L.TXT": b"appended"})
        before = [img.read_bytes() for img in images]
        out = self.m.root / "restored"
        steps = [Step(f"Insert diskette {n} of the set in drive A:".encode(), insert=("A", images[n - 1]),
                      send=ENTER) for n in (1, 2, 3)]
        r = self.m.run(["restore", "A:", str(out)], program="veldar-restore", env=CLOCK, operator=steps,
                       timeout=60)
        self.assertEqual(r.code, 0, r)
        self.assertTrue((out / "S" / "BIG.BIN").read_bytes() == big)
        self.assertEqual((out / "S" / "A.TXT").read_bytes(), b"a")
        self.assertEqual((out / "LATER" / "L.TXT").read_bytes(), b"appended")
        self.assertEqual([img.read_bytes() for img in images], before)
        # The image files named on the command line, in any order.
        for order in ([2, 0, 1], [0, 1, 2]):
            with self.subTest(order=order):
                named = [str(images[i]) for i in order]
                r = self.m.run(["verify", *named], program="veldar-restore", env=CLOCK, timeout=60)
                self.assertEqual(r.code, 0, r)
                out = self.m.root / f"from_files_{order[0]}"
                r = self.m.run(["restore", *named, str(out)], program="veldar-restore", env=CLOCK, timeout=60)
                self.assertEqual(r.code, 0, r)
                self.assertTrue((out / "S" / "BIG.BIN").read_bytes() == big)
                self.assertEqual((out / "LATER" / "L.TXT").read_bytes(), b"appended")
        self.assertEqual([img.read_bytes() for img in images], before)
        # What is no diskette image is named and refused; a damaged one is
        # read as far as it holds together, and said to be damaged.
        other = self.media / "notes.img"
        other.write_bytes(b"not a diskette at all")
        r = self.m.run(["list", str(other)], program="veldar-restore", env=CLOCK, timeout=60)
        self.assertEqual(r.code, 2, r)
        self.assertIn(os.fsencode(other) + b": not a control file", r.stderr)
        damaged = self.media / "damaged.img"
        data = bytearray(images[2].read_bytes())
        data[19:21] = (800).to_bytes(2, "little")  # total sectors: fewer than its files need
        damaged.write_bytes(bytes(data))
        r = self.m.run(["list", str(images[0]), str(images[1]), str(damaged)], program="veldar-restore",
                       env=CLOCK, timeout=60)
        self.assertIn(os.fsencode(damaged) + b": the diskette image is damaged", r.stderr)
        self.assertEqual(damaged.read_bytes(), bytes(data))

    def test_damaged_foreign_and_protected_images_are_left_alone(self):
        make_tree(self.c, {"S/A.TXT": b"a"})
        good = self.media / "good.img"
        fat_tools.mformat(good, 1440)
        fat_tools.put(good, "/X.DAT", pattern_bytes(5000))
        raw = bytearray(good.read_bytes())
        # The FAT chain of X.DAT made to loop back from its last cluster to its first.
        looped = bytearray(raw)
        first = int.from_bytes(raw[9728 + 26:9728 + 28], "little")  # the root's first entry
        last = first
        while fat12_get(raw, 512, last) < 0xFF8:
            last = fat12_get(raw, 512, last)
        for fat in (512, 512 + 9 * 512):
            fat12_set(looped, fat, last, first)
        truncated = raw[:len(raw) // 2]
        foreign = pattern_bytes(100001)  # somebody's file, no diskette
        rows = [
            # name, image bytes, mode, what stderr must say
            ("truncated", bytes(truncated), 0o644, b"is damaged"),
            ("looping chain", bytes(looped), 0o644, b"is damaged"),
            ("write-protected by its mode", bytes(raw), 0o444, b"write-protected"),
            ("no FAT, not a diskette's size", foreign, 0o644, b"neither blank nor formatted"),
        ]
        for name, data, mode, said in rows:
            with self.subTest(name):
                image = self.media / (name.replace(" ", "_") + ".img")
                image.write_bytes(data)
                os.chmod(image, mode)
                self.m.insert("A", image)
                steps = [Step(b"Press Enter", send=ENTER)]
                r = self.veldar(["C:\\S", "A:"], operator=steps, timeout=30)
                self.assertNotEqual(r.code, 0, r)
                self.assertIn(said, r.stderr + r.stdout)
                if said == b"is damaged":
                    self.assertIn(os.fsencode(image), r.stderr)
                self.assertEqual(image.read_bytes(), data, "the image is never written")

    def test_formatter_on_images(self):
        # Absent and zero-length images are made at the size asked; an image
        # of another size is formatted at the size asked, and so is a damaged
        # one (formatting is what was asked for); what it writes is what the
        # tools expect of that size.
        fat_sectors = {360: 2, 720: 3, 1200: 7, 1440: 9, 2880: 9}
        for kb in GEOMETRY:
            for start in ("absent", "empty", "other size", "damaged"):
                with self.subTest(kb=kb, start=start):
                    image = self.media / f"fmt{kb}_{start[0]}.img"
                    if start == "empty":
                        empty_image(image)
                    elif start == "other size":
                        fat_tools.mformat(image, 720 if kb != 720 else 1440)
                        fat_tools.put(image, "/OLD.TXT", b"old")
                    elif start == "damaged":
                        # Its one file claims more bytes than its chain holds.
                        fat_tools.mformat(image, kb)
                        fat_tools.put(image, "/OLD.TXT", b"old")
                        data = bytearray(image.read_bytes())
                        root = (1 + 2 * fat_sectors[kb]) * 512
                        data[root + 28:root + 32] = (1 << 20).to_bytes(4, "little")
                        image.write_bytes(bytes(data))
                        r = self.m.run(["list", str(image)], program="veldar-restore", timeout=30)
                        self.assertIn(b"is damaged", r.stderr)
                    self.m.insert("A", image)
                    r = self.m.run([f"A:/f:{kb} /v:Fmt{kb}"], program="FORMAT.COM", timeout=30)
                    self.assertEqual(r.code, 0, r)
                    self.assertEqual(r.stdout, b"")
                    self.assertEqual(image.stat().st_size, kb * 1024)
                    self.assert_clean(image)
                    self.assertEqual(fat_tools.label(image), f"FMT{kb}")
                    self.assertEqual(fat_tools.names(image), [])
                    info = subprocess.run(["minfo", "-i", str(image), "::"], stdout=subprocess.PIPE,
                                          env=fat_tools.ENV, check=True).stdout.decode()
                    clusters, cluster = GEOMETRY[kb]
                    self.assertIn(f"cluster size: {cluster // 512} sectors", info)
                    free = subprocess.run(["mdir", "-i", str(image), "::"], stdout=subprocess.PIPE,
                                          env=fat_tools.ENV).stdout.decode()
                    self.assertIn(f"{clusters * cluster:,} bytes free".replace(",", " "), free)


@unittest.skipUnless(fat_tools.available() and os.geteuid() == 0 and
                     subprocess.run(["which", "losetup"], stdout=subprocess.DEVNULL).returncode == 0,
                     "root, losetup, mtools and dosfstools are needed")
class LoopDevice(unittest.TestCase):
    """A block device in the bay: a loop device on a scratch image, detached
    by the test itself."""

    def setUp(self):
        self.m = Machine()
        self.addCleanup(self.m.cleanup)
        self.c = self.m.fixed("C")
        self.m.bay("A")

    def attach(self, image, *options):
        r = subprocess.run(["losetup", *options, "--find", "--show", str(image)], stdout=subprocess.PIPE,
                           stderr=subprocess.PIPE)
        if r.returncode != 0:
            self.skipTest("no loop device: " + r.stderr.decode(errors="replace"))
        dev = r.stdout.decode().strip()
        self.addCleanup(subprocess.run, ["losetup", "-d", dev])
        return dev

    def test_backup_format_and_restore_through_a_loop_device(self):
        image = self.m.root / "media" / "loop.img"
        image.write_bytes(bytes(1440 * 1024))
        dev = self.attach(image)
        self.m.insert("A", dev)
        r = self.m.run(["A:/v:LOOPED"], program="FORMAT.COM", timeout=30)
        self.assertEqual(r.code, 0, r)
        make_tree(self.c, {"S/A.TXT": b"over the device", "S/B.BIN": pattern_bytes(70000)})
        r = self.m.run(["C:\\S", "A:"], stdin=ENTER, env=CLOCK, timeout=60)
        self.assertEqual(r.code, 0, r)
        out = self.m.root / "restored"
        r = self.m.run(["restore", "A:", str(out)], program="veldar-restore", env=CLOCK, stdin=ENTER, timeout=60)
        self.assertEqual(r.code, 0, r)
        self.assertEqual((out / "S" / "A.TXT").read_bytes(), b"over the device")
        subprocess.run(["sync"])
        clean, report = fat_tools.fsck(dev)
        self.assertTrue(clean, report)
        # mtools asks a device for its geometry; what the device holds is
        # read through the image behind it.
        self.assertEqual(fat_tools.label(image), "VELDAR  001")
        self.assertEqual(fat_tools.names(image), ["CONTROL.001", "VELDAR.001"])


    def test_a_read_only_device_is_write_protected(self):
        image = self.m.root / "media" / "ro.img"
        fat_tools.mformat(image, 1440)
        fat_tools.put(image, "/OLD.TXT", b"old")  # emptying it meets the tab first
        before = image.read_bytes()
        self.m.insert("A", self.attach(image, "--read-only"))
        make_tree(self.c, {"S/A.TXT": b"a"})
        r = self.m.run(["C:\\S", "A:"], operator=[Step(b"Press Enter", send=ENTER)], env=CLOCK, timeout=30)
        self.assertNotEqual(r.code, 0, r)
        self.assertIn(b"write-protected", r.stderr)
        r = self.m.run(["A:"], program="FORMAT.COM", timeout=30)
        self.assertEqual(r.code, 4, r)
        self.assertIn(b"write-protected", r.stderr)
        self.assertEqual(image.read_bytes(), before)


if __name__ == "__main__":
    unittest.main()
