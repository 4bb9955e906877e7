#!/usr/bin/env python3
"""The include graph of src/ runs one way: core <- devices <- host <- front ends.

Each folder may include its own headers and those of the folders below it,
and nothing outside src/sdl includes SDL, so the machine, the devices and the
host code build without a window library.
"""
import os
import re
import sys
import unittest

SRC = os.path.join(os.path.dirname(os.path.abspath(__file__)), "../../../src")

# What each folder may include from src/, besides itself.
ALLOWED = {
    # The translator is part of the machine library; the engine seam includes it.
    "core": {"core", "core/jit"},
    "core/jit": {"core", "core/jit"},
    "devices": {"core", "devices"},
    "host": {"core", "devices", "host"},
    "sdl": {"core", "devices", "host", "sdl"},
    "web": {"core", "devices", "host", "web"},
}
INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]', re.M)


def headers_by_folder():
    where = {}
    for folder in ALLOWED:
        path = os.path.join(SRC, folder)
        if not os.path.isdir(path):
            continue
        for name in os.listdir(path):
            if name.endswith(".h"):
                where.setdefault(name, set()).add(folder)
    return where


class Layers(unittest.TestCase):
    def test_includes_run_one_way(self):
        where = headers_by_folder()
        faults = []
        for folder, allowed in ALLOWED.items():
            path = os.path.join(SRC, folder)
            if not os.path.isdir(path):
                continue
            for name in sorted(os.listdir(path)):
                if not name.endswith((".cpp", ".h")):
                    continue
                with open(os.path.join(path, name), encoding="utf-8") as f:
                    text = f.read()
                for kind, header in INCLUDE.findall(text):
                    base = os.path.basename(header)
                    if kind == "<" and base.startswith("SDL") and folder != "sdl":
                        faults.append(f"{folder}/{name} includes <{header}>")
                    if kind == '"' and base in where and not where[base] & allowed:
                        faults.append(f"{folder}/{name} includes {header} from {sorted(where[base])[0]}/")
        self.assertEqual(faults, [])

    def test_every_source_folder_has_its_place(self):
        for root, dirs, files in os.walk(SRC):
            rel = os.path.relpath(root, SRC)
            if rel != "." and any(f.endswith((".cpp", ".h")) for f in files):
                self.assertIn(rel, ALLOWED, f"src/{rel} is not in the layer table of this test")


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
