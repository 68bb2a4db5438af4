"""Self-tests of the scratch machine and of the independent set reader.

The reader is run against tiny sets assembled here byte by byte; the harness
against small shell scripts standing in for the programs.
"""

import configparser
import os
import signal
import struct
import time
import unittest
from pathlib import Path

import harness
from archive_reader import ArchiveError, parse_ea_list, read_set
from harness import HarnessTimeout, Machine, Step

DATE = (2024 - 1980) << 9 | 5 << 5 | 17  # 2024-05-17
TIME = 12 << 11 | 34 << 5 | 56 // 2  # 12:34:56


def header(disk, last):
    return bytes([139]) + b"VELDAR  " + bytes([disk]) + bytes(128) + bytes([0xFF if last else 0])


def dir_record(path, count, next_dir=0xFFFFFFFF, ea_offset=0, ea_length=0):
    p = path.encode()
    return struct.pack("<HHIBIIH", len(p) + 20, count, next_dir, 0xD4, ea_offset,
                       ea_length, len(p)) + p + b"\0"


def file_record(name, flag, size, part, data_offset, length, ea_offset=0, ea_length=0,
                attributes=0x20, write_time=TIME, write_date=DATE):
    n = name.encode()
    return struct.pack("<HBIHIIHHHIIH", len(n) + 34, flag, size, part, data_offset, length,
                       attributes, write_time, write_date, ea_offset, ea_length,
                       len(n)) + n + b"\0"


def ea_list(*entries):
    body = b"".join(struct.pack("<BBH", 0, len(k), len(v)) + k + b"\0" + v for k, v in entries)
    return struct.pack("<I", len(body) + 4) + body


def patch(buf, offset, fmt, value):
    b = bytearray(buf)
    struct.pack_into(fmt, b, offset, value)
    return bytes(b)


README = b"0123456789"
# Disk 1 of the worked example: README.TXT, 10 bytes, in DOCS; nothing else.
WORKED = header(1, True) + dir_record("DOCS", 1) + file_record("README.TXT", 3, 10, 1, 0, 10)


class ReaderCase(unittest.TestCase):
    def setUp(self):
        self.m = Machine()
        self.addCleanup(self.m.cleanup)

    def disk(self, name, control, data, number=1, fixed=False):
        root = self.m.root / "media" / name
        place = root / "VELDAR" if fixed else root
        place.mkdir(parents=True)
        (place / f"CONTROL.{number:03d}").write_bytes(control)
        (place / f"VELDAR.{number:03d}").write_bytes(data)
        return root

    def assertBroken(self, roots, message, **kw):
        with self.assertRaises(ArchiveError) as caught:
            read_set(roots, **kw)
        self.assertIn(message, str(caught.exception))


class WorkedExampleTest(ReaderCase):
    def test_reads_the_worked_example(self):
        self.assertEqual(len(WORKED), 207)
        s = read_set([self.disk("d1", WORKED, README)])
        self.assertEqual(s.files, {"DOCS\\README.TXT": README})
        self.assertEqual((s.disks[0].control_size, s.disks[0].data_size), (207, 10))
        d = s.disks[0].dirs[0]
        self.assertEqual((d.offset, d.path, d.file_count, d.ea), (139, "DOCS", 1, None))
        f = d.files[0]
        self.assertEqual((f.offset, f.name, f.part_flag, f.part_number, f.part_length),
                         (163, "README.TXT", 3, 1, 10))
        self.assertEqual((f.attributes, f.write_time, f.write_date), (0x20, TIME, DATE))
        self.assertTrue(s.ended)
        self.assertEqual((s.incomplete, s.file_eas, s.dir_eas), ([], {}, {}))

    def test_every_broken_rule_is_reported(self):
        # name, control file, data file, words of the message, reader options
        cases = [
            ("short header", WORKED[:100], README, "shorter than its header", {}),
            ("header length", patch(WORKED, 0, "<B", 138), README, "header_length", {}),
            ("signature", WORKED[:1] + b"VELDAR\0\0" + WORKED[9:], README, "signature", {}),
            ("disk number", patch(WORKED, 9, "<B", 2), README, "names disk 2", {}),
            ("reserved", patch(WORKED, 70, "<B", 1), README, "reserved", {}),
            ("odd last flag", patch(WORKED, 138, "<B", 0x7F), README, "last_disk_flag", {}),
            ("not marked last", patch(WORKED, 138, "<B", 0), README, "last-disk mark", {}),
            ("marker", patch(WORKED, 147, "<B", 0xD5), README, "dir_marker", {}),
            ("dir length", patch(WORKED, 139, "<H", 25), README, "record_length 25", {}),
            ("dir path NUL", patch(WORKED, 139 + 19 + 4, "<B", 0x41), README, "NUL", {}),
            ("count too high", patch(WORKED, 141, "<H", 2), README, "only 1 follow", {}),
            ("link into its files", patch(WORKED, 143, "<I", 170), README,
             "runs past the next DirectoryRecord", {}),
            ("link past the end", patch(WORKED, 143, "<I", 400), README,
             "does not point past it", {}),
            ("link backwards", patch(WORKED, 143, "<I", 139), README,
             "does not point past it", {}),
            ("file length", patch(WORKED, 163, "<H", 43), README, "record_length 43", {}),
            ("part flag", patch(WORKED, 165, "<B", 4), README, "part_flag 4", {}),
            ("data gap", patch(WORKED, 172, "<I", 1), b"x" + README, "begins at data offset 1",
             {}),
            ("short part", patch(WORKED, 176, "<I", 9), README[:9], "remain", {}),
            ("part too long", patch(WORKED, 176, "<I", 11), README + b"!", "exceeds", {}),
            ("data missing", WORKED, README[:9], "runs past the end of the data file", {}),
            ("data left over", WORKED, README + b"!", "account for 10", {}),
            ("stray ea offset", patch(WORKED, 186, "<I", 5), README, "without a list", {}),
            ("directory bit", patch(WORKED, 180, "<H", 0x30), README, "attributes 0x30", {}),
            ("no date", patch(WORKED, 184, "<H", 0), README, "write_date", {}),
            ("bad time", patch(WORKED, 182, "<H", 24 << 11), README, "write_time", {}),
            ("continued at the end", patch(patch(WORKED, 165, "<B", 2), 176, "<I", 4),
             README[:4], "continues past the set's last disk", {}),
            ("continued whole", patch(WORKED, 165, "<B", 2), README, "holds 10 of 10", {}),
            ("cut off on diskette", patch(patch(WORKED, 165, "<B", 1), 176, "<I", 4),
             README[:4], "cut off", {}),
            ("second part alone", patch(WORKED, 170, "<H", 2), README, "no earlier part", {}),
            ("chain broken", WORKED + dir_record("MORE", 0), README, "not reached by the chain",
             {}),
            ("trailing garbage", WORKED + b"\1\2\3", README, "runs past the end", {}),
        ]
        for i, (name, control, data, message, kw) in enumerate(cases):
            with self.subTest(name):
                self.assertBroken([self.disk(f"c{i}", control, data)], message, **kw)

    def test_unmarked_set_reads_when_the_end_is_not_required(self):
        s = read_set([self.disk("d1", patch(WORKED, 138, "<B", 0), README)], require_end=False)
        self.assertFalse(s.ended)
        self.assertEqual(s.files, {"DOCS\\README.TXT": README})

    def test_missing_and_stray_files(self):
        root = self.disk("d1", WORKED, README)
        (root / "CONTROL.002").write_bytes(WORKED)
        self.assertBroken([root], "other archive files")
        (root / "CONTROL.002").unlink()
        (root / "VELDAR.001").unlink()
        self.assertBroken([root], "VELDAR.001 is missing")


class AttributeListTest(ReaderCase):
    DIR_EA = ea_list((b"comment", b"root dir"))
    FILE_EA = ea_list((b"a", b"1"), (b"mime", b"text/plain"))

    def build(self):
        # Root with an attribute list and one file that carries one too, then
        # an empty directory EMPTY linked into the chain.
        d, f = self.DIR_EA, self.FILE_EA
        root_dir = dir_record("", 1, 0, 0, len(d))
        rec = file_record("A.TXT", 3, 3, 1, len(d) + len(f), 3, len(d), len(f))
        first = header(1, True) + root_dir
        empty_at = len(first) + len(rec)
        control = patch(first, 139 + 4, "<I", empty_at) + rec + dir_record("EMPTY", 0)
        return control, d + f + b"abc"

    def test_lists_are_found_and_checked(self):
        control, data = self.build()
        s = read_set([self.disk("d1", control, data)])
        self.assertEqual(s.files, {"A.TXT": b"abc"})
        self.assertEqual(s.dir_eas, {"": self.DIR_EA})
        self.assertEqual(s.file_eas, {"A.TXT": self.FILE_EA})
        self.assertEqual(parse_ea_list(s.file_eas["A.TXT"]),
                         [(0, "a", b"1"), (0, "mime", b"text/plain")])
        self.assertEqual([(d.path, d.file_count) for d in s.disks[0].dirs],
                         [("", 1), ("EMPTY", 0)])

    def test_broken_lists(self):
        control, data = self.build()
        d = len(self.DIR_EA)
        cases = [
            ("size field", control, patch(data, 0, "<I", d + 1), "size field says"),
            ("entry overruns", control, patch(data, d + 4 + 1, "<B", 200), "malformed"),
            ("list not before data", patch(control, 139 + 20 + 9, "<I", d + 1), data,
             "!= data_offset"),
            ("list of four bytes", patch(control, 139 + 13, "<I", 4), data, "is no list"),
        ]
        for i, (name, c, dd, message) in enumerate(cases):
            with self.subTest(name):
                self.assertBroken([self.disk(f"b{i}", c, dd)], message)


class SplitFileTest(ReaderCase):
    BIG = bytes(range(10))

    def build(self, disk2_dir="DOCS", part2_number=2, part2_length=4, disk1_last=False,
              part1_flag=2):
        c1 = header(1, disk1_last) + dir_record("DOCS", 1) + \
            file_record("BIG.DAT", part1_flag, 10, 1, 0, 6)
        c2 = header(2, True) + dir_record(disk2_dir, 1) + \
            file_record("BIG.DAT", 3, 10, part2_number, 0, part2_length)
        return (c1, self.BIG[:6]), (c2, self.BIG[6:6 + part2_length])

    def roots(self, tag, disks):
        return [self.disk(f"{tag}{i}", c, d, number=i + 1) for i, (c, d) in enumerate(disks)]

    def test_parts_are_joined(self):
        s = read_set(self.roots("ok", self.build()))
        self.assertEqual(s.files, {"DOCS\\BIG.DAT": self.BIG})
        self.assertEqual([(p.part_number, p.part_flag, p.part_length)
                          for p in s.parts["DOCS\\BIG.DAT"]], [(1, 2, 6), (2, 3, 4)])

    def test_broken_continuations(self):
        cases = [
            ("other directory", dict(disk2_dir="OTHER"), "not the continued file's directory"),
            ("part number", dict(part2_number=3), "part_number 3 after part 1"),
            ("rest too short", dict(part2_length=3), "4 of the file remain"),
            ("first disk marked last", dict(disk1_last=True), "marked as the set's last disk"),
            ("second part orphaned", dict(part1_flag=3), "remain"),
        ]
        for name, kw, message in cases:
            with self.subTest(name):
                self.assertBroken(self.roots(name.replace(" ", ""), self.build(**kw)), message)

    def test_disk_order_is_checked(self):
        (c1, d1), (c2, d2) = self.build()
        roots = [self.disk("x1", c2, d2, number=1), self.disk("x2", c1, d1, number=2)]
        self.assertBroken(roots, "header names disk 2")

    def test_cut_between_disks_is_incomplete(self):
        (c1, d1), _ = self.build()
        s = read_set([self.disk("only", c1, d1)], require_end=False)
        self.assertEqual((s.files, s.incomplete), ({}, ["DOCS\\BIG.DAT"]))


class UncountedRecordTest(ReaderCase):
    def test_record_whose_bytes_went_to_the_next_disk(self):
        # NEXT.TXT got its record on disk 1, but none of its bytes fitted:
        # uncounted there, it starts again as part 1 on disk 2.
        c1 = WORKED[:138] + b"\0" + WORKED[139:] + file_record("NEXT.TXT", 3, 5, 1, 10, 0)
        c2 = header(2, True) + dir_record("DOCS", 1) + file_record("NEXT.TXT", 3, 5, 1, 0, 5)
        s = read_set([self.disk("u1", c1, README), self.disk("u2", c2, b"hello", number=2)])
        self.assertEqual(s.files, {"DOCS\\README.TXT": README, "DOCS\\NEXT.TXT": b"hello"})
        self.assertEqual([u.name for u in s.disks[0].dirs[0].uncounted], ["NEXT.TXT"])
        self.assertEqual(s.disks[0].dirs[0].files[0].name, "README.TXT")

    def test_record_of_a_run_that_ended_mid_file(self):
        # HALF.BIN was being copied when the run ended: 3 of 8 bytes stored.
        # name, its data_offset, data file, words of the message (None: reads)
        cases = [
            ("its bytes", 10, README + b"abc", None),
            ("fewer bytes", 10, README + b"a", None),
            ("more than it holds", 10, README + b"abcd", "account for 10"),
            ("after a gap", 12, README + b"..abc", "but the data written before it ends at 10"),
        ]
        for i, (name, offset, data, message) in enumerate(cases):
            with self.subTest(name):
                control = WORKED + file_record("HALF.BIN", 3, 8, 1, offset, 3)
                root = self.disk(f"h{i}", control, data)
                if message:
                    self.assertBroken([root], message)
                else:
                    s = read_set([root])
                    self.assertEqual(list(s.files), ["DOCS\\README.TXT"])
                    self.assertEqual(s.disks[0].dirs[0].uncounted[0].name, "HALF.BIN")


class FixedDiskSetTest(ReaderCase):
    def test_cut_off_file_on_a_full_fixed_disk(self):
        control = header(1, True) + dir_record("", 1) + file_record("HUGE", 1, 100, 1, 0, 7)
        root = self.disk("c", control, b"1234567", fixed=True)
        s = read_set([root], fixed=True)
        self.assertEqual((s.files, s.incomplete), ({}, ["HUGE"]))
        self.assertBroken([root, root], "has one disk", fixed=True)
        self.assertBroken([root], "CONTROL.001 is missing")


# --- the harness --------------------------------------------------------------


def script(machine, name, text):
    """An executable shell script in the machine's root."""
    path = machine.root / name
    path.write_text("#!/bin/sh\n" + text)
    path.chmod(0o755)
    return str(path)


PROMPTER = r"""
printf 'listing line\r\n'
printf 'Insert diskette 1 in drive A:\r\nPress Enter\r\n' >&2
IFS= read -r a
printf 'reply1=[%s] bay=%s\r\n' "$a" "$(readlink "$1" || echo none)"
printf 'Insert diskette 2 in drive A:\r\nPress Enter\r\n' >&2
IFS= read -r b || b=EOF
printf 'reply2=[%s] bay=%s\r\n' "$b" "$(readlink "$1" || echo none)"
"""


class HarnessTest(unittest.TestCase):
    def setUp(self):
        self.m = Machine()
        self.addCleanup(self.m.cleanup)

    def test_output_is_captured_byte_exact_and_apart(self):
        prog = script(self.m, "out.sh", r"printf 'a\r\n\000\377' ; printf 'e\n' >&2; cat; exit 7")
        r = self.m.run(["x"], program=prog, stdin=b"in\r\n\x1a")
        self.assertEqual((r.code, r.stdout, r.stderr), (7, b"a\r\n\0\xffin\r\n\x1a", b"e\n"))

    def test_environment_holds_only_the_machine(self):
        env = "/usr/bin/env"
        self.m.env["LC_TIME"] = "en_GB.UTF-8"
        r = self.m.run([], program=env, env={"LANG": "de_DE.UTF-8"})
        got = dict(line.split("=", 1) for line in r.stdout.decode().splitlines())
        for name in harness._PASSED_THROUGH:
            got.pop(name, None)
        self.assertEqual(got, {
            "VELDAR_MACHINE": str(self.m.profile_path), "HOME": str(self.m.home),
            "LANG": "de_DE.UTF-8", "LC_TIME": "en_GB.UTF-8",
            "PATH": "/usr/local/bin:/usr/bin:/bin"})
        r = self.m.run([], program=env, env={"LANG": None}, profile=False)
        self.assertNotIn(b"LANG=", r.stdout)
        self.assertNotIn(b"VELDAR_MACHINE=", r.stdout)

    def test_profile_is_written_on_every_run(self):
        c = self.m.fixed("C", current="SRC", capacity=5000000)
        self.m.network("N")
        bay = self.m.bay("A")
        self.m.set("country", "date_order", "DMY")
        self.m.add_fault("fail = write *\\VELDAR.002 1 29")
        self.m.enable_trace()
        prog = script(self.m, "cat.sh", 'cat "$VELDAR_MACHINE"')
        first = self.m.run([], program=prog).stdout
        self.m.set("machine", "default_drive", "N")
        second = self.m.run([], program=prog).stdout
        self.assertNotIn(b"default_drive", first)
        ini = configparser.ConfigParser(interpolation=None, allow_no_value=True)
        ini.read_string(second.decode())
        self.assertEqual(dict(ini["drive C"]), {"type": "fixed", "path": str(c),
                                                 "current": "SRC", "capacity": "5000000"})
        self.assertEqual(ini["drive N"]["type"], "network")
        self.assertEqual(dict(ini["drive A"]), {"type": "diskette", "path": str(bay)})
        self.assertEqual(ini["machine"]["programs"], str(harness.VELDAR_BIN))
        self.assertEqual(ini["machine"]["message_file"], str(harness.VELDAR_BIN / "RUV001.MSG"))
        self.assertEqual(ini["machine"]["trace"], str(self.m.trace_path))
        self.assertEqual(ini["machine"]["default_drive"], "N")
        self.assertEqual(ini["country"]["date_order"], "DMY")
        self.assertEqual(ini["faults"]["fail"], "write *\\VELDAR.002 1 29")

    def test_diskettes_and_bays(self):
        bay = self.m.bay("A")
        blank = self.m.blank_diskette("d1")
        fmt = self.m.formatted_diskette("d2", size=720, label="VELDAR  001",
                                        write_protected=True)
        self.assertFalse(os.path.lexists(bay))
        self.assertEqual(list(blank.iterdir()), [])
        self.assertIsNone(harness.read_volume(blank))
        self.assertEqual(harness.read_volume(fmt),
                         {"label": "VELDAR  001", "size": "720", "write_protected": "yes"})
        self.m.insert("A", blank)
        self.assertEqual(bay.resolve(), blank.resolve())
        self.m.insert("A", fmt)
        self.assertEqual(self.m.inserted("A"), fmt)
        self.m.eject("A")
        self.assertFalse(os.path.lexists(bay))
        with self.assertRaises(ValueError):
            self.m.insert("B", blank)

    def test_operator_swaps_and_answers_in_order(self):
        d1, d2 = self.m.blank_diskette("d1"), self.m.blank_diskette("d2")
        bay = self.m.bay("A")
        prog = script(self.m, "prompt.sh", PROMPTER)
        r = self.m.run([str(bay)], program=prog, operator=[
            Step(b"Insert diskette 1", insert=("A", d1), send=b"first\r\n"),
            Step(b"Press Enter", insert=("A", d2)),  # still diskette 1's prompt
            Step(b"Insert diskette 2", eject="A", send=b"second\r\n"),
        ])
        self.assertEqual(r.code, 0)
        self.assertEqual(r.unmatched, [])
        # Both steps of diskette 1's prompt ran before its reply was typed.
        self.assertEqual(r.stdout, b"listing line\r\n" +
                         f"reply1=[first\r] bay={d2}\r\n".encode() +
                         b"reply2=[second\r] bay=none\r\n")
        self.assertEqual(r.stderr.count(b"Press Enter"), 2)

    def test_input_ends_once_the_script_is_done(self):
        d1 = self.m.blank_diskette("d1")
        bay = self.m.bay("A")
        prog = script(self.m, "prompt.sh", PROMPTER)
        r = self.m.run([str(bay)], program=prog, operator=[
            Step(b"Insert diskette 1", insert=("A", d1), send=b"one\r\n")])
        self.assertEqual(r.unmatched, [])
        self.assertIn(f"reply1=[one\r] bay={d1}\r\nreply2=[EOF]".encode(), r.stdout)

    def test_unmatched_steps_are_reported(self):
        prog = script(self.m, "once.sh", "printf 'Insert diskette 1\\r\\n' >&2\nread a\n")
        never = Step(b"Insert diskette 2", send=b"x\r\n")
        r = self.m.run([], program=prog, operator=[Step(b"diskette 1", send=b"\r\n"), never])
        self.assertEqual((r.code, r.unmatched), (0, [never]))

    def test_hanging_program_is_killed_with_its_children(self):
        pidfile = self.m.root / "child.pid"
        prog = script(self.m, "hang.sh", f"sleep 60 & echo $! > {pidfile}\nwait\n")
        with self.assertRaises(HarnessTimeout) as caught:
            self.m.run([], program=prog, timeout=1)
        self.assertIn("killed", str(caught.exception))
        self.assertTrue(process_gone(int(pidfile.read_text())))
        with self.assertRaises(HarnessTimeout):
            self.m.run(["30"], program="/bin/sleep", timeout=0.5)
        with self.assertRaises(HarnessTimeout):
            self.m.run_pty(["30"], program="/bin/sleep", timeout=0.5)

    def test_terminal_runs(self):
        prog = script(self.m, "tty.sh", r"""
[ -t 0 ] && printf 'in:tty ' >&2
[ -t 1 ] && printf 'out:tty ' || printf 'out:file '
printf 'Press Enter\r\n' >&2
IFS= read -r a
printf 'got=[%s]\r\n' "$a"
""")
        r = self.m.run_pty([], program=prog, keys=[(b"Press Enter", b"yes\r")])
        self.assertEqual(r.code, 0)
        self.assertIn(b"in:tty out:tty Press Enter\r\n", r.screen)
        self.assertIn(b"got=[yes]\r\n", r.screen)
        self.assertIsNone(r.stderr)
        r = self.m.run_pty([], program=prog, keys=[(b"Press Enter", b"no\r")],
                           stdout_to_file=True)
        self.assertEqual(r.stdout, b"out:file got=[no]\r\n")
        self.assertIn(b"in:tty Press Enter\r\n", r.stderr)
        self.assertNotIn(b"got=", r.screen)

    def test_ctrl_c_on_the_terminal_interrupts(self):
        prog = script(self.m, "wait.sh", "printf 'Press Enter\\r\\n' >&2\nread a\necho done\n")
        r = self.m.run_pty([], program=prog, keys=[(b"Press Enter", b"\x03")])
        self.assertEqual(r.code, -signal.SIGINT)
        self.assertNotIn(b"done", r.screen)

    def test_attribute_helpers(self):
        f = self.m.root / "f.txt"
        f.write_bytes(b"")
        if not harness.xattrs_supported(self.m.root):
            self.skipTest("no user extended attributes on this file system")
        self.assertIsNone(harness.get_dos_attrib(f))
        harness.set_dos_attrib(f, 0x22)
        self.assertEqual(os.getxattr(f, "user.DOSATTRIB"), b"0x22")
        self.assertEqual(harness.get_dos_attrib(f), 0x22)
        os.setxattr(f, "user.DOSATTRIB", b"0x1\0")
        self.assertEqual(harness.get_dos_attrib(f), 0x01)
        harness.set_xattr(f, "comment", "hi")
        harness.set_xattr(f, "user.bin", b"\0\1")
        self.assertEqual(harness.list_user_xattrs(f),
                         {"DOSATTRIB": b"0x1\0", "bin": b"\0\1", "comment": b"hi"})


def process_gone(pid):
    """Whether pid has ended (gone, or a zombie waiting for its reaper)."""
    deadline = time.monotonic() + 5
    while time.monotonic() < deadline:
        try:
            state = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()[0]
        except FileNotFoundError:
            return True
        if state in ("Z", "X"):
            return True
        time.sleep(0.05)
    return False


if __name__ == "__main__":
    unittest.main()
