"""The demo guest on the machine core without a window: golden screens read
back through the guest's font, with scripted keys, mouse, clipboard and
ZURide jobs in a directory of the test's own."""

import os
import random
import unittest

import screen
from harness import (BACKSPACE, CLOCK, CTRL_C, CTRL_L, CTRL_S, CTRL_V, DOWN, ENTER, LEFT, RIGHT,
                     UP, DemoTestCase, Headless, escape)


class HeadlessCase(DemoTestCase):
    def setUp(self):
        self.h = Headless(self)

    def run_guest(self, script=(), **kwargs):
        try:
            return self.h.run(script, **kwargs)
        finally:
            if hasattr(self.h, "screen"):
                self.last = self.h.screen.picture

    def assertScreen(self, condition, message=""):
        """Fails with the picture left in the build tree."""
        if not condition:
            path = self.save_failure(self.last)
            self.fail(f"{message} (screen in {path})")


class BootScreen(HeadlessCase):
    def test_title_status_and_empty_text_area(self):
        s = self.run_guest()
        title = s.row(0)
        self.assertScreen(title.startswith(" Varnel demo guest"), title)
        self.assertScreen("start 1" in title, title)
        self.assertScreen(CLOCK.search(title[-20:]), title)
        self.assertScreen(s.status() == "x 1000  y 0735  buttons - - -", s.status())
        self.assertScreen(s.message().startswith("Type here."), s.message())
        self.assertScreen(s.text_lines() == [], s.text_lines())
        self.assertScreen(s.cursor() == (0, 0), s.cursor())
        # the guest idles at once: the run ends in its first frame after boot
        self.assertLess(self.h.frames, 5)

    def test_layout_from_display_info_block(self):
        s = self.run_guest([(1, "type Small screen")], args=["--size", "800x600"])
        self.assertEqual((s.picture.width, s.picture.height), (800, 600))
        self.assertScreen(CLOCK.search(s.row(0)[-20:]), s.row(0))
        self.assertScreen(s.text_lines() == ["Small screen"], s.text_lines())

    def test_larger_memory_moves_the_framebuffer(self):
        s = self.run_guest([(1, "type moved")], args=["--mem", "4", "--size", "1024x768"])
        self.assertScreen(s.text_lines() == ["moved"], s.text_lines())

    def test_every_size_gets_a_layout_of_its_own(self):
        # (size, the title's start, the mouse line's start or None, the text area's first screen row)
        for size, title, status, text_row in [
                ("32x32", " Var", None, 1),
                ("64x48", " Varnel", "x 0063", 2),
                ("256x64", " Varnel demo  start 1", "x 0255  y 0000  buttons", 3),
                ("512x384", " Varnel demo  start 1", "x 0511  y 0000  buttons - - -  Type here.", 3),
                ("640x128", " Varnel demo guest", "x 0639  y 0000  buttons - - -  Type here.", 3)]:
            with self.subTest(size=size):
                # the pointer in the bottom right corner, clear of the lines read here
                w = int(size.split("x")[0])
                s = self.run_guest([(1, f"mouse {w - 1} 0"), (1, "type abc")], args=["--size", size])
                self.assertScreen(s.row(0).startswith(title), f"{size}: title {s.row(0)!r}")
                if status is not None:
                    self.assertScreen(s.row(1).strip().startswith(status), f"{size}: mouse line {s.row(1)!r}")
                self.assertScreen(s.row(text_row).startswith("abc"), f"{size}: typed text {s.row(text_row)!r}")
                # where the clock has room it is there, and the title never runs into it
                if s.picture.width >= 42 * 8:
                    self.assertScreen(CLOCK.search(s.row(0)[-20:]), f"{size}: clock {s.row(0)!r}")
                self.assertLess(self.h.frames, 100, f"{size}: the guest idles")


class Typing(HeadlessCase):
    CASES = [
        ("letters, capitals, digits", ["type Hello World 123"], ["Hello World 123"]),
        ("symbols with Shift", ["type !@#$%^&*()_+{}|:\"<>?~"], ["!@#$%^&*()_+{}|:\"<>?~"]),
        ("symbols without Shift", ["type -=[]\\\\;',./`"], ["-=[]\\;',./`"]),
        ("Enter", ["type ab\\ncd"], ["ab", "cd"]),
        ("Backspace", ["type abc", f"keys {BACKSPACE}", "type d"], ["abd"]),
        ("Backspace at a line start joins", ["type ab\\n", f"keys {BACKSPACE}", "type c"],
         ["abc"]),
        ("Backspace at the very start", [f"keys {BACKSPACE}", "type x"], ["x"]),
        ("left arrow", ["type abc", f"keys {LEFT}", f"keys {LEFT}", "type X"], ["aXc"]),
        ("right arrow", ["type a", f"keys {RIGHT}", "type b"], ["a b"]),
        ("up and down", ["type one\\ntwo", f"keys {UP}", "type !", f"keys {DOWN}", "type ?"],
         ["one!", "two ?"]),
        ("right Shift", ["keys 59 1C F0 1C F0 59", "keys 1C F0 1C"], ["Aa"]),
        ("a navigation key's fake Shift does not capitalise", [f"keys {UP}", "keys 1C F0 1C"],
         ["a"]),
        ("a Shift release ends capitals", ["keys 12 1C F0 12 F0 1C 1C F0 1C"], ["Aa"]),
        ("keypad digits, divide and Enter",
         ["keys 69 F0 69 72 F0 72 7C F0 7C", "keys E0 4A E0 F0 4A E0 5A E0 F0 5A", "keys 7D F0 7D"],
         ["12*/", "9"]),
        ("Tab", ["type a\\tb"], ["a       b"]),
        ("Ctrl+L clears", ["type gone", f"keys {CTRL_L}", "type kept"], ["kept"]),
        ("unknown keys type nothing",
         ["keys 05 F0 05 76 F0 76 83 F0 83", "keys E0 1F E0 F0 1F AA FF 00 E0 7E", "type ok"],
         ["ok"]),
    ]

    def test_keys(self):
        for name, events, expected in self.CASES:
            with self.subTest(name):
                self.h = Headless(self)
                s = self.run_guest([(1 + i, e) for i, e in enumerate(events)])
                self.assertScreen(s.text_lines() == expected, f"{name}: {s.text_lines()}")

    def test_cursor_follows_typing(self):
        s = self.run_guest([(1, "type ab\\ncde")])
        self.assertScreen(s.cursor() == (3, 1), s.cursor())

    def test_long_lines_wrap_and_the_area_scrolls(self):
        rows = 768 // 16 - 3
        lines = [f"line {i}" for i in range(rows + 5)]
        s = self.run_guest([(1, "type " + "\\n".join(lines) + "\\n" + "w" * 130)])
        self.assertScreen(s.text_lines() == lines[7:] + ["w" * 128, "ww"], s.text_lines()[:2])


class Mouse(HeadlessCase):
    def test_pointer_and_buttons(self):
        s = self.run_guest([(1, "mouse 100 200"), (1, "button 1 down"), (1, "button 3 down")])
        self.assertScreen(s.status() == "x 0100  y 0200  buttons L - R", s.status())
        self.assertScreen(screen.find_pointer(s.picture) == (100, 767 - 200),
                          screen.find_pointer(s.picture))

    def test_pointer_moves_without_leaving_traces(self):
        s = self.run_guest([(1, "mouse 500 300"), (2, "button 2 down"), (3, "mouse 40 700"),
                            (4, "button 2 up")])
        self.assertScreen(s.status() == "x 0040  y 0700  buttons - - -", s.status())
        self.assertScreen(screen.find_pointer(s.picture) == (40, 67), screen.find_pointer(s.picture))
        # nothing but the pointer and the cursor block in the text area
        area = s.picture.crop(0, 48, 1024, 768 - 48)
        self.assertScreen(area.lit_count() == sum(map(int.bit_count, screen.ARROW)) + 8 * 16,
                          "traces of the pointer")

    def test_pointer_at_the_edges_is_clipped(self):
        s = self.run_guest([(1, "mouse 1023 0"), (2, "type still here")])
        self.assertScreen(s.status() == "x 1023  y 0000  buttons - - -", s.status())
        self.assertScreen(s.text(0) == "still here", s.text(0))
        # only the tip fits, in the bottom right pixel
        corner = s.picture.crop(1016, 752, 8, 16)
        self.assertScreen(corner.lit_count() == 1 and corner.lit[15][7], "tip")


class Clipboard(HeadlessCase):
    def test_paste(self):
        s = self.run_guest([(1, f"keys {CTRL_V}")], clipboard="first\\nsecond\\r\\nthird")
        self.assertScreen(s.text_lines() == ["first", "second", "third"], s.text_lines())
        self.assertScreen(s.message() == "Pasted 18 characters", s.message())

    def test_copy(self):
        self.run_guest([(1, "type abc  \\n\\ndef"), (2, f"keys {CTRL_C}")])
        self.assertEqual(self.h.clipboard, b"abc\n\ndef")
        self.assertScreen(self.h.screen.message() == "Copied 8 characters", self.h.screen.message())

    def test_empty(self):
        s = self.run_guest([(1, f"keys {CTRL_V}"), (2, f"keys {CTRL_C}")], clipboard="")
        self.assertScreen(s.message() == "Nothing to copy", s.message())
        self.assertEqual(self.h.clipboard, b"")

    def test_random_bytes_are_shown_as_far_as_they_go(self):
        data = bytes(random.Random(5).randrange(1, 256) for _ in range(3000))
        s = self.run_guest([(1, f"keys {CTRL_V}"), (2, f"keys {CTRL_L}"), (3, "type alive")],
                           clipboard=escape(data))
        self.assertScreen(s.text_lines() == ["alive"], s.text_lines())


class ZURide(HeadlessCase):
    def test_receive_shows_the_first_lines(self):
        with open(self.h.path("notes.txt"), "w") as f:
            f.write("".join(f"note {i}\n" for i in range(100)))
        size = os.path.getsize(self.h.path("notes.txt"))
        s = self.run_guest([(1, "write ZURide.REC notes.txt")])
        lines = s.text_lines()
        self.assertScreen(lines == [f"note {i}" for i in range(len(lines))] and len(lines) == 45,
                          lines[:3])
        self.assertScreen(s.message() == f"Received notes.txt, {size} bytes", s.message())
        self.assertFalse(os.path.exists(self.h.path("ZURide.REC")))

    def test_send_writes_the_text_area(self):
        self.run_guest([(1, "type hello  \\nworld\\n\\n"), (2, "write ZURide.SND out.txt")])
        with open(self.h.path("out.txt"), "rb") as f:
            self.assertEqual(f.read(), b"hello\nworld\n")
        self.assertScreen(self.h.screen.message() == "Sent 12 bytes to out.txt",
                          self.h.screen.message())
        self.assertFalse(os.path.exists(self.h.path("ZURide.SND")))

    def test_round_trip_across_block_sizes(self):
        # 254 and 255 bytes end in an empty block, the others in a short one
        for size in (0, 10, 254, 255, 256, 600):
            with self.subTest(size=size):
                self.h = Headless(self)
                text = b""
                while len(text) < size:
                    line = b"x" * min(100, size - len(text) - 1) + b"\n"
                    text += line if len(text) + len(line) <= size else b""
                    if len(text) == size - 1:
                        text = text[:-1] + b"y\n"
                with open(self.h.path("in.txt"), "wb") as f:
                    f.write(text)
                self.run_guest([(1, "write ZURide.REC in.txt"), (3, "write ZURide.SND back.txt")])
                with open(self.h.path("back.txt"), "rb") as f:
                    self.assertEqual(f.read(), text)

    def test_binary_file_keeps_the_guest_running(self):
        with open(self.h.path("blob.bin"), "wb") as f:
            f.write(bytes(random.Random(7).randrange(256) for _ in range(20000)))
        s = self.run_guest([(1, "write ZURide.REC blob.bin\\n"), (2, f"keys {CTRL_L}"),
                            (3, "type alive")])
        self.assertScreen(s.text_lines() == ["alive"], s.text_lines())

    def test_ctrl_s_says_how_to_fetch_the_text(self):
        s = self.run_guest([(1, f"keys {CTRL_S}")])
        self.assertScreen("ZURide.SND" in s.message(), s.message())


class Reset(HeadlessCase):
    def test_restarts_with_a_fresh_screen(self):
        s = self.run_guest([(1, "type before"), (2, "mouse 300 735"), (3, "reset"),
                            (6, "type after")])
        self.assertScreen("start 2" in s.row(0), s.row(0))
        self.assertScreen(s.text_lines() == ["after"], s.text_lines())
        self.assertScreen(s.status() == "x 0300  y 0735  buttons - - -", s.status())


if __name__ == "__main__":
    unittest.main()
