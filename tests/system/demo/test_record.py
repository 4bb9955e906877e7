"""A session of the real emulator recorded under an X server of its own, with
real key presses, mouse moves, a paste and a ZURide job, then replayed by the
headless runner on every engine: the same last screen, the same disk."""

import glob
import os
import shutil
import subprocess
import unittest

from harness import HEADLESS, IMAGE, DemoTestCase
from session import Session

ENGINES = ["reference", "threaded", "jit"]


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
        s.wait(lambda: glob.glob(s.path("demo.img-*.rec")) or "Recorded" in open(s.path("risc.out")).read(),
               "the recording to be written")
        s.key("alt+F4")
        self.assertEqual(s.risc.wait(20), 0)
        with open(s.path("risc.out")) as f:
            said = f.read()
        self.assertIn("Recorded", said)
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


if __name__ == "__main__":
    unittest.main()
