#!/usr/bin/env python3
"""Checks that the rooms of a folder include one another only downwards.

A folder of rooms (src/seal, src/relay) lists them in its README.md, one a line, indented by
four spaces, top first. A room is a .hpp/.cpp pair, or a header alone. Each room may include
only rooms listed below it, so no room reaches, directly or through others, a room that
includes it. Fails, naming the include, when one points upwards or names a room the list lacks.

Usage: scripts/check-rooms.py FOLDER...
"""
import pathlib
import re
import sys

ROOM_LINE = re.compile(r"^    ([a-z0-9_]+)\s")
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')


def check(folder: pathlib.Path) -> list[str]:
    order = [m.group(1) for line in (folder / "README.md").read_text().splitlines()
             if (m := ROOM_LINE.match(line))]
    rank = {room: i for i, room in enumerate(order)}
    faults = []
    files = sorted(folder.glob("*.hpp")) + sorted(folder.glob("*.cpp"))
    for room in sorted({f.stem for f in files} - rank.keys()):
        faults.append(f"{folder}/{room}: not listed in {folder}/README.md")
    for path in files:
        room = path.stem
        for number, line in enumerate(path.read_text().splitlines(), 1):
            m = INCLUDE.match(line)
            if not m:
                continue
            target = pathlib.PurePosixPath(m.group(1))
            if target.parent.name != folder.name or target.stem == room:
                continue
            if target.stem not in rank:
                faults.append(f"{path}:{number}: includes {target}, which is no listed room")
            elif room in rank and rank[target.stem] <= rank[room]:
                faults.append(f"{path}:{number}: includes {target}, which stands above it")
    return faults


def main() -> int:
    if len(sys.argv) < 2:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    faults = [fault for folder in sys.argv[1:] for fault in check(pathlib.Path(folder))]
    for fault in faults:
        print(fault, file=sys.stderr)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
