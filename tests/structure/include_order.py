#!/usr/bin/env python3
"""Fails when a source file includes a folder above its own layer, or an engine's own header.

The layers, each including only those below it:
platform -> core -> engines (http, p2p, remote) -> controller -> app.
An engine's own headers are for the engine alone: the layers above reach it through the
interfaces of core (the P2P core as a program and a folder through core/LKP2PCoreHost.h).
"""
import pathlib
import re
import sys

ALLOWED = {
    "platform": {"platform"},
    "core": {"platform", "core"},
    "http": {"platform", "core", "http"},
    "p2p": {"platform", "core", "p2p"},
    "remote": {"platform", "core", "remote"},
    "controller": {"platform", "core", "http", "p2p", "remote", "controller"},
    "app": {"platform", "core", "http", "p2p", "remote", "controller", "app"},
}
ENGINE_OWN = {
    "p2p/LKMLDonkeyCore.h": "p2p",
}
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')


def offences(src: pathlib.Path):
    for layer, allowed in ALLOWED.items():
        for path in sorted((src / layer).glob("*")):
            if path.suffix not in (".h", ".cpp"):
                continue
            for number, line in enumerate(path.read_text(encoding="utf-8").splitlines(), 1):
                m = INCLUDE.match(line)
                if not m or "/" not in m.group(1):
                    continue  # a header of the same folder, or a generated file
                folder = m.group(1).split("/", 1)[0]
                if folder in ALLOWED and folder not in allowed:
                    yield f"{path.relative_to(src.parent)}:{number}: {layer} includes {m.group(1)}"
                elif ENGINE_OWN.get(m.group(1), layer) != layer:
                    yield f"{path.relative_to(src.parent)}:{number}: {layer} includes the engine's own {m.group(1)}"


def main():
    src = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else pathlib.Path(__file__).resolve().parents[2] / "src")
    found = list(offences(src))
    for line in found:
        print(line)
    missing = [layer for layer in ALLOWED if not (src / layer).is_dir()]
    for layer in missing:
        print(f"missing layer folder: src/{layer}")
    return 1 if found or missing else 0


if __name__ == "__main__":
    sys.exit(main())
