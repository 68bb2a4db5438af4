#!/usr/bin/env python3
"""Fails on any cycle between rooms, read from what their objects link to.

Each argument names a room and the static libraries that hold its objects:
ROOM=LIBRARY[,LIBRARY...]. nm lists every object's defined and undefined
symbols; an object of one room that leaves a symbol undefined which an
object of another room defines makes an arrow from the first room to the
second. Only strong definitions count: an inline function or a template
that every object carries its own weak copy of links no room to another.
Arrows within a room are its own affair. Any set of rooms that reach each
other along the arrows is a cycle, and each is reported with the symbols
that close it. Room names are free: a sub-room ("sys/names") is one more
argument.

With the order of the rooms given (--below ROOM=ROOM[,ROOM...], the rooms
each room is linked with, as the build links it), an arrow must also lead
down that order, to a room the first one reaches through it: an arrow up or
sideways fails even where nothing closes a cycle, so no room needs one
above it (run, at the top, is needed by none) to link. A room without a
--below has nothing below it.

    tools/check/links.py [--below ROOM=ROOM[,ROOM...]] ... ROOM=LIB[,LIB...] ...
                                                    exit 1 on a cycle or an arrow against the order
"""
import collections
import os
import subprocess
import sys

# nm's letters for a symbol an object defines for others to link to; the
# weak ones (W, V, u, w, v) are absent on purpose.
STRONG = set("ABCDGIRSTi")


def read_library(library):
    """(defined, undefined) symbol sets of every object of library: a dict
    object -> (set, set)."""
    result = subprocess.run(["nm", "-A", "-P", library], capture_output=True, text=True)
    if result.returncode != 0:
        sys.exit(f"links: nm could not read {library}: {result.stderr.strip()}")
    objects = collections.defaultdict(lambda: (set(), set()))
    for line in result.stdout.splitlines():
        where, _, rest = line.rpartition("]: ")
        if not where:
            # A library of one object's worth, or nm's own notes: no member name.
            where, _, rest = line.partition(": ")
        parts = rest.split()
        if len(parts) < 2:
            continue
        name, kind = parts[0], parts[1]
        defined, undefined = objects[where + "]"]
        if kind == "U":
            undefined.add(name)
        elif kind in STRONG:
            defined.add(name)
    return objects


def room_arrows(rooms):
    """room -> {room below: [symbols]} for rooms: a dict room -> [libraries]."""
    provider = {}
    needs = collections.defaultdict(set)
    for room, libraries in rooms.items():
        for library in libraries:
            for defined, undefined in read_library(library).values():
                for name in defined:
                    if name in provider and provider[name] != room:
                        sys.exit(f"links: {name} is defined in both {provider[name]} and {room}")
                    provider[name] = room
                needs[room] |= undefined
    arrows = {room: collections.defaultdict(list) for room in rooms}
    for room, names in needs.items():
        for name in sorted(names):
            to = provider.get(name)
            if to is not None and to != room:
                arrows[room][to].append(name)
    return arrows


def cycles(arrows):
    """The strongly connected sets of more than one room (Tarjan), each as a
    sorted list."""
    index, low, on_stack, stack, found = {}, {}, set(), [], []

    def visit(room):
        index[room] = low[room] = len(index)
        stack.append(room)
        on_stack.add(room)
        for to in sorted(arrows[room]):
            if to not in index:
                visit(to)
                low[room] = min(low[room], low[to])
            elif to in on_stack:
                low[room] = min(low[room], index[to])
        if low[room] == index[room]:
            members = []
            while True:
                member = stack.pop()
                on_stack.discard(member)
                members.append(member)
                if member == room:
                    break
            if len(members) > 1:
                found.append(sorted(members))

    for room in sorted(arrows):
        if room not in index:
            visit(room)
    return found


def ring(arrows, members):
    """One closed path through a cycle's rooms, starting at its first."""
    inside = set(members)
    path = [members[0]]
    seen = {members[0]: 0}
    while True:
        here = path[-1]
        step = next(to for to in sorted(arrows[here]) if to in inside)
        if step in seen:
            return path[seen[step]:] + [step]
        seen[step] = len(path)
        path.append(step)


def against_order(arrows, below):
    """(room, to) for every arrow to a room not below room, directly or
    through the rooms below it."""
    found = []
    for room in sorted(arrows):
        reach, todo = set(), list(below.get(room, []))
        while todo:
            here = todo.pop()
            if here not in reach:
                reach.add(here)
                todo.extend(below.get(here, []))
        found.extend((room, to) for to in sorted(arrows[room]) if to not in reach)
    return found


def demangled(names):
    result = subprocess.run(["c++filt"], input="\n".join(names), capture_output=True, text=True)
    lines = result.stdout.splitlines() if result.returncode == 0 else []
    return lines if len(lines) == len(names) else names


def main(arguments):
    rooms, below = {}, None
    arguments = list(arguments)
    while arguments:
        argument = arguments.pop(0)
        if argument == "--below":
            if not arguments:
                sys.exit("links: --below: expected ROOM=ROOM[,ROOM...]")
            room, equals, lower = arguments.pop(0).partition("=")
            if not room or not equals:
                sys.exit(f"links: --below {room}{equals}{lower}: expected ROOM=ROOM[,ROOM...]")
            below = below or {}
            below.setdefault(room, []).extend(name for name in lower.split(",") if name)
            continue
        room, _, libraries = argument.partition("=")
        if not room or not libraries:
            sys.exit(f"links: {argument!r}: expected ROOM=LIBRARY[,LIBRARY...]")
        for library in libraries.split(","):
            if not os.path.isfile(library):
                sys.exit(f"links: {room}: no library {library}")
        rooms.setdefault(room, []).extend(libraries.split(","))
    if not rooms:
        sys.exit(__doc__.strip())

    for room, lower in (below or {}).items():
        for name in [room] + lower:
            if name not in rooms:
                sys.exit(f"links: --below {room}: {name} is no room given")

    arrows = room_arrows(rooms)
    for room in sorted(arrows):
        for to in sorted(arrows[room]):
            n = len(arrows[room][to])
            print(f"links: {room} -> {to} ({n} symbol{'' if n == 1 else 's'})")
    found = cycles(arrows)
    for members in found:
        path = ring(arrows, members)
        print(f"links: cycle between rooms {', '.join(members)}: {' -> '.join(path)}", file=sys.stderr)
        for here, to in zip(path, path[1:]):
            example = demangled(arrows[here][to][:3])
            more = len(arrows[here][to]) - len(example)
            print(f"links:   {here} -> {to}: {', '.join(example)}" + (f" and {more} more" if more > 0 else ""),
                  file=sys.stderr)
    wrong = against_order(arrows, below) if below is not None else []
    for room, to in wrong:
        example = demangled(arrows[room][to][:3])
        more = len(arrows[room][to]) - len(example)
        print(f"links: {room} -> {to} against the order, {to} is not below {room}: {', '.join(example)}"
              + (f" and {more} more" if more > 0 else ""), file=sys.stderr)
    count = sum(len(to) for to in arrows.values())
    order = f", {len(wrong)} against the order" if below is not None else ""
    print(f"links: {len(rooms)} rooms, {count} arrows, {len(found)} cycles{order}")
    return 1 if found or wrong else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
