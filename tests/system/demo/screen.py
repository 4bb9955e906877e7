"""Reading the demo guest's screen: pictures from the headless runner (PBM)
or from xwd, the text in them, recognised by the glyphs of the guest's own
font, and the mouse pointer."""

import os
import struct
import sys
import zlib

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "support"))
import risctest  # noqa: E402

CELL_W, CELL_H = 8, 16
FIRST_CHAR = 32
UNKNOWN = "\u00bf"  # a cell that is no glyph of the font
REPLACEMENT = "\u00a4"  # the glyph the guest draws for bytes it has no glyph for

# The pointer, rows from the tip down, bit 0 leftmost, as the guest draws it.
ARROW = [0x01, 0x03, 0x07, 0x0F, 0x1F, 0x3F, 0x7F, 0xFF, 0x1F, 0x1B, 0x31, 0x60]

# Colours of the emulator's window for an unlit and a lit pixel.
BACKGROUND = (0x65, 0x7B, 0x83)
FOREGROUND = (0xFD, 0xF6, 0xE3)


class Font:
    """The guest's glyphs: 96 cells of 16 rows, bit 7 leftmost, for the
    characters 32 to 126 and the replacement glyph."""

    def __init__(self, path):
        data = open(path, "rb").read()
        self.glyphs = [data[i * CELL_H:(i + 1) * CELL_H] for i in range(len(data) // CELL_H)]
        self.plain = {}
        self.inverse = {}
        for i, g in enumerate(self.glyphs):
            ch = chr(FIRST_CHAR + i) if i < 95 else REPLACEMENT
            self.plain.setdefault(g, ch)
            self.inverse.setdefault(bytes(b ^ 0xFF for b in g), ch)

    def glyph(self, ch):
        code = ord(ch)
        index = code - FIRST_CHAR if FIRST_CHAR <= code < 127 else 95
        return self.glyphs[index]


class Picture:
    """A two-colour picture, top row first; lit[y][x] is True for a lit pixel.
    A PBM keeps its packed rows (bit 7 of a byte leftmost, 1 lit) and makes
    the lists only when asked: text cells are read from the bytes."""

    def __init__(self, width, height, lit=None, packed=None):
        self.width, self.height = width, height
        self._lit, self.packed = lit, packed

    @property
    def lit(self):
        if self._lit is None:
            self._lit = [[bool(row[x >> 3] >> (7 - (x & 7)) & 1) for x in range(self.width)]
                         for row in self.packed]
        return self._lit

    @staticmethod
    def from_pbm(path):
        width, height, packed = risctest.read_pbm_packed(path)
        return Picture(width, height, packed=packed)

    @staticmethod
    def from_xwd(data):
        """A window dump of 32 bits a pixel as xwd writes it."""
        width, height, rows = risctest.read_xwd(data)
        colours = [[(v >> 16, v >> 8 & 0xFF, v & 0xFF) for v in row] for row in rows]
        picture = Picture(width, height, [[is_lit(c) for c in rgb] for rgb in colours])
        picture.rgb = colours
        return picture

    def save_png(self, path):
        rgb = getattr(self, "rgb", None)
        raw = bytearray()
        for y in range(self.height):
            raw.append(0)
            for x in range(self.width):
                raw.extend(rgb[y][x] if rgb else FOREGROUND if self.lit[y][x] else BACKGROUND)
        chunks = [(b"IHDR", struct.pack(">IIBBBBB", self.width, self.height, 8, 2, 0, 0, 0)),
                  (b"IDAT", zlib.compress(bytes(raw), 9)), (b"IEND", b"")]
        with open(path, "wb") as f:
            f.write(b"\x89PNG\r\n\x1a\n")
            for kind, body in chunks:
                f.write(struct.pack(">I", len(body)) + kind + body)
                f.write(struct.pack(">I", zlib.crc32(kind + body) & 0xFFFFFFFF))

    def crop(self, x, y, width, height):
        if self._lit is None and x % 8 == 0 and width % 8 == 0:
            return Picture(width, height,
                           packed=[row[x // 8:(x + width) // 8] for row in self.packed[y:y + height]])
        sub = Picture(width, height, [row[x:x + width] for row in self.lit[y:y + height]])
        if hasattr(self, "rgb"):
            sub.rgb = [row[x:x + width] for row in self.rgb[y:y + height]]
        return sub

    def cell(self, col, row, x0=0, y0=0):
        """The 16 row bytes of a text cell, bit 7 leftmost."""
        if self.packed is not None and x0 % 8 == 0:
            at = x0 // 8 + col
            return bytes(line[at] for line in self.packed[y0 + row * CELL_H:y0 + (row + 1) * CELL_H])
        out = bytearray()
        for k in range(CELL_H):
            line = self.lit[y0 + row * CELL_H + k]
            b = 0
            for j in range(CELL_W):
                b = b << 1 | line[x0 + col * CELL_W + j]
            out.append(b)
        return bytes(out)

    def cols(self):
        return self.width // CELL_W

    def rows(self):
        return self.height // CELL_H

    def lit_count(self):
        if self._lit is None and self.width % 8 == 0:
            return sum(b.bit_count() for row in self.packed for b in row)
        return sum(map(sum, self.lit))


def is_lit(rgb):
    return rgb[1] > (BACKGROUND[1] + FOREGROUND[1]) // 2


def read_text(picture, font, row, first=0, last=None):
    """The characters of a text row, as normal or inverse glyphs. Cells that
    match no glyph read as UNKNOWN."""
    last = picture.cols() if last is None else last
    out = []
    for col in range(first, last):
        cell = picture.cell(col, row)
        out.append(font.plain.get(cell) or font.inverse.get(cell) or UNKNOWN)
    return "".join(out)


def find_pointer(picture):
    """The picture position of the pointer's tip, or None. The pointer is
    drawn by inverting pixels, so it is found as a difference against the
    background around it: first the 8 lit pixels of its widest row."""
    for y in range(7, picture.height):
        line = picture.lit[y]
        for x in range(picture.width - 7):
            if all(line[x:x + 8]) and (x + 8 >= picture.width or not line[x + 8]):
                if x > 0 and line[x - 1]:
                    continue
                if all(_arrow_row_matches(picture, x, y - 7 + k, k) for k in range(12)
                       if 0 <= y - 7 + k < picture.height):
                    return (x, y - 7)
    return None


def _arrow_row_matches(picture, x, y, k):
    bits = ARROW[k]
    line = picture.lit[y]
    width = bits.bit_length()
    return all(line[x + j] == bool(bits >> j & 1) for j in range(width) if x + j < picture.width)
