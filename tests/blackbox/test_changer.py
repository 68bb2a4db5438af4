"""veldar-changer playing the operator of veldar and veldar-restore on
scratch machines: unattended spans over a stack of media, /A onto a stack,
hooks that copy the media away or fail, signals, the prompts it must leave
to the user, a stack with a disk missing, a stack another changer is
using, and its own refusals.

Standard input is /dev/null wherever a run must get by without a person, as
under cron; a run that would wait for a person instead ends with the
program's own handling of the end of its input.
"""

import os
import random
import shlex
import signal
import shutil
import subprocess
import time
import unittest
from pathlib import Path

import fat_tools
from archive_reader import read_set
from disk_fixtures import ENTER, make_tree, pattern_bytes
from expected_texts import m1687, m1689
from harness import Machine, Step, patience, write_volume

CHANGER = "veldar-changer"
RESTORE = "veldar-restore"
NO_INPUT = subprocess.DEVNULL
UNEXPECTED_END = b"encountered an unexpected end of file"


def media_of(stack):
    """The media folders of a stack, in disk order."""
    return sorted(p for p in Path(stack).iterdir() if p.name.startswith("disk-"))


def files_under(root):
    """{relative path: bytes} of every file under root."""
    out = {}
    for dirpath, _, names in os.walk(root):
        for n in names:
            p = Path(dirpath) / n
            out[str(p.relative_to(root))] = p.read_bytes()
    return out


class ChangerCase(unittest.TestCase):
    """A machine with a source drive C:, a bay A: that starts empty and a
    stack folder, removed when the test ends."""

    def setUp(self):
        self.m = Machine()
        self.addCleanup(self.m.cleanup)
        self.c = self.m.fixed("C")
        self.bay = self.m.bay("A")
        self.stack = self.m.root / "stack"
        self.stack.mkdir()

    def changer(self, program_args, extra=(), stack=None, folders=True, **kw):
        args = ["--bay", "A:", "--media", stack or self.stack, *(["--folders"] if folders else []), *extra, "--",
                *program_args]
        kw.setdefault("stdin", NO_INPUT)
        return self.m.run(args, program=CHANGER, **kw)

    def restore_from_bay(self, destination, **kw):
        return self.changer([RESTORE, "restore", "A:", destination], **kw)

    def tree(self, files, dirs=4, size=3000, seed=1):
        """files files of size bytes each under C:\\SRC, spread over dirs folders."""
        make_tree(self.c, {f"SRC/D{i % dirs}/F{i:04d}.BIN": pattern_bytes(size + i, seed + i) for i in range(files)})
        return files_under(self.c / "SRC")


class UnattendedSpans(ChangerCase):

    def test_two_hundred_diskettes_with_no_terminal_and_the_exact_round_trip(self):
        # 360 KB diskettes and 72 files of 1 MB: each file spans diskettes,
        # and the set needs about two hundred of them.
        want = self.tree(72, dirs=6, size=1000 * 1024)
        r = self.changer(["veldar", "C:\\SRC", "A:", "/S", "/F:360"], timeout=300)
        self.assertEqual(r.code, 0, r.stderr[-2000:])
        media = media_of(self.stack)
        self.assertGreaterEqual(len(media), 200)
        self.assertEqual([p.name for p in media], [f"disk-{n:03d}" for n in range(1, len(media) + 1)])
        self.assertNotIn(UNEXPECTED_END, r.stderr)
        s = read_set(media)
        self.assertEqual(len(s.disks), len(media))
        back = self.m.root / "back"
        r = self.restore_from_bay(back, timeout=300)
        self.assertEqual(r.code, 0, r.stderr[-2000:])
        self.assertEqual(files_under(back / "SRC"), want)
        # Attributes and times too, the set read once more through the changer.
        r = self.changer([RESTORE, "verify", "A:", "--against", self.c], timeout=300)
        self.assertEqual(r.code, 0, r.stdout[-2000:] + r.stderr[-2000:])

    def test_the_listing_and_the_messages_come_out_on_their_own_streams_unchanged(self):
        self.tree(40, size=20000)
        via = self.changer(["veldar", "C:\\SRC", "A:", "/S", "/F:360"])
        self.assertEqual(via.code, 0, via.stderr)
        # The same run by hand: the diskettes the changer used, fresh, in turn.
        count = len(media_of(self.stack))
        self.assertGreater(count, 1)
        steps = []
        for n in range(1, count + 1):
            d = self.m.blank_diskette(f"hand{n}")
            steps.append(Step(m1687(n), insert=("A", d)))
            steps.append(Step(b"Press Enter", send=ENTER))
        self.m.eject("A")
        by_hand = self.m.run(["C:\\SRC", "A:", "/S", "/F:360"], operator=steps)
        self.assertEqual(by_hand.code, 0, by_hand.stderr)
        self.assertEqual(via.stdout, by_hand.stdout)
        # veldar's own messages, byte for byte, in the changer's standard error.
        self.assertIn(by_hand.stderr.replace(ENTER, b""), via.stderr.replace(ENTER, b""))

    def test_messages_that_cannot_be_written_end_the_run_as_they_would_without_it(self):
        self.tree(3, size=500)
        self.assertEqual(self.changer(["veldar", "C:\\SRC", "A:", "/S"]).code, 0)
        argv = self.m._argv(CHANGER, ["--bay", "A:", "--media", self.stack, "--folders", "--"])
        cases = [
            # program and arguments, exit status, text on standard output
            (["veldar", "C:\\SRC", "A:", "/S"], 3, b""),
            ([RESTORE, "restore", "A:", str(self.m.root / "back")], 2, b"standard error cannot be written"),
            ([RESTORE, "list", "A:"], 2, b"standard error cannot be written"),
        ]
        for args, code, text in cases:
            with self.subTest(args[:2]):
                with open("/dev/full", "wb") as full:
                    p = subprocess.run(argv + args, cwd=self.m.root, timeout=60, stdin=NO_INPUT,
                                       stdout=subprocess.PIPE, stderr=full, env=self.m._environment(None, True))
                self.assertEqual(p.returncode, code, p.stdout)
                self.assertIn(text, p.stdout)
        self.assertFalse((self.m.root / "back" / "SRC").exists())

    def test_append_through_the_changer_onto_an_existing_stack(self):
        first = self.tree(12, size=100 * 1024)
        r = self.changer(["veldar", "C:\\SRC", "A:", "/S", "/F:360"])
        self.assertEqual(r.code, 0, r.stderr)
        before = len(media_of(self.stack))
        make_tree(self.c, {f"NEW/G{i}.BIN": pattern_bytes(150 * 1024, 500 + i) for i in range(6)})
        r = self.changer(["veldar", "C:\\NEW", "A:", "/S", "/A", "/F:360"])
        self.assertEqual(r.code, 0, r.stderr)
        self.assertIn(m1689(), r.stderr)
        media = media_of(self.stack)
        self.assertGreater(len(media), before)
        back = self.m.root / "back"
        r = self.restore_from_bay(back)
        self.assertEqual(r.code, 0, r.stderr)
        self.assertEqual(files_under(back / "SRC"), first)
        self.assertEqual(files_under(back / "NEW"), files_under(self.c / "NEW"))

    def test_media_left_from_an_earlier_set_are_used_again(self):
        self.tree(20, size=60 * 1024, seed=3)
        self.assertEqual(self.changer(["veldar", "C:\\SRC", "A:", "/S", "/F:360"]).code, 0)
        # A smaller tree onto the same stack: its first diskettes are erased
        # and reused, the rest of the old stack stays where it is.
        for p in (self.c / "SRC").rglob("*.BIN"):
            if p.name > "F0005.BIN":
                p.unlink()
        want = files_under(self.c / "SRC")
        r = self.changer(["veldar", "C:\\SRC", "A:", "/S", "/F:360"])
        self.assertEqual(r.code, 0, r.stderr)
        back = self.m.root / "back"
        r = self.restore_from_bay(back)
        self.assertEqual(r.code, 0, r.stderr)
        self.assertEqual(files_under(back / "SRC"), want)


class TheMachine(ChangerCase):

    def test_the_trace_and_the_fault_plan_are_veldars_not_the_changers(self):
        self.tree(30, size=40 * 1024)
        self.m.enable_trace()
        r = self.changer(["veldar", "C:\\SRC", "A:", "/S", "/F:360"])
        self.assertEqual(r.code, 0, r.stderr)
        trace = self.m.trace_path.read_text(errors="replace").splitlines()
        self.assertTrue(trace[0].startswith("1 "), trace[:3])
        self.assertFalse([line for line in trace if "query_bay" in line])
        self.assertTrue([line for line in trace if "VELDAR.002" in line])
        for p in media_of(self.stack):
            shutil.rmtree(p)
        self.m.add_fault("fail = write *\\VELDAR.002 1 29")
        r = self.changer(["veldar", "C:\\SRC", "A:", "/S", "/F:360"])
        self.assertEqual(r.code, 4, r.stderr)
        self.assertIn(b"Disk write error, program ended.", r.stderr)

    def test_the_built_in_machine_has_its_bay_made_on_first_use(self):
        make_tree(self.m.home, {"SRC/A.TXT": b"a", "SRC/B.TXT": b"b"})
        r = self.m.run(["--bay", "A:", "--media", self.stack, "--folders", "--", "veldar", "C:\\SRC", "A:", "/S"],
                       program=CHANGER, stdin=NO_INPUT, profile=False)
        self.assertEqual(r.code, 0, r.stderr)
        bay = self.m.home / ".veldar" / "drive_a"
        self.assertEqual(os.readlink(bay), str(self.stack / "disk-001"))
        self.assertEqual(len(read_set(media_of(self.stack)).files), 2)


class Hooks(ChangerCase):

    def hook_script(self, body):
        path = self.m.root / "hook.sh"
        path.write_text("set -e\n" + body)
        path.chmod(0o755)
        return f"'{path}'"

    def test_a_hook_that_copies_each_finished_medium_away(self):
        self.tree(30, size=40 * 1024)
        away = self.m.root / "away"
        away.mkdir()
        log = self.m.root / "hook.log"
        hook = self.hook_script(f"""
echo "$VELDAR_DISK|$VELDAR_MEDIUM|$VELDAR_REMOVED|$VELDAR_BAY" >> '{log}'
if [ -n "$VELDAR_REMOVED" ]; then cp -a "$VELDAR_REMOVED" '{away}/'; fi
""")
        r = self.changer(["veldar", "C:\\SRC", "A:", "/S", "/F:360"], extra=["--hook", hook])
        self.assertEqual(r.code, 0, r.stderr)
        media = media_of(self.stack)
        self.assertGreater(len(media), 2)
        lines = log.read_text().splitlines()
        self.assertEqual(lines, [f"{n}|{media[n - 1]}|{media[n - 2] if n > 1 else ''}|{self.bay}"
                                 for n in range(1, len(media) + 1)])
        # Every medium but the last one, which is still in the drive.
        copied = media_of(away)
        self.assertEqual([p.name for p in copied], [p.name for p in media[:-1]])
        for original, copy in zip(media, copied):
            self.assertEqual(files_under(original), files_under(copy))
        read_set(copied + [media[-1]])

    def test_a_hook_that_fails_at_disk_three_cancels_the_run_as_ctrl_break(self):
        self.tree(30, size=40 * 1024)
        hook = self.hook_script('[ "$VELDAR_DISK" != 3 ]\n')
        r = self.changer(["veldar", "C:\\SRC", "A:", "/S", "/F:360"], extra=["--hook", hook])
        self.assertEqual(r.code, 3, r.stderr)
        self.assertIn(b"veldar-changer: the hook ended with exit status 1 before diskette 3", r.stderr)
        self.assertIn(b"The last file shown was not backed up.", r.stderr)
        self.assertEqual([p.name for p in media_of(self.stack)], ["disk-001", "disk-002"])
        # The two finished disks read soundly up to their end, and what they
        # lack is said as it is: the third disk, which was never written.
        read_set(media_of(self.stack), require_end=False)
        v = self.m.run(["verify", *media_of(self.stack)], program=RESTORE)
        self.assertEqual(v.stderr.count(b"veldar-restore: "), 1, v.stderr)
        self.assertIn(b"disk 3 is missing", v.stderr)

    def test_media_paths_reach_the_hook_as_data_never_as_shell_text(self):
        stack = self.m.root / "st'ack; touch INJECTED; $(touch INJECTED2)"
        stack.mkdir()
        self.tree(4, size=1000)
        log = self.m.root / "hook.log"
        r = self.changer(["veldar", "C:\\SRC", "A:", "/S"], stack=stack,
                         extra=["--hook", f"printf '%s\\n' \"$VELDAR_MEDIUM\" >> '{log}'"])
        self.assertEqual(r.code, 0, r.stderr)
        self.assertEqual(log.read_text(), f"{stack}/disk-001\n")
        self.assertFalse(list(self.m.root.rglob("INJECTED*")))


class Signals(ChangerCase):

    def test_ctrl_c_at_random_moments_ends_the_run_as_veldar_does_and_leaves_an_honest_set(self):
        self.tree(200, dirs=10, size=60 * 1024)
        command = ["veldar", "C:\\SRC", "A:", "/S", "/F:360"]
        self.assertEqual(self.changer(command).code, 0)
        # The moments are where veldar shows a file picked at random, wherever
        # the run is then, however fast or slow the machine: it has taken
        # Ctrl+C over by then, and files are still to come.
        rng = random.Random(22)
        for number in sorted(rng.sample(range(1, 190), 5)):
            name = b"F%04d.BIN" % number
            with self.subTest(at=name.decode()):
                for p in media_of(self.stack):
                    shutil.rmtree(p)
                r = self.changer(command, operator=[Step(name, signal=signal.SIGINT)], stdin=b"")
                self.assertEqual((r.code, r.unmatched), (3, []), r.stderr)
                # The set is on the media that got their files; a medium
                # made for the next disk may still be blank.
                media = [p for p in media_of(self.stack) if list(p.glob("CONTROL.*"))]
                self.assertTrue(media)
                read_set(media, require_end=False)

    def test_keys_typed_at_the_terminal_reach_veldar(self):
        self.tree(30, size=40 * 1024)
        d = self.m.fixed("D")
        cases = [
            # name, target, keys (after what, typed), exit status, what the screen shows
            ("Ctrl+C", "A:", [(b"Diskette number 02", b"\x03")], 3, b"The last file shown was not backed up."),
            ("Ctrl+Break", "A:", [(b"Diskette number 02", b"\x1c")], 3, b"The program ended prior to completion."),
            ("Enter at a prompt left to the user", "D:", [(b"Press Enter", b"\r")], 0,
             b"The files are being backed up to drive D."),
        ]
        for name, target, keys, code, shown in cases:
            with self.subTest(name):
                (d / "VELDAR").mkdir(exist_ok=True)
                for p in media_of(self.stack):
                    shutil.rmtree(p)
                r = self.m.run_pty(["--bay", "A:", "--media", self.stack, "--folders", "--",
                                    "veldar", "C:\\SRC", target, "/S"] + (["/F:360"] if target == "A:" else []),
                                   program=CHANGER, keys=keys)
                self.assertEqual(r.code, code, r.screen)
                self.assertEqual(r.unmatched, [])
                self.assertIn(shown, r.screen)

    def test_signals_sent_to_the_changer_reach_veldar(self):
        self.tree(30, size=40 * 1024)
        for sig in (signal.SIGINT, signal.SIGQUIT, signal.SIGTERM, signal.SIGHUP):
            with self.subTest(signal=sig.name):
                for p in media_of(self.stack):
                    shutil.rmtree(p)
                steps = [Step(b"Diskette number 02", signal=sig)]
                r = self.changer(["veldar", "C:\\SRC", "A:", "/S", "/F:360"], operator=steps, stdin=b"")
                self.assertEqual(r.code, 3, r.stderr)
                self.assertIn(b"The last file shown was not backed up.", r.stderr)

    def test_the_exit_status_is_the_childs(self):
        cases = [
            # program and arguments, the changer's exit status (None: the
            # program's own without the changer)
            (["veldar", "C:\\NOTHING.*", "A:"], None),
            (["veldar", "C:\\", "A:", "/Q"], None),
            ([RESTORE, "list"], 2),
            (["sh", "-c", "exit 7"], 7),
            (["sh", "-c", "kill -TERM $$"], 128 + signal.SIGTERM),
        ]
        for program, code in cases:
            with self.subTest(program=program):
                if code is None:
                    code = self.m.run(program[1:], stdin=NO_INPUT).code
                self.assertEqual(self.changer(program).code, code)


class LeftToTheUser(ChangerCase):

    def test_prompts_it_does_not_answer_see_the_end_of_input_as_without_it(self):
        self.tree(3, size=1000)
        d = self.m.fixed("D")
        (d / "VELDAR").mkdir()
        (d / "VELDAR" / "OLD.TXT").write_bytes(b"old")
        self.m.bay("B")
        cases = [
            # name, veldar's arguments, what is on the stack first
            ("fixed-disk erase warning", ["C:\\SRC", "D:", "/S"], {}),
            ("a diskette of another drive", ["C:\\SRC", "B:", "/S"], {}),
            ("a used folder that is no diskette, asked for again", ["C:\\SRC", "A:", "/S"],
             {"disk-001/LETTER.TXT": b"not a diskette"}),
        ]
        for name, args, stack in cases:
            with self.subTest(name):
                for p in media_of(self.stack):
                    shutil.rmtree(p)
                make_tree(self.stack, stack)
                # Alone, with the same diskette and one Enter from a file.
                if stack:
                    self.m.insert("A", self.stack / "disk-001")
                alone = self.m.run(args, stdin=ENTER if stack else b"")
                self.m.eject("A")
                r = self.changer(["veldar", *args])
                self.assertIn(UNEXPECTED_END, r.stderr)
                self.assertIn(UNEXPECTED_END, alone.stderr)
                self.assertEqual(r.code, alone.code, r.stderr)
                self.assertEqual(r.stdout.replace(ENTER, b""), alone.stdout.replace(ENTER, b""))
                self.assertEqual((d / "VELDAR" / "OLD.TXT").read_bytes(), b"old")
                for name_, data in stack.items():
                    self.assertEqual((self.stack / name_).read_bytes(), data)

    def test_the_user_answers_what_the_changer_leaves(self):
        self.tree(3, size=1000)
        d = self.m.fixed("D")
        (d / "VELDAR").mkdir()
        r = self.changer(["veldar", "C:\\SRC", "D:", "/S"], stdin=b"\r\n")
        self.assertEqual(r.code, 0, r.stderr)
        self.assertTrue((d / "VELDAR" / "CONTROL.001").exists())
        # A diskette asked for again: the user puts a good one in and answers.
        make_tree(self.stack, {"disk-001/LETTER.TXT": b"not a diskette"})
        good = self.m.blank_diskette("good")
        steps = [Step(b"is asked for again", insert=("A", good), send=ENTER)]
        r = self.changer(["veldar", "C:\\SRC", "A:", "/S"], operator=steps, stdin=b"")
        self.assertEqual(r.code, 0, r.stderr)
        self.assertTrue((good / "CONTROL.001").exists())
        self.assertEqual((self.stack / "disk-001" / "LETTER.TXT").read_bytes(), b"not a diskette")

    def test_append_onto_an_empty_stack_meets_an_empty_drive(self):
        self.tree(3, size=1000)
        r = self.changer(["veldar", "C:\\SRC", "A:", "/S", "/A"])
        self.assertIn(b"veldar-changer: the media folder holds no medium for the last diskette of the set; "
                      b"drive A: is left empty", r.stderr)
        self.assertEqual(r.stderr.count(m1689()), 2, r.stderr)
        self.assertIn(b"The drive is not ready.", r.stderr)
        self.assertIn(UNEXPECTED_END, r.stderr)
        self.assertFalse(os.path.lexists(self.bay))
        self.assertEqual(media_of(self.stack), [])

    def test_a_write_protected_diskette_is_the_programs_to_handle(self):
        self.tree(3, size=1000)
        disk = self.stack / "disk-001"
        disk.mkdir()
        write_volume(disk, size=360, write_protected=True)
        (disk / "KEEP.TXT").write_bytes(b"keep")
        r = self.changer(["veldar", "C:\\SRC", "A:", "/S"])
        self.assertEqual(r.code, 4, r.stderr)
        self.assertIn(b"The drive is currently write-protected.", r.stderr)
        self.assertEqual((disk / "KEEP.TXT").read_bytes(), b"keep")


class RestoreFromAStack(ChangerCase):

    def test_a_disk_missing_from_the_stack_is_said_and_left_to_the_restore(self):
        want = self.tree(30, size=40 * 1024)
        for kind in ("folders", "images"):
            with self.subTest(kind):
                folders = kind == "folders"
                stack = self.m.root / f"stack-{kind}"
                stack.mkdir()
                extra = () if folders else ("--size", "360")
                r = self.changer(["veldar", "C:\\SRC", "A:", "/S", "/F:360"], extra=extra, stack=stack,
                                 folders=folders)
                self.assertEqual(r.code, 0, r.stderr)
                media = media_of(stack)
                self.assertGreater(len(media), 3)
                if folders:
                    shutil.rmtree(media[1])
                else:
                    media[1].unlink()
                back = self.m.root / f"back-{kind}"
                r = self.changer([RESTORE, "restore", "A:", back], stack=stack, folders=folders)
                self.assertIn(f"veldar-changer: {media[1]} is not in the media folder; drive A: is left empty"
                              .encode(), r.stderr)
                self.assertIn(b"No answer: the input has ended.", r.stderr)
                self.assertNotEqual(r.code, 0)
                got = files_under(back / "SRC") if (back / "SRC").exists() else {}
                # What the first disk holds whole comes back exactly; nothing else is made up.
                self.assertTrue(got)
                self.assertLess(len(got), len(want))
                for path, data in got.items():
                    self.assertEqual(data, want[path])


def images_of(stack):
    """The diskette images of a stack, in disk order."""
    return sorted(Path(stack).glob("disk-*.img"))


@unittest.skipUnless(fat_tools.available(), "mtools and dosfstools are needed")
class ImageStacks(ChangerCase):
    """The changer's own media, diskette images: blank ones made at --size
    and formatted on the way, judged by fsck.fat and mtools, and the set on
    them restored through the changer and from the image files."""

    def fresh(self, name):
        """A folder of that name under the machine that no earlier step used."""
        self.rounds = getattr(self, "rounds", 0) + 1
        return self.m.root / f"{name}{self.rounds}"

    def images(self, args, extra=("--size", "360"), **kw):
        kw.setdefault("timeout", 300)
        return self.changer(args, extra=extra, folders=False, **kw)

    def assert_stack(self, count=None):
        """Every image of the stack is a clean 360 KB diskette that mtools
        reads as the disk of its number; returns the set the tools read off
        them, and the images."""
        images = images_of(self.stack)
        self.assertEqual([p.name for p in images], [f"disk-{n:03d}.img" for n in range(1, len(images) + 1)])
        if count is not None:
            self.assertEqual(len(images), count)
        disks = []
        read = self.fresh("read")
        for n, image in enumerate(images, start=1):
            self.assertEqual(image.stat().st_size, 360 * 1024, image.name)
            clean, report = fat_tools.fsck(image)
            self.assertTrue(clean, f"{image.name}: {report}")
            self.assertEqual(fat_tools.names(image), [f"CONTROL.{n:03d}", f"VELDAR.{n:03d}"])
            # The formatter's label, or the one a first disk formatted
            # without one gets at its end.
            self.assertIn(fat_tools.label(image), (f"VELDAR{n:03d}", f"VELDAR  {n:03d}"))
            disks.append(fat_tools.extract(image, read / image.stem))
        return read_set(disks), images

    def restore_both_ways(self, images, trees):
        """Restores the stack through the changer from its bay, and from the
        image files named on veldar-restore's command line, and compares both
        with trees ({folder: files}); the images are left as they were."""
        before = [p.read_bytes() for p in images]
        ways = [
            ("through the changer", lambda dest: self.changer([RESTORE, "restore", "A:", dest], folders=False,
                                                              timeout=300)),
            ("from the image files", lambda dest: self.m.run(["restore", *images, dest], program=RESTORE,
                                                             stdin=NO_INPUT, timeout=300)),
        ]
        for way, restore in ways:
            with self.subTest(restored=way):
                back = self.fresh("back")
                r = restore(back)
                self.assertEqual(r.code, 0, r.stderr[-2000:])
                for folder, files in trees.items():
                    self.assertEqual(files_under(back / folder), files)
        self.assertEqual([p.read_bytes() for p in images], before, "a restore wrote to an image")

    def test_an_unattended_span_over_blank_images_and_its_exact_round_trip(self):
        # 360 KB images and files that span them; blank images formatted on
        # the way, the first at the size /F gives, or at the size of the
        # image when /F gives none.
        want = self.tree(24, dirs=3, size=150 * 1024)
        for name, switches in (("/F:360", ["/F:360"]), ("no /F", [])):
            with self.subTest(name):
                for p in images_of(self.stack):
                    p.unlink()
                r = self.images(["veldar", "C:\\SRC", "A:", "/S", *switches])
                self.assertEqual(r.code, 0, r.stderr[-2000:])
                self.assertNotIn(UNEXPECTED_END, r.stderr)
                s, images = self.assert_stack()
                self.assertGreaterEqual(len(images), 10)
                self.assertEqual({k.split("\\", 1)[1].replace("\\", "/"): v for k, v in s.files.items()}, want)
                self.assertEqual(os.readlink(self.bay), str(images[-1]))
                self.restore_both_ways(images, {"SRC": want})

    def test_append_through_the_changer_onto_an_image_stack(self):
        first = self.tree(8, size=100 * 1024)
        r = self.images(["veldar", "C:\\SRC", "A:", "/S", "/F:360"])
        self.assertEqual(r.code, 0, r.stderr)
        before = len(images_of(self.stack))
        make_tree(self.c, {f"NEW/G{i}.BIN": pattern_bytes(150 * 1024, 500 + i) for i in range(4)})
        added = files_under(self.c / "NEW")
        r = self.images(["veldar", "C:\\NEW", "A:", "/S", "/A", "/F:360"])
        self.assertEqual(r.code, 0, r.stderr)
        self.assertIn(m1689(), r.stderr)
        s, images = self.assert_stack()
        self.assertGreater(len(images), before)
        self.assertEqual(len(s.files), len(first) + len(added))
        self.restore_both_ways(images, {"SRC": first, "NEW": added})

    def test_what_the_changer_leaves_to_the_program_on_images(self):
        # A hook that fails at disk 3, a write-protected image: the program's
        # own handling, and every image it wrote stays a clean diskette.
        self.tree(8, size=100 * 1024)
        hook = self.m.root / "hook.sh"
        hook.write_text('[ "$VELDAR_DISK" != 3 ]\n')
        hook.chmod(0o755)
        r = self.images(["veldar", "C:\\SRC", "A:", "/S", "/F:360"], extra=("--size", "360", "--hook", str(hook)))
        with self.subTest("a hook that fails at disk 3"):
            self.assertEqual(r.code, 3, r.stderr)
            self.assertIn(b"The last file shown was not backed up.", r.stderr)
            images = images_of(self.stack)
            self.assertEqual([p.name for p in images], ["disk-001.img", "disk-002.img"])
            for image in images:
                clean, report = fat_tools.fsck(image)
                self.assertTrue(clean, f"{image.name}: {report}")
            read_set([fat_tools.extract(p, self.fresh("read") / p.stem) for p in images], require_end=False)
        with self.subTest("a write-protected image"):
            for p in images_of(self.stack):
                p.unlink()
            locked = self.stack / "disk-001.img"
            fat_tools.mformat(locked, 360)
            fat_tools.put(locked, "/KEEP.TXT", b"keep")
            locked.chmod(0o444)
            before = locked.read_bytes()
            r = self.images(["veldar", "C:\\SRC", "A:", "/S"])
            self.assertEqual(r.code, 4, r.stderr)
            self.assertIn(b"The drive is currently write-protected.", r.stderr)
            self.assertEqual(locked.read_bytes(), before)
            locked.unlink()


class ImageMedia(ChangerCase):

    def test_a_blank_image_of_the_size_asked_is_made_and_put_in_the_bay(self):
        self.tree(2, size=1000)
        for size in (360, 720, 1440):
            with self.subTest(size=size):
                stack = self.m.root / f"images{size}"
                stack.mkdir()
                self.m.run(["--bay", "A:", "--media", stack, "--size", str(size), "--",
                            "veldar", "C:\\SRC", "A:", "/S", f"/F:{size}"], program=CHANGER, stdin=NO_INPUT)
                image = stack / "disk-001.img"
                self.assertTrue(image.is_file())
                self.assertEqual(image.stat().st_size, size * 1024)
                self.assertEqual(os.readlink(self.bay), str(image))


class OneStackOneRun(ChangerCase):
    """A stack is one changer's for the whole of its run: a second changer
    started meanwhile on bay B, from the first one's hook while the first
    waits for a later disk, is refused before it changes anything if it
    would write the stack or read it while it is written, and runs beside
    it on a stack of its own or as a second reader."""

    def setUp(self):
        super().setUp()
        self.bay_b = self.m.bay("B")
        self.other = self.m.root / "other"
        self.other.mkdir()

    def changer_argv(self, bay, stack, folders, program_args):
        kind = ["--folders"] if folders else ["--size", "360"]
        return self.m._argv(CHANGER, ["--bay", bay, "--media", stack, *kind, "--", *program_args])

    def second_at(self, disk, *argvs):
        """A hook that runs each argv in turn, once, before the first
        changer's diskette disk goes in, and keeps their exit statuses and
        streams; the hook itself always succeeds, so the first run goes on
        whatever the others did."""
        outs = [self.m.root / f"second{i}" for i in range(len(argvs))]
        lines = [f'[ "$VELDAR_DISK" = {disk} ] || exit 0']
        for argv, out in zip(argvs, outs):
            lines.append(f"{shlex.join(os.fsdecode(a) for a in argv)} </dev/null >'{out}.out' 2>'{out}.err'")
            lines.append(f"echo $? >'{out}.code'")
        script = self.m.root / "second.sh"
        script.write_text("\n".join(lines) + "\n")
        script.chmod(0o755)
        return ["--hook", f"'{script}'"], outs

    def second_result(self, out):
        code = (out.with_suffix(".code")).read_text().strip()
        return int(code), out.with_suffix(".out").read_bytes(), out.with_suffix(".err").read_bytes()

    def assert_refused(self, out, stack, writing, bay=None):
        """The second changer ended with 2 and its one line, and never
        touched its bay (B unless said)."""
        code, stdout, stderr = self.second_result(out)
        self.assertEqual(code, 2, stderr)
        self.assertEqual(stderr, f"veldar-changer: the media folder {stack} is in use by another "
                                 f"veldar-changer{'' if writing else ' that writes to it'}; "
                                 f"it is free when that one has ended\n".encode())
        self.assertEqual(stdout, b"")
        self.assertFalse(os.path.lexists(bay or self.bay_b))

    def restored_exactly(self, stack, folders, want, source="SRC"):
        self.restores = getattr(self, "restores", 0) + 1
        back = self.m.root / f"back{self.restores}"
        extra = () if folders else ("--size", "360")
        r = self.changer([RESTORE, "restore", "A:", back], stack=stack, folders=folders, extra=extra, timeout=120)
        self.assertEqual(r.code, 0, r.stderr[-2000:])
        self.assertEqual(files_under(back / source), want)

    def test_a_second_changer_is_refused_on_a_stack_in_use_and_runs_beside_it_on_another(self):
        want = self.tree(30, size=40 * 1024)
        make_tree(self.c, {f"OTHER/O{i}.BIN": pattern_bytes(20 * 1024, 900 + i) for i in range(3)})
        other_want = files_under(self.c / "OTHER")
        link = self.m.root / "same-stack"
        link.symlink_to(self.stack)
        backup = ["veldar", "C:\\OTHER", "B:", "/S", "/F:360"]
        cases = [
            # name, kind of media, the second changer's stack, its program, refused
            ("a backup onto the same folder stack", True, self.stack, backup, True),
            ("a backup onto the same image stack", False, self.stack, backup, True),
            ("a backup onto the same stack by another path", True, link, backup, True),
            ("a restore from the stack being written", True, self.stack,
             [RESTORE, "restore", "B:", str(self.m.root / "early")], True),
            ("a backup onto a stack of its own", True, self.other, backup, False),
            ("a backup onto an image stack of its own", False, self.other, backup, False),
        ]
        for name, folders, stack, program, refused in cases:
            with self.subTest(name):
                for folder in (self.stack, self.other):
                    for p in Path(folder).iterdir():
                        shutil.rmtree(p) if p.is_dir() else p.unlink()
                for bay in (self.bay, self.bay_b):
                    if os.path.lexists(bay):
                        bay.unlink()
                hook, (out,) = self.second_at(3, self.changer_argv("B:", stack, folders, program))
                extra = (*hook,) + (() if folders else ("--size", "360"))
                r = self.changer(["veldar", "C:\\SRC", "A:", "/S", "/F:360"], extra=extra, folders=folders,
                                 timeout=120)
                # The first run went on as if alone: a whole set, restored exactly.
                self.assertEqual(r.code, 0, r.stderr[-2000:])
                media = media_of(self.stack)
                self.assertGreaterEqual(len(media), 4)
                if folders:
                    self.assertEqual(len(read_set(media).disks), len(media))
                self.restored_exactly(self.stack, folders, want)
                if refused:
                    self.assert_refused(out, stack, program is backup)
                else:
                    code, _, stderr = self.second_result(out)
                    self.assertEqual(code, 0, stderr[-2000:])
                    self.restored_exactly(self.other, folders, other_want, "OTHER")

    def test_the_stack_is_free_again_when_its_changer_has_ended(self):
        want = self.tree(12, size=40 * 1024)
        command = ["veldar", "C:\\SRC", "A:", "/S", "/F:360"]
        self.assertEqual(self.changer(command).code, 0)
        # A second backup after the first; then, while it is restored, a
        # second restore shares the stack and a backup is refused.
        r = self.changer(command)
        self.assertEqual(r.code, 0, r.stderr)
        early = self.m.root / "early"
        bay_e = self.m.bay("E")
        hook, (reader, writer) = self.second_at(
            2, self.changer_argv("B:", self.stack, True, [RESTORE, "restore", "B:", str(early)]),
            self.changer_argv("E:", self.stack, True, ["veldar", "C:\\SRC", "E:", "/S", "/F:360"]))
        back = self.m.root / "back"
        r = self.changer([RESTORE, "restore", "A:", back], extra=hook)
        self.assertEqual(r.code, 0, r.stderr)
        code, _, stderr = self.second_result(reader)
        self.assertEqual(code, 0, stderr)
        self.assertEqual(files_under(back / "SRC"), want)
        self.assertEqual(files_under(early / "SRC"), want)
        self.assert_refused(writer, self.stack, True, bay_e)

    def test_a_killed_changer_leaves_its_stack_usable_at_once(self):
        want = self.tree(12, size=40 * 1024)
        pid_file = self.m.root / "program.pid"
        # The program outlives its changer: it ignores the hang-up that the
        # changer's end brings, so a claim it had inherited would stay.
        program = ["sh", "-c", f"trap '' HUP; echo $$ >'{pid_file}'; exec sleep 120"]
        first = subprocess.Popen(self.changer_argv("A:", self.stack, True, program), cwd=self.m.root,
                                 env=self.m._environment(None, True), stdin=NO_INPUT, stdout=subprocess.DEVNULL,
                                 stderr=subprocess.DEVNULL, start_new_session=True)
        self.addCleanup(first.wait)
        deadline = time.monotonic() + patience(20)
        while not (pid_file.exists() and pid_file.read_text().strip()):
            self.assertLess(time.monotonic(), deadline, "the program did not start")
            time.sleep(0.02)
        orphan = int(pid_file.read_text())
        self.addCleanup(lambda: os.path.exists(f"/proc/{orphan}") and os.kill(orphan, signal.SIGKILL))
        first.kill()
        self.assertEqual(first.wait(), -signal.SIGKILL)
        self.assertTrue(os.path.exists(f"/proc/{orphan}"))
        r = self.changer(["veldar", "C:\\SRC", "A:", "/S", "/F:360"])
        self.assertEqual(r.code, 0, r.stderr)
        self.restored_exactly(self.stack, True, want)


class OwnRefusals(ChangerCase):

    def test_mistakes_are_one_line_and_exit_2_before_anything_runs(self):
        self.m.fixed("D")
        folder_bay = self.m.root / "folderbay"
        cases = [
            # name, the changer's arguments before --, the program
            ("no bay", ["--media", self.stack], ["veldar"]),
            ("no media", ["--bay", "A:"], ["veldar"]),
            ("bay without colon", ["--bay", "A", "--media", self.stack], ["veldar"]),
            ("media folder missing", ["--bay", "A:", "--media", self.m.root / "nowhere"], ["veldar"]),
            ("media that is a file", ["--bay", "A:", "--media", self.m.profile_path], ["veldar"]),
            ("no such drive", ["--bay", "Q:", "--media", self.stack], ["veldar"]),
            ("a fixed drive", ["--bay", "D:", "--media", self.stack], ["veldar"]),
            ("a size no diskette has", ["--bay", "A:", "--media", self.stack, "--size", "1000"], ["veldar"]),
            ("a size for folders", ["--bay", "A:", "--media", self.stack, "--folders", "--size", "720"], ["veldar"]),
            ("an unknown option", ["--bay", "A:", "--media", self.stack, "--fast"], ["veldar"]),
            ("a hook without its command", ["--bay", "A:", "--media", self.stack, "--hook"], ["veldar"]),
            ("no program", ["--bay", "A:", "--media", self.stack], []),
            ("a program that is not there", ["--bay", "A:", "--media", self.stack], ["no-such-program"]),
            ("a bay that is a real folder", ["--bay", "B:", "--media", self.stack], ["veldar"]),
        ]
        self.m.set("drive B", "type", "diskette")
        self.m.set("drive B", "path", folder_bay)
        folder_bay.mkdir()
        (folder_bay / "PRECIOUS.TXT").write_bytes(b"mine")
        for name, args, program in cases:
            with self.subTest(name):
                prog = program + (["C:\\", "A:"] if program == ["veldar"] else [])
                r = self.m.run([*args, "--", *prog] if program else [*args, "--"], program=CHANGER,
                               stdin=NO_INPUT)
                self.assertEqual(r.code, 2, r.stderr)
                self.assertTrue(r.stderr.startswith(b"veldar-changer: "), r.stderr)
                self.assertEqual(r.stderr.count(b"\n"), 1, r.stderr)
                self.assertTrue(r.stderr.endswith(b"\n"), r.stderr)
                self.assertEqual(r.stdout, b"")
                self.assertFalse(os.path.lexists(self.bay))
        self.assertEqual((folder_bay / "PRECIOUS.TXT").read_bytes(), b"mine")

    def test_help_and_version(self):
        r = self.m.run(["--help"], program=CHANGER)
        self.assertEqual(r.code, 0)
        self.assertIn(b"--media DIR", r.stdout)
        r = self.m.run(["--version"], program=CHANGER)
        self.assertEqual(r.code, 0)
        self.assertRegex(r.stdout.decode(), r"^veldar-changer \d+\.\d+")

    def test_help_and_version_that_cannot_be_written(self):
        argv = self.m._argv(CHANGER, [])
        for option in ("--help", "--version"):
            with self.subTest(option):
                with open("/dev/full", "wb") as full:
                    p = subprocess.run(argv + [option], cwd=self.m.root, timeout=20, stdout=full,
                                       stderr=subprocess.PIPE, env=self.m._environment(None, True))
                self.assertEqual(p.returncode, 2, p.stderr)
                self.assertIn(b"veldar-changer: standard output cannot be written: No space left on device", p.stderr)


if __name__ == "__main__":
    unittest.main()
