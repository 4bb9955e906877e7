"""Recordings of the demo guest. A session of the real emulator recorded
under an X server of its own, with real key presses, mouse moves, a paste and
a ZURide job, then replayed by the headless runner on every engine: the same
last screen, the same disk. And a short recording kept beside the tests,
replayed on every engine, changed by one input event (which stops its replay
with status 5) or damaged (which the loader refuses in one line).

The kept recording starts on the demo image as the build makes it; when the
demo guest changes, RISC_RERECORD=1 makes it again from its script."""

import glob
import os
import re
import shutil
import struct
import subprocess
import tempfile
import unittest
import zlib

import screen
from harness import HEADLESS, IMAGE, DemoTestCase, Screen
from session import Session

ENGINES = ["reference", "threaded", "jit"]
DATA = os.path.join(os.path.dirname(__file__), "../../data")
KEPT = os.path.join(DATA, "demo-session.rec")
KEPT_SCRIPT = os.path.join(DATA, "demo-session.script")
KEPT_LINES = ["from a file", "Recorded", "from the clipboard"]


def said(s):
    """What risc has printed on standard output so far."""
    with open(s.path("risc.out")) as f:
        return f.read()


def headless(args, cwd, engine=None):
    env = dict(os.environ)
    if engine:
        env["RISC_ENGINE"] = engine
    return subprocess.run([HEADLESS, *args], cwd=cwd, capture_output=True, text=True, timeout=120, env=env)


# ---- the file, as its format is written down


def varint(data, pos):
    value = shift = 0
    while True:
        b = data[pos]
        pos += 1
        value |= (b & 0x7F) << shift
        shift += 7
        if b < 0x80:
            return value, pos


def sections(body):
    out, pos = {}, 0
    while pos < len(body):
        tag, length = body[pos:pos + 4].decode(), struct.unpack_from("<I", body, pos + 4)[0]
        out[tag] = body[pos + 8:pos + 8 + length]
        pos += 8 + length
    return out


def key_event_offsets(events):
    """Where the bytes of each KEYS event sit in the event stream, and their frame."""
    found, pos, frame = [], 0, 0
    while pos < len(events):
        op = events[pos]
        pos += 1
        if op in (0, 1, 2, 4, 6):  # END, TIMER, CLOCK, MOUSE, PAUSED: one number
            _, pos = varint(events, pos)
            frame += op == 0
        elif op == 3:  # KEYS
            n, pos = varint(events, pos)
            found.append((pos, frame))
            pos += n
        elif op == 5:  # CPU: PC, sixteen registers, H, flags
            for _ in range(19):
                _, pos = varint(events, pos)
        elif op in (7, 8):  # SERIAL, CLIPBOARD: runs of two numbers
            n, pos = varint(events, pos)
            for _ in range(2 * n):
                _, pos = varint(events, pos)
        elif op == 9:  # CHECK: three hashes, the RAM mask, the changed blocks
            mask = struct.unpack_from("<Q", events, pos + 12)[0]
            pos += 20 + 4 * bin(mask).count("1")
        else:
            raise ValueError(f"event {op}")
    return found


def with_first_key_changed(file):
    """The recording with the first key byte the guest gets changed, and its
    checksum made right; and the frame of that key."""
    body = sections(file[24:])
    evts = body["EVTS"]
    events = bytearray(zlib.decompress(evts[8:]))
    at, frame = key_event_offsets(events)[0]
    events[at] = 0x32 if events[at] != 0x32 else 0x21  # another letter's make code
    body["EVTS"] = evts[:8] + zlib.compress(bytes(events))
    out = b"".join(tag.encode() + struct.pack("<I", len(b)) + b for tag, b in body.items())
    return file[:12] + struct.pack("<QI", len(out), zlib.crc32(out)) + out, frame


class RecordInTheWindow(DemoTestCase):
    def test_replay_gives_the_print_screen_and_the_disk(self):
        s = Session(self, args=["--record", "session.rec"])
        shutil.copy(IMAGE, s.path("start.img"))  # the image as the recording starts on it
        s.wait_screen(lambda v: "start 1" in v.row(0), "the demo's title")
        s.mouse(1000, 32)
        s.type("Hello")
        s.key("Return")
        for x, y in [(100, 200), (700, 500), (300, 400)]:
            s.mouse(x, y)
        s.button(1, True)
        s.button(1, False)
        s.set_clipboard(b"pasted\ntext")
        s.key("ctrl+v")
        s.wait_screen(lambda v: v.message() == "Pasted 11 characters", "the paste")
        with open(s.path("notes.txt"), "w") as f:
            f.write("from a file\n")
        with open(s.path("ZURide.REC"), "w") as f:
            f.write("notes.txt\n")
        s.wait(lambda: not os.path.exists(s.path("ZURide.REC")), "the job to end")
        s.wait_screen(lambda v: "from a file" in v.text_lines(), "the received file")
        # Paused, no frame runs: the Print Screen shows the recording's last frame.
        s.key("Pause", "Print", "ctrl+Print")
        s.wait(lambda: glob.glob(s.path("risc-*.png")), "the Print Screen")
        s.wait(lambda: "Recorded" in said(s), "the recording to be written")
        s.key("alt+F4")
        self.assertEqual(s.risc.wait(20), 0)
        self.assertIn("Recorded", said(s))
        shot = glob.glob(s.path("risc-*.png"))[0]
        with open(shot, "rb") as f:
            printed = f.read()
        with open(s.path("demo.img"), "rb") as f:
            recorded_disk = f.read()

        for engine in ENGINES:
            with self.subTest(engine=engine):
                shutil.copy(s.path("start.img"), s.path("replay.img"))
                done = subprocess.run([HEADLESS, "--replay", "session.rec", "--screenshot", "replay.png",
                                       "replay.img"], cwd=s.dir, capture_output=True, text=True, timeout=120,
                                      env=dict(os.environ, RISC_ENGINE=engine))
                self.assertEqual(done.returncode, 0, done.stderr)
                self.assertIn("the recording ended", done.stderr)
                with open(s.path("replay.png"), "rb") as f:
                    self.assertEqual(f.read(), printed, "the replay's last screen")
                with open(s.path("replay.img"), "rb") as f:
                    self.assertEqual(f.read(), recorded_disk, "the replay's disk image")

    def test_a_replay_in_the_window_ignores_the_user(self):
        s = Session(self, args=["--replay", KEPT])
        s.wait(lambda: "the recording ended" in said(s), "the replay to end")
        s.wait_screen(lambda v: v.text_lines()[:3] == KEPT_LINES, "the recorded text")
        s.type("x")
        s.wait(lambda: "keys, the mouse and drops do not reach the guest" in said(s), "the line about the keys")
        self.assertEqual(s.screen().text_lines()[:3], KEPT_LINES)
        s.key("alt+F4")
        self.assertEqual(s.risc.wait(20), 0)
        out = said(s)
        self.assertEqual(out.count("do not reach the guest"), 1, out)
        self.assertIn("risc: the recording ended after 64 frames", out)


class KeptRecording(DemoTestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory(prefix="demo-record-")
        self.addCleanup(self.tmp.cleanup)
        self.dir = self.tmp.name
        shutil.copy(IMAGE, os.path.join(self.dir, "demo.img"))
        if os.environ.get("RISC_RERECORD"):
            done = headless(["--script", KEPT_SCRIPT, "--record", KEPT, "demo.img"], self.dir)
            self.assertEqual(done.returncode, 0, done.stderr)
            shutil.copy(IMAGE, os.path.join(self.dir, "demo.img"))
        with open(KEPT, "rb") as f:
            self.kept = f.read()

    def path(self, name):
        return os.path.join(self.dir, name)

    def test_every_engine_replays_it(self):
        for engine in ENGINES:
            with self.subTest(engine=engine):
                done = headless(["--replay", KEPT, "--overlay", "--screenshot", "screen.pbm", "demo.img"],
                                self.dir, engine)
                self.assertEqual(done.returncode, 0, done.stderr + "\n(if the demo image changed, "
                                 "make the recording again with RISC_RERECORD=1)")
                self.assertIn("the recording ended", done.stderr)
                s = Screen(screen.Picture.from_pbm(self.path("screen.pbm")))
                self.assertEqual(s.text_lines()[:3], KEPT_LINES)
                self.assertEqual(s.message(), "Pasted 18 characters")

    def test_a_changed_key_stops_the_replay_with_status_5(self):
        changed, key_frame = with_first_key_changed(self.kept)
        with open(self.path("changed.rec"), "wb") as f:
            f.write(changed)
        done = headless(["--replay", "changed.rec", "--overlay", "demo.img"], self.dir)
        self.assertEqual(done.returncode, 5, done.stderr)
        said = re.search(r"the replay left the recording in frame (\d+): (.+)", done.stderr)
        self.assertTrue(said, done.stderr)
        # In the key's frame or after it, by the next check of the state at the latest.
        check_every = struct.unpack_from("<I", sections(self.kept[24:])["INFO"], 8)[0]
        self.assertGreaterEqual(int(said.group(1)), key_frame)
        self.assertLess(int(said.group(1)), key_frame + check_every)
        self.assertEqual(int(re.search(r"(\d+) frames", done.stderr).group(1)), int(said.group(1)) + 1)

    def test_a_flipped_byte_is_refused_in_one_line(self):
        flipped = bytearray(self.kept)
        flipped[len(flipped) // 2] ^= 0x04
        with open(self.path("flipped.rec"), "wb") as f:
            f.write(flipped)
        done = headless(["--replay", "flipped.rec", "--overlay", "demo.img"], self.dir)
        self.assertEqual(done.returncode, 1)
        self.assertEqual(done.stderr, 'Can\'t replay "flipped.rec": its checksum is wrong (the file is damaged)\n')

    def test_another_image_is_refused(self):
        with open(self.path("demo.img"), "r+b") as f:
            f.seek(4096)
            f.write(b"changed")
        done = headless(["--replay", KEPT, "demo.img"], self.dir)
        self.assertEqual(done.returncode, 1)
        self.assertIn("the disk image has changed", done.stderr)


class WayBack(DemoTestCase):
    """The monitor's way back on the headless runner, on the demo image."""

    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory(prefix="demo-wayback-")
        self.addCleanup(self.tmp.cleanup)
        self.dir = self.tmp.name
        shutil.copy(IMAGE, os.path.join(self.dir, "demo.img"))

    def monitor(self, commands, args=(), engine=None):
        """What each command printed, in order."""
        env = dict(os.environ)
        if engine:
            env["RISC_ENGINE"] = engine
        done = subprocess.run([HEADLESS, "--monitor", "--overlay", *args, "demo.img"], cwd=self.dir,
                              input="".join(c + "\n" for c in commands) + "quit\n", capture_output=True,
                              text=True, timeout=120, env=env)
        self.assertEqual(done.returncode, 0, done.stderr)
        replies = done.stdout.split("(risc) ")
        return replies[1:len(commands) + 1]

    def test_reverse_step_shows_the_forward_run_there(self):
        cases = [
            ("in the boot ROM's first frame", "#5000", "#1000", ["reference", "threaded", "jit"]),
            ("thousands of frames on, the guest idling", "#3000000", "#200000", [None]),
        ]
        for what, forward, back, engines in cases:
            for engine in engines:
                with self.subTest(what, engine=engine):
                    went = self.monitor([f"step {forward}", f"reverse-step {back}", "regs", "x 0x20000 8"],
                                        engine=engine)
                    fresh = self.monitor([f"step {int(forward[1:]) - int(back[1:])}".replace("step ", "step #"),
                                          "regs", "x 0x20000 8"], engine=engine)
                    self.assertIn("back: instruction", went[1])
                    self.assertEqual(went[2:], fresh[1:])

    def test_going_on_after_the_way_back_is_the_run_that_never_went_back(self):
        went = self.monitor(["step #2900000", "reverse-step #100000", "step #300000", "regs", "x 0x20000 8"])
        straight = self.monitor(["step #3100000", "regs", "x 0x20000 8"])
        self.assertEqual(went[3:], straight[1:])

    def test_reverse_continue_goes_back_to_each_hit_in_turn(self):
        out = self.monitor(["break 0xFFFFF920", "cont", "cont", "cont", "reverse-continue", "reverse-continue",
                            "reverse-next", "reverse-continue"])
        self.assertTrue(out[4].startswith("back at breakpoint 1: instruction 36, frame 0"), out[4])
        self.assertTrue(out[5].startswith("back at breakpoint 1: instruction 22, frame 0"), out[5])
        self.assertTrue(out[6].startswith("back: instruction 21, frame 0"), out[6])
        self.assertTrue(out[7].startswith("no breakpoint or watchpoint was hit since the oldest instruction "
                                          "kept: instruction 0"), out[7])

    def test_a_loaded_snapshot_starts_the_way_back_again(self):
        went = self.monitor(["step #300000", "save s1.state", "step #300000", "load s1.state", "reverse-step",
                             "step #2000", "reverse-step #1000", "regs"])
        fresh = self.monitor(["load s1.state", "step #1000", "regs"])
        self.assertTrue(went[4].startswith("only 0 instructions back are kept"), went[4])
        self.assertEqual(went[7], fresh[2])

    def test_goto_frame_on_a_replay_from_either_side(self):
        replay = ["--replay", KEPT]
        ahead = self.monitor(["goto-frame #61", "regs", "x 0x20000 8"], args=replay)
        back = self.monitor(["step #500000", "goto-frame #61", "regs", "x 0x20000 8"], args=replay)
        self.assertTrue(ahead[0].startswith("at frame 61: instruction"), ahead[0])
        self.assertEqual(ahead[0], back[1])
        self.assertEqual(ahead[1:], back[2:])

    def test_what_is_not_kept_is_said(self):
        cases = [
            (["--history", "0"], ["step", "reverse-step"], "this run keeps no way back\n"),
            (["--history", "2,1"], ["step #3000000", "reverse-step #2000000"], "only "),
            ([], ["reverse-step"], "only 0 instructions back are kept (from instruction 0)\n"),
            ([], ["goto-frame #5"], "frame 5 has not run yet\n"),
            (["--history", "2,1"], ["step #3000000", "goto-frame #0"], "frame 0 is before the oldest frame kept, frame "),
        ]
        for args, commands, said in cases:
            with self.subTest(args=args, commands=commands):
                out = self.monitor(commands, args=args)
                self.assertTrue(out[-1].startswith(said), out[-1])


if __name__ == "__main__":
    unittest.main()
