"""Helpers for the end-to-end tests of the risc binary.

Every test gets the paths of the built risc and risc-mkimage and the source of
the test guest on its command line, works in its own temporary directory and
polls with timeouts instead of sleeping for fixed times.
"""

import argparse
import array
import os
import select
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import time
import zlib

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


def wait_for(predicate, timeout, interval=0.01):
    """Polls predicate until it returns a true value or timeout seconds pass; returns its last value."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value or time.monotonic() >= deadline:
            return value
        time.sleep(interval)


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


def file_bytes(path):
    with open(path, "rb") as f:
        return f.read()


# Under the whole suite in parallel a fresh risc can take many seconds to open
# its window and boot, so the waits below are generous; they end as soon as
# the condition holds.
def wait_for_bytes(path, count, proc, timeout=30):
    """Waits until the file holds at least count bytes, or the process ends."""
    return wait_for(lambda: proc.poll() is not None or os.path.getsize(path) >= count, timeout) and file_bytes(path)


def stop(proc, sig=signal.SIGTERM, timeout=10):
    """Sends sig and returns the exit code; kills the process if it doesn't end in time."""
    if proc.poll() is None:
        proc.send_signal(sig)
    try:
        return proc.wait(timeout)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()
        return "hung"


def read_line(stream, timeout):
    """Reads one line from a pipe within timeout seconds, or returns None."""
    deadline = time.monotonic() + timeout
    data = b""
    fd = stream.fileno()
    while not data.endswith(b"\n"):
        left = deadline - time.monotonic()
        if left <= 0 or not select.select([fd], [], [], left)[0]:
            return None
        chunk = os.read(fd, 1)
        if not chunk:
            return None
        data += chunk
    return data.decode()


def info_words(data):
    """The four words the guest reports first: signature, width, height, framebuffer address."""
    return struct.unpack("<4I", data[:16])


class Xvfb:
    """An X server on a free display, for one test."""

    def __init__(self, size="1280x1024x24"):
        r, w = os.pipe()
        self.proc = subprocess.Popen(
            # -noreset: a server that resets when its last client leaves refuses the next one for a moment.
            ["Xvfb", "-displayfd", str(w), "-screen", "0", size, "-nolisten", "tcp", "-noreset"],
            pass_fds=[w],
            stderr=subprocess.DEVNULL,
        )
        os.close(w)
        number = b""
        while not number.endswith(b"\n"):
            if not select.select([r], [], [], 10)[0]:
                raise RuntimeError("Xvfb did not report a display")
            chunk = os.read(r, 16)
            if not chunk:
                raise RuntimeError("Xvfb ended before reporting a display")
            number += chunk
        os.close(r)
        self.display = ":" + number.decode().strip()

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

    def close(self):
        self.proc.terminate()
        try:
            self.proc.wait(5)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


def parse_xwd(data):
    (header_size, _version, _format, _depth, width, height, _xoffset, byte_order, _unit, _bit_order, _pad,
     bits_per_pixel, bytes_per_line, _visual, red_mask, green_mask, blue_mask, _bits_per_rgb, _entries,
     ncolors) = struct.unpack(">20I", data[:80])
    if bits_per_pixel != 32:
        raise RuntimeError(f"xwd gave {bits_per_pixel} bits per pixel")
    base = header_size + 12 * ncolors
    order = "<I" if byte_order == 0 else ">I"

    def channel(value, mask):
        shift = (mask & -mask).bit_length() - 1
        return (value & mask) >> shift

    def pixel(x, y):
        (v,) = struct.unpack_from(order, data, base + y * bytes_per_line + 4 * x)
        return channel(v, red_mask) << 16 | channel(v, green_mask) << 8 | channel(v, blue_mask)

    return width, height, pixel


def xwd_rows(data):
    """An xwd capture as (width, height, rows), each row a list of 0xRRGGBB ints; fast enough for big windows."""
    (header_size, _version, _format, _depth, width, height, _xoffset, byte_order, _unit, _bit_order, _pad,
     bits_per_pixel, bytes_per_line, _visual, red_mask, green_mask, blue_mask, _bits_per_rgb, _entries,
     ncolors) = struct.unpack(">20I", data[:80])
    if bits_per_pixel != 32 or (red_mask, green_mask, blue_mask) != (0xFF0000, 0xFF00, 0xFF):
        raise RuntimeError(f"xwd gave {bits_per_pixel} bits per pixel, masks {red_mask:x} {green_mask:x} {blue_mask:x}")
    base = header_size + 12 * ncolors
    words = array.array("I", data[base:base + bytes_per_line * height])
    if (byte_order == 0) != (sys.byteorder == "little"):
        words.byteswap()
    stride = bytes_per_line // 4
    rows = [[v & 0xFFFFFF for v in words[y * stride:y * stride + width]] for y in range(height)]
    return width, height, rows


def read_png(path):
    """A PNG of 8-bit RGB, RGBA or a palette of 1 to 8 bits, as (width, height, rows of 0xRRGGBB ints)."""
    data = file_bytes(path)
    if data[:8] != b"\x89PNG\r\n\x1a\n":
        raise RuntimeError(f"{path} is no PNG")
    pos, idat, palette = 8, b"", []
    while pos < len(data):
        (length,) = struct.unpack(">I", data[pos:pos + 4])
        kind, body = data[pos + 4:pos + 8], data[pos + 8:pos + 8 + length]
        pos += 12 + length
        if kind == b"IHDR":
            width, height, depth, color, _, _, interlace = struct.unpack(">IIBBBBB", body)
        elif kind == b"PLTE":
            palette = [body[i] << 16 | body[i + 1] << 8 | body[i + 2] for i in range(0, len(body), 3)]
        elif kind == b"IDAT":
            idat += body
    if interlace:
        raise RuntimeError("interlaced PNG")
    channels = {2: 3, 3: 1, 6: 4}[color]
    bits = depth * channels
    stride = (width * bits + 7) // 8
    step = max(1, bits // 8)
    raw = zlib.decompress(idat)
    rows, prior = [], bytearray(stride)
    for y in range(height):
        kind = raw[y * (stride + 1)]
        line = bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        for i in range(stride):
            a = line[i - step] if i >= step else 0
            b = prior[i]
            c = prior[i - step] if i >= step else 0
            if kind == 1:
                line[i] = (line[i] + a) & 0xFF
            elif kind == 2:
                line[i] = (line[i] + b) & 0xFF
            elif kind == 3:
                line[i] = (line[i] + (a + b) // 2) & 0xFF
            elif kind == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                line[i] = (line[i] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 0xFF
        prior = line
        if color == 3:
            per = 8 // depth
            rows.append([palette[(line[x // per] >> (8 - depth * (x % per + 1))) & ((1 << depth) - 1)]
                         for x in range(width)])
        else:
            rows.append([line[x * channels] << 16 | line[x * channels + 1] << 8 | line[x * channels + 2]
                         for x in range(width)])
    return width, height, rows


def read_pbm(path):
    """A binary PBM as (width, height, rows of 0/1), 1 for a black (lit) pixel."""
    data = file_bytes(path)
    fields, pos = [], 0
    while len(fields) < 3:
        while data[pos:pos + 1].isspace():
            pos += 1
        start = pos
        while not data[pos:pos + 1].isspace():
            pos += 1
        fields.append(data[start:pos])
    pos += 1
    if fields[0] != b"P4":
        raise RuntimeError(f"{path} is no binary PBM")
    width, height = int(fields[1]), int(fields[2])
    stride = (width + 7) // 8
    rows = [[data[pos + y * stride + x // 8] >> (7 - x % 8) & 1 for x in range(width)] for y in range(height)]
    return width, height, rows
