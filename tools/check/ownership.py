#!/usr/bin/env python3
"""Fails on any write into a RunState field from outside the room that owns it.

The owner of each sub-record of RunState is the folder its heading in
src/core/run_state.h names ("// --- walk (src/source) ---" before the struct):
that room writes the sub-record's fields, every other room reads them and
calls the owner to have them changed. The fields of SysState, the platform's
own record, are written by src/sys alone: a caller that leaves a result code
in last_result for its own callers, or marks the default drive for the
clean-up, asks the platform to (sys_set_last_result and its kin).

A write is an assignment (=, +=, ...), an increment or decrement, the
field's address taken (an output parameter), or the field as the
destination of memcpy, strcpy, snprintf and their kin; an element or a
member of the field counts as the field. Comments and string literals are
not read. The scan covers every .cpp and .h of src/ outside src/sys, which
never sees RunState.

    tools/check/ownership.py [ROOT]      exit 1 on a foreign write
"""
import collections
import pathlib
import re
import sys

ROOT = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else pathlib.Path(__file__).resolve().parents[2])
STATE_HEADER = ROOT / "src/core/run_state.h"
PLATFORM_HEADER = ROOT / "src/sys/sys.h"

FIELD = r"\brs\.(\w+)(?:\.(\w+))?"
SUFFIX = r"(?:\s*\[[^\]]*\]|\s*\.\w+)*"
WRITES = [
    ("assignment", re.compile(r"(?<![\w.])" + FIELD + SUFFIX + r"\s*(?:[-+*/|&^%]|<<|>>)?=(?!=)")),
    ("increment", re.compile(r"(?:\+\+|--)\s*" + FIELD)),
    ("increment", re.compile(FIELD + SUFFIX + r"\s*(?:\+\+|--)")),
    ("address", re.compile(r"(?<![&\w)\]])&\s*" + FIELD)),
    ("copy", re.compile(r"\b(?:std::)?(?:memcpy|memmove|memset|strcpy|strncpy|strcat|strncat|snprintf|sprintf)"
                        r"\(\s*" + FIELD)),
]


def strip_code(text):
    """The text with comments and string and character literals blanked,
    newlines kept so that line numbers stay."""
    out = []
    i, n = 0, len(text)
    while i < n:
        c = text[i]
        if text.startswith("//", i):
            j = text.find("\n", i)
            i = n if j < 0 else j
        elif text.startswith("/*", i):
            j = text.find("*/", i + 2)
            j = n if j < 0 else j + 2
            out.append("\n" * text.count("\n", i, j))
            i = j
        elif c in "\"'":
            j = i + 1
            while j < n and text[j] != c:
                j += 2 if text[j] == "\\" else 1
            out.append(c + c)
            i = j + 1
        else:
            out.append(c)
            i += 1
    return "".join(out)


def struct_fields(text, header):
    """Member names declared in the struct block that begins with header."""
    start = text.index(header)
    body = text[text.index("{", start) + 1:text.index("\n};", start)]
    names = []
    for line in strip_code(body).splitlines():
        m = re.match(r"\s*[\w:<>,\s*&]+?[\s*&(]+(\w+)\s*(?:\)\s*\([^)]*\))?\s*(?:\[[^\]]*\])?\s*(?:=[^;]*)?;", line)
        if m:
            names.append(m.group(1))
    return names


def owners():
    """Sub-record name -> owning room, and the platform's field names."""
    text = STATE_HEADER.read_text()
    struct_owner = {}
    for m in re.finditer(r"^// ---[^\n]*\(src/(\w+)[^\n]*---\n\s*struct (\w+)", text, re.M):
        struct_owner[m.group(2)] = m.group(1)
    start = text.index("struct RunState : SysState {")
    body = text[text.index("{", start) + 1:text.index("};", start)]
    sub_owner = {}
    for m in re.finditer(r"^\s*(\w+)\s+(\w+);", body, re.M):
        kind, name = m.groups()
        if kind not in struct_owner:
            sys.exit(f"ownership: RunState.{name} ({kind}) has no owner heading in {STATE_HEADER.relative_to(ROOT)}")
        sub_owner[name] = struct_owner[kind]
    if not sub_owner:
        sys.exit(f"ownership: no sub-record of RunState found in {STATE_HEADER.relative_to(ROOT)}")
    platform = set(struct_fields(PLATFORM_HEADER.read_text(), "struct SysState {"))
    if not platform:
        sys.exit(f"ownership: no field of SysState found in {PLATFORM_HEADER.relative_to(ROOT)}")
    return sub_owner, platform


def foreign_writes(sub_owner, platform):
    """(field, owner, file, line, room, kind) for every write from outside the owner."""
    found = []
    for path in sorted((ROOT / "src").rglob("*")):
        if path.suffix not in (".cpp", ".h") or path.relative_to(ROOT / "src").parts[0] == "sys":
            continue
        room = path.relative_to(ROOT / "src").parts[0]
        for number, line in enumerate(strip_code(path.read_text()).splitlines(), 1):
            seen = set()
            for kind, pattern in WRITES:
                for m in pattern.finditer(line):
                    sub, member = m.group(1), m.group(2)
                    if sub in platform:
                        field, owner = sub, "sys"
                    elif sub in sub_owner:
                        field, owner = f"{sub}.{member}" if member else sub, sub_owner[sub]
                    else:
                        sys.exit(f"ownership: {path.relative_to(ROOT)}:{number}: rs.{sub} is no field of RunState")
                    if owner != room and (field, m.start(1)) not in seen:
                        seen.add((field, m.start(1)))
                        found.append((field, owner, str(path.relative_to(ROOT)), number, room, kind))
    return found


def main():
    sub_owner, platform = owners()
    writes = foreign_writes(sub_owner, platform)
    rooms_fields = [w for w in writes if w[1] != "sys"]
    platform_fields = [w for w in writes if w[1] == "sys"]
    for field, owner, path, number, room, kind in rooms_fields:
        print(f"ownership: {path}:{number}: {room} writes rs.{field} ({kind}), which {owner} owns", file=sys.stderr)
    for field, owner, path, number, room, kind in platform_fields:
        print(f"ownership: {path}:{number}: {room} writes rs.{field} ({kind}), which the platform owns",
              file=sys.stderr)
    fields = sorted({w[0] for w in rooms_fields})
    print(f"ownership: {len(fields)} RunState fields written outside their room"
          f" ({len(rooms_fields)} places); {len({w[0] for w in platform_fields})} platform fields"
          f" written outside src/sys ({len(platform_fields)} places)")
    return 1 if writes else 0


if __name__ == "__main__":
    sys.exit(main())
