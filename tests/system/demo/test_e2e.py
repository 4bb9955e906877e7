"""The real emulator on the demo disk image, used as a person would: keys
and the mouse through xdotool, the clipboard through xclip, files in the
emulator's directory, and what the window shows through xwd."""

import os
import random
import time
import unittest

import screen
from harness import CLOCK, FONT, TEXT_TOP, DemoTestCase
from session import SCREEN_SIZE, Session

ARTIFACTS_PNG = os.environ.get("DEMO_SCREENSHOT")  # where Showcase leaves its picture


class E2ECase(DemoTestCase):
    window_manager = False

    def setUp(self):
        self.s = Session(self, window_manager=self.window_manager)
        # the guest has booted once its title is up; the pointer goes to the rule
        self.s.wait_screen(lambda v: "start 1" in v.row(0), "the demo's title")
        self.park()

    def park(self):
        self.s.mouse(1000, 32)

    def lines(self, expected, what):
        return self.s.wait_screen(lambda v: v.text_lines() == expected, what)


class Typing(E2ECase):
    def test_letters_capitals_digits_backspace_enter(self):
        self.s.type("Hello World 123")
        self.s.key("BackSpace", "BackSpace", "Return")
        self.s.type("Second line, (ok)?")
        self.lines(["Hello World 1", "Second line, (ok)?"], "the typed text")
        v = self.s.screen()
        self.assertEqual(v.cursor(), (18, 1))

    def test_arrows_move_the_cursor(self):
        self.s.type("abc")
        self.s.key("Left", "Left", "Down", "Up")
        self.s.type("X")
        self.lines(["aXc"], "the letter typed between a and c")


class Mouse(E2ECase):
    def test_pointer_follows_the_mouse(self):
        for x, y in [(100, 200), (700, 500), (5, 760)]:
            self.s.mouse(x, y)
            self.s.wait(lambda: screen.find_pointer(self.s.picture()) == (x, y),
                        f"the pointer at {x},{y}")
            status = self.s.screen().status()
            self.assertEqual(status, f"x {x:04d}  y {767 - y:04d}  buttons - - -")

    def test_buttons(self):
        self.s.mouse(600, 400)
        for button, shown in [(1, "L - -"), (3, "L - R"), (2, "L M R")]:
            self.s.button(button, True)
            self.s.wait_screen(lambda v: v.status().endswith(shown), f"buttons {shown}")
        for button in (1, 2, 3):
            self.s.button(button, False)
        self.s.wait_screen(lambda v: v.status().endswith("- - -"), "all buttons up")


class Clock(E2ECase):
    def test_clock_shows_local_time_and_moves(self):
        def clock(v):
            m = CLOCK.search(v.row(0)[-20:])
            return m and m.group(0)
        first = self.s.wait_screen(clock, "a clock in the title")
        now = time.time()
        near = {time.strftime("%Y-%m-%d %H:%M:%S", time.localtime(now + d)) for d in range(-3, 2)}
        self.assertIn(first, near)
        self.s.wait_screen(lambda v: clock(v) not in (None, first), "the clock to change", 5)


class Clipboard(E2ECase):
    def test_paste_from_the_host(self):
        self.s.set_clipboard(b"from the host\nsecond line")
        self.s.key("ctrl+v")
        self.lines(["from the host", "second line"], "the pasted text")
        self.s.wait_screen(lambda v: v.message() == "Pasted 25 characters", "the paste message")

    def test_copy_to_the_host(self):
        self.s.type("copy me")
        self.s.key("Return")
        self.s.type("Line 2")
        self.lines(["copy me", "Line 2"], "the typed text")
        self.s.key("ctrl+c")
        self.s.wait(lambda: self.s.clipboard() == b"copy me\nLine 2", "the host clipboard")

    def test_random_bytes_keep_the_guest_running(self):
        self.s.set_clipboard(bytes(random.Random(3).randrange(1, 256) for _ in range(2000)))
        self.s.key("ctrl+v")
        self.s.wait_screen(lambda v: v.message().startswith("Pasted"), "the paste to end")
        self.s.key("ctrl+l")
        self.s.type("alive")
        self.lines(["alive"], "typing after the paste")


class ZURide(E2ECase):
    def test_file_in_and_out(self):
        with open(self.s.path("notes.txt"), "w") as f:
            f.write("Notes from the host\n\tindented\nlast line\n")
        with open(self.s.path("ZURide.REC"), "w") as f:
            f.write("notes.txt\n")
        self.lines(["Notes from the host", "        indented", "last line"], "the received file")
        self.s.wait(lambda: not os.path.exists(self.s.path("ZURide.REC")), "the job to end")
        self.s.type("typed")
        with open(self.s.path("ZURide.SND"), "w") as f:
            f.write("out.txt\n")
        self.s.wait(lambda: not os.path.exists(self.s.path("ZURide.SND")), "the send job to end")
        sent = b"Notes from the host\n        indented\nlast line\ntyped\n"
        with open(self.s.path("out.txt"), "rb") as f:
            self.assertEqual(f.read(), sent)
        self.s.wait_screen(lambda v: v.message() == f"Sent {len(sent)} bytes to out.txt",
                           "the sent message")

    def test_binary_file_keeps_the_guest_running(self):
        with open(self.s.path("blob.bin"), "wb") as f:
            f.write(bytes(random.Random(9).randrange(256) for _ in range(5000)))
        with open(self.s.path("ZURide.REC"), "w") as f:
            f.write("blob.bin")
        self.s.wait_screen(lambda v: v.message() == "Received blob.bin, 5000 bytes",
                           "the received message")
        self.s.key("ctrl+l")
        self.s.type("alive")
        self.lines(["alive"], "typing after the file")


class Keys(E2ECase):
    def test_unknown_keys_are_ignored(self):
        # Pause twice: paused and running again
        self.s.key("F1", "F2", "F7", "Escape", "Caps_Lock", "Caps_Lock", "Pause", "Pause", "Print",
                   "Menu", "Super_L", "KP_Divide", "Insert", "Home", "End", "ctrl+q")
        self.s.type("ok")
        self.lines(["/ok"], "typing after unknown keys")

    def test_f12_and_ctrl_shift_delete_restart_the_guest(self):
        self.s.type("before")
        self.lines(["before"], "the typed text")
        for keys, start in [("F12", "start 2"), ("ctrl+shift+Delete", "start 3")]:
            self.s.key(keys)
            self.s.wait_screen(lambda v: start in v.row(0) and v.text_lines() == [],
                               f"the guest restarted as {start}")
            self.s.type("after")
            self.lines(["after"], f"typing after {keys}")
            self.s.key("ctrl+l")
        self.assertTrue(self.s.alive())

    def test_alt_f4_quits_with_exit_code_0(self):
        self.s.key("alt+F4")
        self.assertEqual(self.s.risc.wait(10), 0)


class Snapshots(E2ECase):
    def test_two_saves_make_two_slots_and_the_load_key_brings_back_the_newest(self):
        saved = {}
        for slot, text in [(1, "one"), (2, "onetwo")]:
            self.s.type(text[-3:])
            self.s.wait_screen(lambda v: v.text(0) == text, f"the text {text!r}")
            self.s.key("shift+Pause")
            path = self.s.path(f"demo.img.{slot}.state")
            self.s.wait(lambda: os.path.exists(path) and os.path.getsize(path) > 0, f"slot {slot} saved")
            time.sleep(0.2)
            with open(path, "rb") as f:
                saved[slot] = f.read()
        self.s.type("three")
        self.s.wait_screen(lambda v: v.text(0) == "onetwothree", "the guest moved on")
        self.s.key("ctrl+Pause")
        self.s.wait_screen(lambda v: v.text(0) == "onetwo", "Ctrl+Pause brings back the newest slot's screen")
        self.s.type("!")
        self.s.wait_screen(lambda v: v.text(0) == "onetwo!", "the loaded guest runs on")
        with open(self.s.path("demo.img.1.state"), "rb") as f:
            self.assertEqual(f.read(), saved[1], "the first slot is never overwritten")
        self.assertFalse(os.path.exists(self.s.path("demo.img.3.state")))


class FullScreen(E2ECase):
    window_manager = True  # which does the switching

    def test_f11_toggles_full_screen(self):
        self.s.key("F11")
        self.s.wait(lambda: self.s.geometry() == SCREEN_SIZE, "a full-screen window")

        def letterboxed(p):
            # 1024x768 scaled by 1.25 to 1280x960, centred: dark bands of 32 rows above and
            # below, and the title bar's lit background right under the top band
            return (p.width, p.height) == SCREEN_SIZE and not any(p.lit[10]) and \
                not any(p.lit[1010]) and sum(p.lit[34]) > 0.9 * p.width
        self.s.wait(lambda: letterboxed(self.s.picture()), "the scaled picture")
        self.s.key("F11")
        self.s.wait(lambda: self.s.geometry() == (1024, 768), "the window back at its size")
        self.s.type("windowed")
        self.lines(["windowed"], "typing after full screen")


class Showcase(E2ECase):
    """Makes the README's screenshot."""

    def test_screenshot(self):
        with open(self.s.path("welcome.txt"), "w") as f:
            f.write("This file came from the host through ZURide.REC.\n"
                    "Type below; Ctrl+C and Ctrl+V use the host clipboard.\n\n")
        with open(self.s.path("ZURide.REC"), "w") as f:
            f.write("welcome.txt")
        self.s.wait_screen(lambda v: v.message().startswith("Received welcome.txt"), "the file")
        self.s.type("Hello from the Varnel demo guest!")
        self.s.mouse(420, 150)
        self.s.button(1, True)
        picture = self.s.wait(
            lambda: (lambda p: screen.find_pointer(p) == (420, 150) and p)(self.s.picture()),
            "the pointer")
        self.s.button(1, False)
        text = [screen.read_text(picture, FONT, TEXT_TOP + i).rstrip()
                for i in range(4)]
        self.assertEqual(text[3], "Hello from the Varnel demo guest!")
        os.makedirs(os.path.dirname(self.shot_path()), exist_ok=True)
        picture.save_png(self.shot_path())

    def shot_path(self):
        return ARTIFACTS_PNG or os.path.join(os.environ.get("DEMO_BUILD_DIR", "."), "demo.png")


if __name__ == "__main__":
    unittest.main()
