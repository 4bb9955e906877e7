"""Helpers for the end-to-end tests of the risc binary.

Every test gets the paths of the built risc and risc-mkimage and the source of
the test guest on its command line, works in its own temporary directory and
polls with timeouts instead of sleeping for fixed times. The X server,
processes and pictures come from tests/support/risctest.py, which the demo's
tests use too.
"""

import argparse
import os
import shutil
import struct
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "support"))
import risctest  # noqa: E402
from risctest import file_bytes, read_line, read_pbm, read_png, stop, wait_for  # noqa: E402,F401

SIGNATURE = 0x53697A67
BLACK = 0x657B83
WHITE = 0xFDF6E3


def parse_args():
    p = argparse.ArgumentParser()
    p.add_argument("--risc", required=True)
    p.add_argument("--mkimage", required=True)
    p.add_argument("--guest", required=True)
    p.add_argument("--headless")
    p.add_argument("--asm")
    p.add_argument("--xdnd-drop")
    p.add_argument("--fake-portal")
    p.add_argument("--part")
    return p.parse_args()


class Failures:
    """Collects failed checks so that one run reports all of them."""

    def __init__(self):
        self.failed = []

    def check(self, ok, what):
        print(("ok   " if ok else "FAIL ") + what, flush=True)
        if not ok:
            self.failed.append(what)
        return ok

    def equal(self, got, want, what):
        return self.check(got == want, f"{what}: got {got!r}, want {want!r}" if got != want else what)

    def finish(self):
        if self.failed:
            print(f"{len(self.failed)} check(s) failed", flush=True)
            sys.exit(1)
        print("all checks passed", flush=True)


class Workdir:
    """A temporary directory with the test guest built into it."""

    def __init__(self, args):
        self.args = args
        self.path = tempfile.mkdtemp(prefix="risc-e2e-")
        self.image = os.path.join(self.path, "echo.img")
        subprocess.run([args.mkimage, args.guest, self.image], check=True)

    def copy_image(self, name):
        # Each running risc locks its image, so parallel runs need copies.
        path = os.path.join(self.path, name)
        shutil.copyfile(self.image, path)
        return path

    def empty_file(self, name):
        path = os.path.join(self.path, name)
        open(path, "wb").close()
        return path

    def cleanup(self):
        shutil.rmtree(self.path, ignore_errors=True)


def risc_env(**extra):
    env = dict(os.environ)
    env.pop("SDL_VIDEODRIVER", None)
    env.update(extra)
    return env


def start_risc(risc, args, env, stdout=subprocess.PIPE, cwd=None):
    return subprocess.Popen([risc, *args], env=env, stdout=stdout, stderr=subprocess.PIPE, cwd=cwd)


# Under the whole suite in parallel a fresh risc can take many seconds to open
# its window and boot, so the waits below are generous; they end as soon as
# the condition holds.
def wait_for_bytes(path, count, proc, timeout=30):
    """Waits until the file holds at least count bytes, or the process ends."""
    return wait_for(lambda: proc.poll() is not None or os.path.getsize(path) >= count, timeout) and file_bytes(path)


def info_words(data):
    """The four words the guest reports first: signature, width, height, framebuffer address."""
    return struct.unpack("<4I", data[:16])


class Xvfb(risctest.Xvfb):
    """An X server on a free display, for one test, with the X tools the tests drive it with."""

    def env(self, **extra):
        return risc_env(DISPLAY=self.display, **extra)

    def run(self, *cmd):
        return subprocess.run(list(cmd), env=self.env(), capture_output=True, text=True, timeout=10)

    def find_window(self, name, timeout=30):
        def search():
            out = self.run("xdotool", "search", "--onlyvisible", "--name", f"^{name}$").stdout.split()
            return out[0] if out else None

        return wait_for(search, timeout, interval=0.05)

    def screenshot(self, window):
        """The window's pixels as (width, height, pixel(x, y) -> 0xRRGGBB)."""
        data = subprocess.run(
            ["xwd", "-id", window, "-silent"], env=self.env(), capture_output=True, timeout=10, check=True
        ).stdout
        return parse_xwd(data)


def parse_xwd(data):
    """An xwd capture as (width, height, pixel(x, y) -> 0xRRGGBB)."""
    width, height, rows = risctest.read_xwd(data)
    return width, height, lambda x, y: rows[y][x]


def xwd_rows(data):
    """An xwd capture as (width, height, rows), each row a list of 0xRRGGBB ints."""
    return risctest.read_xwd(data)
