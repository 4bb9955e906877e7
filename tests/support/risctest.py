"""What the Python system tests share: an X server of their own, waiting on
processes and files without fixed sleeps, and reading the pictures the
programs and the X tools write (xwd window dumps, PNG, PBM).

    import os, sys
    sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "support"))
    import risctest

    x = risctest.Xvfb("1280x1024x24")             # x.display is ":N"
    env = dict(os.environ, DISPLAY=x.display)
    ...
    width, height, rows = risctest.read_xwd(data)  # rows of 0xRRGGBB
    x.close()

The C++ tests start theirs the same way, with tests/support/xvfb.h.
"""

import array
import os
import select
import signal
import struct
import subprocess
import sys
import time
import zlib


# ---- processes and files

def wait_for(predicate, timeout, interval=0.01):
    """Polls predicate until it returns a true value or timeout seconds pass; returns its last value."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value or time.monotonic() >= deadline:
            return value
        time.sleep(interval)


def file_bytes(path):
    with open(path, "rb") as f:
        return f.read()


def stop(proc, sig=signal.SIGTERM, timeout=10):
    """Sends sig and returns the exit code; kills the process if it doesn't end in time ("hung")."""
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


# ---- an X server

class Xvfb:
    """An X server on a display no other is using, for one test; close() ends it."""

    def __init__(self, size="1280x1024x24", cwd=None):
        r, w = os.pipe()
        self.proc = subprocess.Popen(
            # -noreset: a server that resets when its last client leaves refuses the next one for a moment.
            ["Xvfb", "-displayfd", str(w), "-screen", "0", size, "-nolisten", "tcp", "-noreset"],
            pass_fds=[w], stdin=subprocess.DEVNULL, stderr=subprocess.DEVNULL, cwd=cwd)
        os.close(w)
        number = b""
        try:
            while not number.endswith(b"\n"):
                if not select.select([r], [], [], 10)[0]:
                    raise RuntimeError("Xvfb did not report a display")
                chunk = os.read(r, 16)
                if not chunk:
                    raise RuntimeError("Xvfb ended before reporting a display")
                number += chunk
        except RuntimeError:
            self.close()
            raise
        finally:
            os.close(r)
        self.display = ":" + number.decode().strip()

    def close(self):
        stop(self.proc, timeout=5)


# ---- pictures

def read_xwd(data):
    """A ZPixmap window dump of 32 bits a pixel, as xwd writes it, as (width, height, rows of 0xRRGGBB)."""
    (header_size, _version, pixmap_format, _depth, width, height, _xoffset, byte_order, _unit, _bit_order, _pad,
     bits_per_pixel, bytes_per_line, _visual, red_mask, green_mask, blue_mask, _bits_per_rgb, _entries,
     ncolors) = struct.unpack(">20I", data[:80])
    if pixmap_format != 2 or bits_per_pixel != 32:
        raise RuntimeError(f"xwd gave format {pixmap_format} with {bits_per_pixel} bits per pixel")
    base = header_size + 12 * ncolors
    words = array.array("I", data[base:base + bytes_per_line * height])
    if (byte_order == 0) != (sys.byteorder == "little"):
        words.byteswap()
    stride = bytes_per_line // 4
    if (red_mask, green_mask, blue_mask) == (0xFF0000, 0xFF00, 0xFF):
        return width, height, [[v & 0xFFFFFF for v in words[y * stride:y * stride + width]] for y in range(height)]
    shifts = [(m, (m & -m).bit_length() - 1) for m in (red_mask, green_mask, blue_mask)]

    def rgb(v):
        r, g, b = ((v & m) >> s for m, s in shifts)
        return r << 16 | g << 8 | b

    return width, height, [[rgb(v) for v in words[y * stride:y * stride + width]] for y in range(height)]


def read_png(path):
    """A PNG of 8-bit RGB, RGBA or a palette of 1 to 8 bits, as (width, height, rows of 0xRRGGBB)."""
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


def read_pbm_packed(path):
    """A binary PBM as (width, height, packed rows): bytes, bit 7 leftmost, 1 for a black (lit) pixel."""
    data = file_bytes(path)
    fields, pos = [], 0
    while len(fields) < 3:
        while data[pos:pos + 1].isspace():
            pos += 1
        start = pos
        while pos < len(data) and not data[pos:pos + 1].isspace():
            pos += 1
        fields.append(data[start:pos])
    pos += 1
    if fields[0] != b"P4":
        raise RuntimeError(f"{path} is no binary PBM")
    width, height = int(fields[1]), int(fields[2])
    stride = (width + 7) // 8
    if len(data) - pos != stride * height:
        raise RuntimeError(f"{path} holds {len(data) - pos} bytes of pixels, not {stride * height}")
    return width, height, [data[pos + y * stride:pos + (y + 1) * stride] for y in range(height)]


def read_pbm(path):
    """A binary PBM as (width, height, rows of 0/1), 1 for a black (lit) pixel."""
    width, height, packed = read_pbm_packed(path)
    return width, height, [[row[x // 8] >> (7 - x % 8) & 1 for x in range(width)] for row in packed]
