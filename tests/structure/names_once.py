#!/usr/bin/env python3
"""Fails when a notification or message name is written out more than once.

Each name is defined once, as a constant of the code that owns it; everyone else uses that
constant. A second spelling of the same text (a copy in another header, the text written out at a
post) is how names drift apart, so every string literal shaped like one of these names may occur
once in src/ and plugin/ together.
"""
import pathlib
import re
import sys

# the prefixes of notification names (engine to controller, preferences to controller, the main
# window to controller, remote, user interface, speed governor, main thread) and of message names
NAME = re.compile(r'"((?:p2p2cc|pref2cc|main2cc|rd|ui|sg|m|msg)[A-Z][A-Za-z0-9]*)"')
COMMENT = re.compile(r'^\s*//')


def occurrences(roots):
    found = {}
    for root in roots:
        for path in sorted(root.rglob("*")):
            if path.suffix not in (".h", ".cpp", ".c"):
                continue
            for number, line in enumerate(path.read_text(encoding="utf-8").splitlines(), 1):
                if COMMENT.match(line):
                    continue
                for m in NAME.finditer(line):
                    found.setdefault(m.group(1), []).append(f"{path.relative_to(root.parent)}:{number}")
    return found


def main():
    top = pathlib.Path(sys.argv[1]) if len(sys.argv) > 1 else pathlib.Path(__file__).resolve().parents[2]
    found = occurrences([top / "src", top / "plugin"])
    twice = {name: places for name, places in found.items() if len(places) > 1}
    for name, places in sorted(twice.items()):
        print(f'"{name}" is written {len(places)} times: ' + ", ".join(places))
    if not found:
        print("no names found: wrong folder?")
        return 1
    return 1 if twice else 0


if __name__ == "__main__":
    sys.exit(main())
