"""Shared set-up of the demo tests: where the build put things, the guest's
screen layout, and the headless runner."""

import os
import re
import shutil
import subprocess
import tempfile
import unittest

import screen

BUILD = os.environ.get("DEMO_BUILD_DIR", os.path.join(os.path.dirname(__file__), "../../../build"))
IMAGE = os.path.join(BUILD, "demo.img")
GLYPHS = os.path.join(BUILD, "demo-glyphs.bin")
HEADLESS = os.path.join(BUILD, "risc-headless")
RISC = os.path.join(BUILD, "risc")
ARTIFACTS = os.environ.get("DEMO_ARTIFACTS", os.path.join(BUILD, "tests/system/demo/failed"))

FONT = screen.Font(GLYPHS)

# Rows of the guest's screen.
TITLE, STATUS, RULE, TEXT_TOP = 0, 1, 2, 3
MSG_COL = 32
CLOCK = re.compile(r"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d")

# PS/2 set 2 sequences the tests send.
ENTER = "5A F0 5A"
BACKSPACE = "66 F0 66"
LEFT = "E0 12 E0 6B E0 F0 6B E0 F0 12"
RIGHT = "E0 12 E0 74 E0 F0 74 E0 F0 12"
UP = "E0 12 E0 75 E0 F0 75 E0 F0 12"
DOWN = "E0 12 E0 72 E0 F0 72 E0 F0 12"


def ctrl(code):
    return f"14 {code} F0 {code} F0 14"


CTRL_C, CTRL_V, CTRL_L, CTRL_S = ctrl("21"), ctrl("2A"), ctrl("4B"), ctrl("1B")


class Screen:
    """What a person sees: text rows of the picture."""

    def __init__(self, picture):
        self.picture = picture

    def row(self, r, first=0, last=None):
        return screen.read_text(self.picture, FONT, r, first, last)

    def text(self, line):
        """Line `line` of the text area, without trailing spaces."""
        return self.row(TEXT_TOP + line).rstrip()

    def text_lines(self):
        lines = [self.text(i) for i in range(self.picture.rows() - TEXT_TOP)]
        while lines and not lines[-1]:
            lines.pop()
        return lines

    def message(self):
        return self.row(STATUS, MSG_COL).rstrip()

    def status(self):
        return self.row(STATUS, 0, MSG_COL).strip()

    def cursor(self):
        """The text-area cell shown inverted (the cursor), or None."""
        for r in range(TEXT_TOP, self.picture.rows()):
            for c in range(self.picture.cols()):
                cell = self.picture.cell(c, r)
                if cell not in FONT.plain and cell in FONT.inverse:
                    return (c, r - TEXT_TOP)
        return None


class DemoTestCase(unittest.TestCase):
    def save_failure(self, picture, suffix=""):
        os.makedirs(ARTIFACTS, exist_ok=True)
        path = os.path.join(ARTIFACTS, self.id().split(".", 1)[-1] + suffix + ".png")
        picture.save_png(path)
        return path


class Headless:
    """One run of the headless runner in a directory of its own, where the
    ZURide job files go."""

    def __init__(self, test):
        self.test = test
        self.tmp = tempfile.TemporaryDirectory(prefix="demo-headless-")
        self.dir = self.tmp.name
        test.addCleanup(self.tmp.cleanup)
        # the emulator locks its disk image, so every run has a copy of its own
        shutil.copy(IMAGE, self.path("demo.img"))

    def path(self, name):
        return os.path.join(self.dir, name)

    def run(self, script=(), clipboard=None, args=()):
        """Runs the script, a list of (frame, event) pairs, until the guest
        idles once it is done (at most 600 frames), and returns the final
        screen and the clipboard text."""
        with open(self.path("script"), "w") as f:
            # the pointer waits at the right end of the rule, away from all text
            f.write("0 mouse 1000 735\n")
            for frame, event in script:
                f.write(f"{frame} {event}\n")
        cmd = [HEADLESS, "--script", "script", "--screenshot", "screen.pbm",
               "--clipboard-out", "clipboard.out", *args]
        if clipboard is not None:
            cmd += ["--clipboard", clipboard]
        cmd.append("demo.img")
        done = subprocess.run(cmd, cwd=self.dir, capture_output=True, text=True, timeout=120)
        self.test.assertEqual(done.returncode, 0, done.stderr)
        self.frames = int(re.search(r"(\d+) frames", done.stderr).group(1))
        picture = screen.Picture.from_pbm(self.path("screen.pbm"))
        self.screen = Screen(picture)
        with open(self.path("clipboard.out"), "rb") as f:
            self.clipboard = f.read()
        return self.screen


def escape(data):
    """Bytes as script text: \\xNN for everything but letters and digits."""
    return "".join(chr(b) if chr(b).isalnum() else f"\\x{b:02x}" for b in data)
