#!/usr/bin/python3
"""Checks the README's layout against the code: each room's "-> a/, b/" list
must name exactly the rooms its sources include ("#include "room/..."), and
every arrow must point down the README's order of rooms.

Run from the project root: /usr/bin/python3 tools/check_layout.py
Prints the differences and exits 1 when there are any.
"""
import os
import re
import sys

# The rooms whose includes the layout states; tests, fuzz targets, benchmarks
# and tools may include any room.
ROOMS = ["program", "plugins", "python", "web", "batch", "filejob", "driver", "engine",
         "audio", "level", "mnru", "include"]
SOURCE = (".c", ".cpp", ".h", ".hpp", ".inc")


def included(root):
    """The rooms each room's sources include, from the tree."""
    found = {room: set() for room in ROOMS}
    for room in ROOMS:
        for folder, dirs, files in os.walk(os.path.join(root, room)):
            dirs[:] = [d for d in dirs if d not in ("node_modules", "dist")]
            for name in files:
                if not name.endswith(SOURCE):
                    continue
                with open(os.path.join(folder, name), encoding="utf-8", errors="replace") as f:
                    for line in f:
                        m = re.match(r'\s*#\s*include\s+"([^"/]+)/', line)
                        if not m:
                            continue
                        target = "include" if m.group(1) == "talverno" else m.group(1)
                        if target in found and target != room:
                            found[room].add(target)
    return found


def stated(readme):
    """The rooms in the README's layout block, in order, with the arrows each states."""
    text = open(readme, encoding="utf-8").read()
    block = text.split("## Layout", 1)[1].split("```", 2)[1]
    order, arrows, current = [], {}, None
    for line in block.splitlines():
        m = re.match(r"([a-z]+)/", line)
        if m and m.group(1) in ROOMS:
            current = m.group(1)
            order.append(current)
            arrows[current] = set()
        # An arrow list ends the line: "-> a/, b/" (other arrows in the text are data flow).
        m = re.search(r"-> ((?:[a-z]+/(?:talverno/)?, )*[a-z]+/(?:talverno/)?)$", line.rstrip())
        if current is not None and m:
            for target in m.group(1).split(", "):
                arrows[current].add(target.split("/")[0])
    return order, arrows


def main():
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    actual = included(root)
    order, arrows = stated(os.path.join(root, "README.md"))
    problems = []
    for room in ROOMS:
        if room not in arrows:
            problems.append(f"README.md's layout has no row for {room}/")
            continue
        for target in sorted(actual[room] - arrows[room]):
            problems.append(f"{room}/ includes {target}/, which its row does not say")
        for target in sorted(arrows[room] - actual[room]):
            problems.append(f"{room}/'s row says -> {target}/, which it does not include")
        for target in sorted(actual[room]):
            if target in order and order.index(target) < order.index(room):
                problems.append(f"{room}/ -> {target}/ points up the README's order")
    for p in problems:
        print(p)
    if problems:
        return 1
    print(f"layout: the README states every include arrow of {len(ROOMS)} rooms, all pointing down")
    return 0


if __name__ == "__main__":
    sys.exit(main())
