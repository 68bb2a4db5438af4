"""Archive sets written byte by byte, for the cases the real backup never
writes or writes too slowly to test: files of hundreds of megabytes, records
in orders a damaged or hostile set holds, special files in a set's place.

    disk = Disk(1, last=True)
    d = disk.directory(b"S")
    d.file(b"A.TXT", b"alpha", ea=ea_list([(b"note", b"x")]))
    disk.write(folder)

Records are laid out as the format defines them: each directory's list,
then per file its list and its bytes, in the order written.
"""

import struct
from pathlib import Path

HEADER = 139
DIR_MARKER = 0xD4
NO_LINK = 0xFFFFFFFF
LAST_PART, CONTINUED, CUT_OFF = 3, 2, 1
DATE_2021_03_04 = (41 << 9) | (3 << 5) | 4
TIME_05_06_08 = (5 << 11) | (6 << 5) | 4


def ea_list(pairs):
    """The stored form of an extended-attribute list: its u32 length, then
    per attribute flags, name length, value length, name, NUL, value."""
    body = b"".join(struct.pack("<BBH", 0, len(n), len(v)) + n + b"\0" + v for n, v in pairs)
    return struct.pack("<I", 4 + len(body)) + body


class File:
    def __init__(self, name, data, ea=None, attributes=0x20, date=DATE_2021_03_04, time=TIME_05_06_08,
                 part_flag=LAST_PART, part_number=1, file_size=None, counted=True):
        self.name = name  # bytes
        self.data = data  # bytes, or an int: that many zero bytes left as a hole
        self.ea = ea
        self.attributes, self.date, self.time = attributes, date, time
        self.part_flag, self.part_number, self.counted = part_flag, part_number, counted
        self.file_size = file_size if file_size is not None else self.length
        self.record_offset = None  # where write() put its record
        self.data_offset = None

    @property
    def length(self):
        return self.data if isinstance(self.data, int) else len(self.data)


class Directory:
    def __init__(self, path, ea=None):
        self.path, self.ea, self.files = path, ea, []
        self.record_offset = None

    def file(self, name, data, **kw):
        f = File(name, data, **kw)
        self.files.append(f)
        return f


class Disk:
    def __init__(self, number=1, last=True):
        self.number, self.last, self.dirs = number, last, []

    def directory(self, path, ea=None):
        d = Directory(path, ea)
        self.dirs.append(d)
        return d

    def write(self, folder):
        """Writes CONTROL.nnn and VELDAR.nnn into folder; returns folder."""
        folder = Path(folder)
        folder.mkdir(parents=True, exist_ok=True)
        control = bytearray(bytes([HEADER]) + b"VELDAR  " + bytes([self.number]) + bytes(128) +
                            bytes([0xFF if self.last else 0]))
        nnn = f"{self.number:03d}"
        with open(folder / f"VELDAR.{nnn}", "wb") as data:
            at = 0

            def put_list(ea):
                # A list goes where the data file ends; (offset, length), zeros for none.
                nonlocal at
                if not ea:
                    return 0, 0
                data.write(ea)
                at += len(ea)
                return at - len(ea), len(ea)

            for i, d in enumerate(self.dirs):
                d.record_offset = len(control)
                ea_offset, ea_length = put_list(d.ea)
                counted = sum(f.counted for f in d.files)
                control += struct.pack("<HHIBIIH", len(d.path) + 20, counted, NO_LINK, DIR_MARKER, ea_offset,
                                       ea_length, len(d.path)) + d.path + b"\0"
                for f in d.files:
                    f.record_offset = len(control)
                    fea_offset, fea_length = put_list(f.ea)
                    f.data_offset = at
                    if isinstance(f.data, int):
                        data.seek(at + f.data)
                    else:
                        data.write(f.data)
                    at += f.length
                    control += struct.pack("<HBIHIIHHHIIH", len(f.name) + 34, f.part_flag, f.file_size,
                                           f.part_number, f.data_offset, f.length, f.attributes, f.time, f.date,
                                           fea_offset, fea_length, len(f.name)) + f.name + b"\0"
                if i + 1 < len(self.dirs):
                    struct.pack_into("<I", control, d.record_offset + 4, len(control))
            data.truncate(at)
        (folder / f"CONTROL.{nnn}").write_bytes(bytes(control))
        return folder
