"""A reader of veldar archive sets that trusts nothing it reads.

It walks a set the way a restore would: disk by disk in sequence order, each
control file from its header along the chain of directory records, honouring
every directory record's file count, joining the parts of split files across
disks. On the way it checks every rule that makes a control file sound and
that ties it to its data file, and stops at the first violation with an
ArchiveError that names the disk, the offset and what is wrong.

    s = read_set([disk1_root, disk2_root], fixed=False)
    s.files['DOCS\\\\README.TXT'] -> the file's bytes
"""

import dataclasses
import datetime
import struct
from pathlib import Path

HEADER_LENGTH = 139  # size of the header, and offset of the first directory
SIGNATURE = b"VELDAR  "  # header bytes 1..8
DIR_MARKER = 0xD4  # byte 8 of every directory record
NO_LINK = 0xFFFFFFFF  # next_dir_offset of a chain's last directory record
LAST_MARK = 0xFF  # last_disk_flag of the set's last disk

LAST_PART = 3  # part_flag: the file ends with this part
CONTINUED = 2  # part_flag: the file goes on at the start of the next disk
CUT_OFF = 1  # part_flag: a full fixed disk cut the file short

FILE_ATTRIBUTES = 0x01 | 0x02 | 0x04 | 0x20  # bits a file record may carry

_DIR_FIXED = struct.Struct("<HHIBIIH")  # the 19 bytes before a directory path
_FILE_FIXED = struct.Struct("<HBIHIIHHHIIH")  # the 33 bytes before a file name


class ArchiveError(Exception):
    """The set breaks a rule of the archive format."""


@dataclasses.dataclass
class Header:
    header_length: int  # 139
    signature: bytes  # b"VELDAR  "
    disk_number: int  # sequence number of the disk, from 1
    reserved: bytes  # 128 zero bytes
    last_disk_flag: int  # 0, or 0xFF on the set's last disk


@dataclasses.dataclass
class FileRecord:
    offset: int  # where the record stands in the control file
    record_length: int  # name_length + 34
    part_flag: int  # LAST_PART, CONTINUED or CUT_OFF
    file_size: int  # size of the whole source file
    part_number: int  # 1 on the disk where the file starts
    data_offset: int  # data-file offset of the part's first byte
    part_length: int  # the file's bytes stored in this part
    attributes: int  # attribute bits found by the search
    write_time: int  # packed last-write time
    write_date: int  # packed last-write date
    ea_offset: int  # data-file offset of the file's list, 0 for none
    ea_length: int  # length of that list, 0 for none
    name_length: int  # characters in the name
    name_bytes: bytes  # the name as stored
    name: str  # the name, host-decoded (undecodable bytes escaped)
    counted: bool  # counted by its directory record's file_count
    data: bytes = b""  # the part's bytes in the data file (what exists)
    ea: bytes = None  # the extended-attribute list, None without one


@dataclasses.dataclass
class DirectoryRecord:
    offset: int  # where the record stands in the control file
    record_length: int  # path_length + 20
    file_count: int  # file records counted under it
    next_dir_offset: int  # next directory record, NO_LINK at the chain's end
    ea_offset: int  # data-file offset of the directory's list, 0 for none
    ea_length: int  # length of that list, 0 for none
    path_length: int  # characters in the path
    path_bytes: bytes  # the path as stored, without drive or leading "\"
    path: str  # the path, host-decoded
    ea: bytes = None  # the extended-attribute list, None without one
    files: list = dataclasses.field(default_factory=list)  # counted records
    uncounted: list = dataclasses.field(default_factory=list)  # the others


@dataclasses.dataclass
class Disk:
    root: Path  # the disk as given
    control_path: Path  # CONTROL.nnn
    data_path: Path  # VELDAR.nnn
    header: Header
    dirs: list  # directory records in chain order
    control_size: int  # bytes in the control file
    data_size: int  # bytes in the data file
    control: bytes  # the control file's bytes
    data: bytes  # the data file's bytes
    open_end: bool = False  # read as the unfinished end of a set


@dataclasses.dataclass
class ArchiveSet:
    disks: list  # Disk per disk, in sequence order
    files: dict  # 'DIR\\NAME' -> bytes of every complete file
    file_eas: dict  # 'DIR\\NAME' -> extended-attribute list of a file
    dir_eas: dict  # directory path -> its extended-attribute list
    parts: dict  # 'DIR\\NAME' -> the file's FileRecords, part by part
    incomplete: list  # names of files cut off or left unfinished
    ended: bool  # the last disk carries the last-disk mark


def _text(raw):
    return raw.decode("utf-8", "surrogateescape")


def entry_name(path, name):
    """The name a file is known by in the set: its directory and its name."""
    return f"{path}\\{name}" if path else name


def parse_ea_list(raw):
    """Splits an extended-attribute list into (flags, name, value) triples;
    raises ArchiveError when the list is not well formed."""
    if len(raw) < 4:
        raise ArchiveError(f"attribute list of {len(raw)} bytes has no size field")
    (total,) = struct.unpack_from("<I", raw, 0)
    if total != len(raw):
        raise ArchiveError(f"attribute list says {total} bytes but holds {len(raw)}")
    entries = []
    at = 4
    while at < len(raw):
        if at + 4 > len(raw):
            raise ArchiveError(f"attribute list entry at {at} is cut short")
        flags, name_len, value_len = struct.unpack_from("<BBH", raw, at)
        end = at + 4 + name_len + 1 + value_len
        if name_len == 0 or end > len(raw):
            raise ArchiveError(f"attribute list entry at {at} is malformed")
        name = raw[at + 4:at + 4 + name_len]
        if raw[at + 4 + name_len] != 0:
            raise ArchiveError(f"attribute name at {at} is not NUL-terminated")
        entries.append((flags, _text(name), raw[at + 5 + name_len:end]))
        at = end
    return entries


def valid_time(packed):
    """Whether a packed time names a real time of day."""
    return (packed & 0x1F) <= 29 and (packed >> 5 & 0x3F) <= 59 and (packed >> 11) <= 23


def valid_date(packed):
    """Whether a packed date names a real day: a month of the year and a day
    that month has in that year (no 31 April, no 29 February of 2021)."""
    year, month, day = 1980 + (packed >> 9), packed >> 5 & 0x0F, packed & 0x1F
    if not 1 <= month <= 12 or day < 1:
        return False
    try:
        datetime.date(year, month, day)
    except ValueError:
        return False
    return True


class _DiskReader:
    """Reads and checks one disk; keeps the data-file cursor that proves the
    data file is written strictly in order, with no gaps."""

    def __init__(self, root, number, fixed, open_end=False):
        self.root = Path(root)
        # The set may have ended on this disk before it was finished: a disk
        # without the last-disk mark is then read up to its last counted file,
        # and what stands after that (records or data not yet counted or
        # linked, a header not yet written) belongs to no file.
        self.open_end = open_end
        self.number = number
        place = self.root / "VELDAR" if fixed else self.root
        nnn = f"{number:03d}"
        self.control_path = place / f"CONTROL.{nnn}"
        self.data_path = place / f"VELDAR.{nnn}"
        self.where = f"disk {number} ({self.control_path})"
        for p in (self.control_path, self.data_path):
            if not p.is_file():
                self.fail(f"{p.name} is missing")
        strays = sorted(p.name for p in place.iterdir()
                        if p.name.upper().startswith(("CONTROL.", "VELDAR."))
                        and p.name not in (self.control_path.name, self.data_path.name))
        if strays:
            self.fail(f"other archive files beside this disk's two: {strays}")
        self.control = self.control_path.read_bytes()
        self.data = self.data_path.read_bytes()
        self.cursor = 0  # next data byte that a record must claim
        self.slack = None  # with an uncounted record before: highest start

    def fail(self, message):
        raise ArchiveError(f"{self.where}: {message}")

    def claim(self, start, what):
        """The next stretch of the data file begins at start."""
        if self.slack is None:
            if start != self.cursor:
                self.fail(f"{what} begins at data offset {start}, but the data "
                          f"written before it ends at {self.cursor}")
        elif not self.cursor <= start <= self.slack:
            self.fail(f"{what} begins at data offset {start}, outside "
                      f"{self.cursor}..{self.slack} left by the uncounted record before it")
        self.cursor = start
        self.slack = None

    def take(self, offset, length, what):
        if offset + length > len(self.data):
            self.fail(f"{what} at data offset {offset}, {length} bytes, runs past "
                      f"the end of the data file ({len(self.data)} bytes)")
        return self.data[offset:offset + length]

    def take_ea(self, offset, length, what):
        raw = self.take(offset, length, what)
        (size,) = struct.unpack_from("<I", raw, 0)
        if size != length:
            self.fail(f"{what}: its size field says {size}, the record says {length}")
        try:
            parse_ea_list(raw)
        except ArchiveError as e:
            self.fail(f"{what}: {e}")
        return raw

    def header(self):
        c = self.control
        if len(c) < HEADER_LENGTH:
            self.fail(f"control file of {len(c)} bytes is shorter than its header")
        h = Header(c[0], c[1:9], c[9], c[10:138], c[138])
        if h.header_length != HEADER_LENGTH:
            self.fail(f"header_length is {h.header_length}, not {HEADER_LENGTH}")
        if h.signature != SIGNATURE:
            self.fail(f"signature is {h.signature!r}, not {SIGNATURE!r}")
        if h.disk_number != self.number:
            self.fail(f"header names disk {h.disk_number}")
        if any(h.reserved):
            self.fail("reserved header bytes 10..137 are not zero")
        if h.last_disk_flag not in (0, LAST_MARK):
            self.fail(f"last_disk_flag is {h.last_disk_flag:#x}")
        return h

    def directory(self, off):
        c = self.control
        if off + _DIR_FIXED.size > len(c):
            self.fail(f"DirectoryRecord at {off} runs past the end of the control file")
        (record_length, file_count, next_dir, marker, ea_offset, ea_length,
         path_length) = _DIR_FIXED.unpack_from(c, off)
        if marker != DIR_MARKER:
            self.fail(f"DirectoryRecord at {off} has dir_marker {marker:#x}")
        if record_length != path_length + 20:
            self.fail(f"DirectoryRecord at {off}: record_length {record_length} "
                      f"for path_length {path_length}")
        if off + record_length > len(c):
            self.fail(f"DirectoryRecord at {off} runs past the end of the control file")
        path = c[off + 19:off + 19 + path_length]
        if c[off + 19 + path_length] != 0 or 0 in path:
            self.fail(f"DirectoryRecord at {off}: path is not {path_length} "
                      "characters and a NUL")
        if path.startswith((b"\\", b"/")) or path[1:2] == b":":
            self.fail(f"DirectoryRecord at {off}: path {path!r} is not relative "
                      "to the drive's root")
        d = DirectoryRecord(off, record_length, file_count, next_dir, ea_offset,
                            ea_length, path_length, path, _text(path))
        what = f"attribute list of directory {d.path!r} (record at {off})"
        if ea_length == 0:
            if ea_offset != 0:
                self.fail(f"DirectoryRecord at {off}: ea_offset {ea_offset} without a list")
        else:
            if ea_length <= 4:
                self.fail(f"DirectoryRecord at {off}: ea_length {ea_length} is no list")
            self.claim(ea_offset, what)
            d.ea = self.take_ea(ea_offset, ea_length, what)
            self.cursor = ea_offset + ea_length
        return d

    def file(self, off, end, counted):
        c = self.control
        kind = "FileRecord" if counted else "uncounted FileRecord"
        if not counted and self._looks_like_directory(off) and not self._fits_as_file(off, end):
            self.fail(f"a DirectoryRecord at {off} is not reached by the chain")
        if off + _FILE_FIXED.size > end:
            self.fail(f"{kind} at {off} runs past {self._bound(end)}")
        (record_length, part_flag, file_size, part_number, data_offset, part_length,
         attributes, write_time, write_date, ea_offset, ea_length,
         name_length) = _FILE_FIXED.unpack_from(c, off)
        if record_length != name_length + 34:
            self.fail(f"{kind} at {off}: record_length {record_length} for "
                      f"name_length {name_length}")
        if off + record_length > end:
            self.fail(f"{kind} at {off} runs past {self._bound(end)}")
        name = c[off + 33:off + 33 + name_length]
        if c[off + 33 + name_length] != 0 or 0 in name:
            self.fail(f"{kind} at {off}: name is not {name_length} characters and a NUL")
        f = FileRecord(off, record_length, part_flag, file_size, part_number,
                       data_offset, part_length, attributes, write_time, write_date,
                       ea_offset, ea_length, name_length, name, _text(name), counted)
        if part_flag not in (LAST_PART, CONTINUED, CUT_OFF):
            self.fail(f"{kind} at {off}: part_flag {part_flag}")
        if ea_length == 0 and ea_offset != 0:
            self.fail(f"{kind} at {off}: ea_offset {ea_offset} without a list")
        if ea_length != 0:
            if ea_length <= 4:
                self.fail(f"{kind} at {off}: ea_length {ea_length} is no list")
            if ea_offset + ea_length != data_offset:
                self.fail(f"{kind} at {off}: ea_offset {ea_offset} + ea_length "
                          f"{ea_length} != data_offset {data_offset}")
        start = ea_offset if ea_length else data_offset
        self.claim(start, f"{kind} {f.name!r} at {off}")
        if counted:
            self._check_counted(f)
            if ea_length:
                f.ea = self.take_ea(ea_offset, ea_length,
                                    f"attribute list of {f.name!r} (record at {off})")
            f.data = self.take(data_offset, part_length, f"data of {f.name!r} (record at {off})")
            self.cursor = data_offset + part_length
        else:
            # What such a record left in the data file is whatever was written
            # before the disk or the run ended: from nothing up to its list and
            # part_length bytes.
            self.slack = data_offset + part_length
            f.data = self.data[data_offset:min(len(self.data), self.slack)]
        return f

    def _check_counted(self, f):
        at = f"FileRecord {f.name!r} at {f.offset}"
        if f.name_length == 0:
            self.fail(f"{at}: the name is empty")
        if f.part_number < 1:
            self.fail(f"{at}: part_number 0")
        if f.part_length > f.file_size:
            self.fail(f"{at}: part_length {f.part_length} exceeds file_size {f.file_size}")
        if f.attributes & ~FILE_ATTRIBUTES:
            self.fail(f"{at}: attributes {f.attributes:#x} carry bits no file has")
        if not valid_time(f.write_time):
            self.fail(f"{at}: write_time {f.write_time:#06x} is no time of day")
        if not valid_date(f.write_date):
            self.fail(f"{at}: write_date {f.write_date:#06x} is no date")

    def _bound(self, end):
        return ("the end of the control file" if end == len(self.control)
                else f"the next DirectoryRecord at {end}")

    def _fits_as_file(self, off, end):
        c = self.control
        if off + _FILE_FIXED.size > end:
            return False
        record_length = struct.unpack_from("<H", c, off)[0]
        name_length = struct.unpack_from("<H", c, off + 31)[0]
        return record_length == name_length + 34 and off + record_length <= end

    def _fits_as_directory(self, off):
        c = self.control
        if off + _DIR_FIXED.size > len(c):
            return False
        return off + struct.unpack_from("<H", c, off)[0] <= len(c)

    def _looks_like_directory(self, off):
        c = self.control
        if off + _DIR_FIXED.size > len(c):
            return False
        record_length, _, _, marker, _, _, path_length = _DIR_FIXED.unpack_from(c, off)
        return marker == DIR_MARKER and record_length == path_length + 20

    def read(self):
        if self.open_end and len(self.control) < HEADER_LENGTH:
            return None
        header = self.header()
        self.open_end = self.open_end and header.last_disk_flag != LAST_MARK
        dirs = []
        c = self.control
        off = HEADER_LENGTH if len(c) > HEADER_LENGTH else None
        while off is not None:
            if self.open_end and off == HEADER_LENGTH and not self._fits_as_directory(off):
                break  # the disk's first record was still being written
            d = self.directory(off)
            dirs.append(d)
            pos = off + d.record_length
            linked = d.next_dir_offset != NO_LINK
            if linked and self.open_end and d.next_dir_offset > len(c) - 20:
                linked = False  # a link cut short as it was written: the chain ends here
            end = d.next_dir_offset if linked else len(c)
            if linked and not pos <= d.next_dir_offset <= len(c) - 20:
                self.fail(f"DirectoryRecord at {off}: next_dir_offset "
                          f"{d.next_dir_offset} does not point past it into the file")
            for i in range(d.file_count):
                if pos >= end:
                    self.fail(f"DirectoryRecord at {off} counts {d.file_count} "
                              f"files, but only {i} follow it")
                f = self.file(pos, end, counted=True)
                d.files.append(f)
                pos += f.record_length
            while pos < end:
                if self.open_end and not linked:
                    break  # written after the last counted file: no file's yet
                f = self.file(pos, end, counted=False)
                d.uncounted.append(f)
                pos += f.record_length
            off = d.next_dir_offset if linked else None
        if self.open_end:
            pass  # data after the last counted part belongs to no file yet
        elif self.slack is None and len(self.data) != self.cursor or \
                self.slack is not None and not self.cursor <= len(self.data) <= self.slack:
            self.fail(f"data file holds {len(self.data)} bytes, the records "
                      f"account for {self.cursor}")
        return Disk(self.root, self.control_path, self.data_path, header, dirs,
                    len(c), len(self.data), c, self.data, self.open_end)


def read_set(roots, fixed=False, require_end=True):
    """Reads the archive set whose disks are at roots, in sequence order.

    fixed: the set is on a fixed disk, in <root>/VELDAR/, and has one disk.
    require_end: the last disk must carry the last-disk mark; without it a set
    left by a run that ended on a write error, or between two disks, reads
    too, and a file that continues past its last disk is listed incomplete.
    A last disk without the mark is then read up to its last counted file:
    what follows that is not checked, and a control file shorter than its
    header means the set ended before that disk held anything.
    """
    roots = list(roots)
    if not roots:
        raise ArchiveError("no disks given")
    if fixed and len(roots) != 1:
        raise ArchiveError(f"a fixed-disk set has one disk, {len(roots)} given")
    disks = [_DiskReader(r, i + 1, fixed, open_end=not require_end and i == len(roots) - 1).read()
             for i, r in enumerate(roots)]
    if disks[-1] is None:
        disks.pop()  # the set ended as its last disk was being started
    if not disks:
        return ArchiveSet([], {}, {}, {}, {}, [], False)
    s = ArchiveSet(disks, {}, {}, {}, {}, [], disks[-1].header.last_disk_flag == LAST_MARK)
    for i, disk in enumerate(disks[:-1]):
        if disk.header.last_disk_flag == LAST_MARK:
            raise ArchiveError(f"disk {i + 1} is marked as the set's last disk, "
                               f"but {len(disks)} disks were given")
    if require_end and not s.ended:
        raise ArchiveError(f"disk {len(disks)}, the last given, does not carry the "
                           "last-disk mark")
    pending = None  # (directory record, parts) of a file continued onto the next disk
    for disk in disks:
        where = f"disk {disk.header.disk_number}"
        if pending is not None and disk.open_end and \
                not (disk.dirs and disk.dirs[0].file_count):
            continue  # the set ended before the continuation was counted
        if pending is not None:
            _check_continuation(disk, where, *pending)
        for d in disk.dirs:
            if d.ea is not None:
                s.dir_eas[d.path] = d.ea
            for f in d.files:
                key = entry_name(d.path, f.name)
                at = f"{where}: FileRecord {key!r} at {f.offset}"
                if pending is not None:
                    parts = pending[1] + [f]
                    pending = None
                else:
                    if f.part_number != 1:
                        raise ArchiveError(f"{at}: part_number {f.part_number}, but "
                                           "no earlier part precedes it")
                    parts = [f]
                remaining = f.file_size - sum(p.part_length for p in parts[:-1])
                last_record = f.offset + f.record_length == disk.control_size
                if f.part_flag == LAST_PART and f.part_length != remaining:
                    raise ArchiveError(f"{at}: last part holds {f.part_length} bytes, "
                                       f"but {remaining} of the file remain")
                if f.part_flag in (CONTINUED, CUT_OFF):
                    if not 0 < f.part_length < remaining:
                        raise ArchiveError(f"{at}: a part that does not end the file "
                                           f"holds {f.part_length} of {remaining} bytes")
                    if not last_record:
                        raise ArchiveError(f"{at}: part_flag {f.part_flag} on a record "
                                           "that is not the disk's last")
                if f.part_flag == CONTINUED and disk.header.last_disk_flag == LAST_MARK:
                    raise ArchiveError(f"{at}: continues past the set's last disk")
                # A set ends early, cutting its last file, when a fixed disk fills
                # or when a diskette set has used its last disk number (255).
                if f.part_flag == CUT_OFF and not (disk.header.last_disk_flag == LAST_MARK
                                                   and (fixed or disk.header.disk_number == 255)):
                    raise ArchiveError(f"{at}: cut off, but not on the last disk of a "
                                       "fixed-disk set or on disk 255")
                eas = [p.ea for p in parts if p.ea is not None]
                if len(eas) > 1:
                    raise ArchiveError(f"{at}: the file's attribute list is stored twice")
                s.parts[key] = parts
                s.file_eas.pop(key, None)
                if eas:
                    s.file_eas[key] = eas[0]
                if f.part_flag == LAST_PART:
                    s.files[key] = b"".join(p.data for p in parts)
                    if key in s.incomplete:
                        s.incomplete.remove(key)
                elif f.part_flag == CUT_OFF:
                    s.files.pop(key, None)
                    s.incomplete.append(key)
                else:
                    pending = (d, parts)
    for disk in disks:
        for d in disk.dirs:
            for u in d.uncounted:
                if u.part_flag == CUT_OFF and not fixed and disk.header.disk_number != 255:
                    raise ArchiveError(f"disk {disk.header.disk_number}: uncounted "
                                       f"FileRecord at {u.offset} is cut off on a diskette set")
    if pending is not None:
        key = entry_name(pending[0].path, pending[1][-1].name)
        s.files.pop(key, None)
        s.incomplete.append(key)
    return s


def _check_continuation(disk, where, prev_dir, parts):
    """The disk after a split must open with the file's directory again and
    the file's next part as its first counted record."""
    prev = parts[-1]
    if not disk.dirs or disk.dirs[0].file_count == 0:
        raise ArchiveError(f"{where}: {prev.name!r} continues here, but the disk's "
                           "first DirectoryRecord has no files")
    d = disk.dirs[0]
    f = d.files[0]
    at = f"{where}: first FileRecord at {f.offset}"
    if d.path_bytes != prev_dir.path_bytes:
        raise ArchiveError(f"{where}: first DirectoryRecord is {d.path!r}, not the "
                           f"continued file's directory {prev_dir.path!r}")
    if d.ea != prev_dir.ea:
        raise ArchiveError(f"{where}: the repeated DirectoryRecord of {d.path!r} does "
                           "not carry the directory's attribute list again")
    if f.name_bytes != prev.name_bytes or f.file_size != prev.file_size:
        raise ArchiveError(f"{at} is {f.name!r} ({f.file_size} bytes), not the "
                           f"continuation of {prev.name!r} ({prev.file_size} bytes)")
    if f.part_number != prev.part_number + 1:
        raise ArchiveError(f"{at}: part_number {f.part_number} after part "
                           f"{prev.part_number}")
