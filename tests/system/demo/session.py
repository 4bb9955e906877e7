"""The real emulator on the demo image, under an X server of its own, driven
from outside with xdotool and xclip and watched through xwd screenshots."""

import os
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "support"))
import risctest  # noqa: E402
import screen  # noqa: E402
from harness import IMAGE, RISC, Screen  # noqa: E402

SCREEN_SIZE = (1280, 1024)  # less than twice the framebuffer, so the window opens at zoom 1


class Session:
    def __init__(self, test, args=(), window_manager=False):
        self.test = test
        self.tmp = tempfile.TemporaryDirectory(prefix="demo-e2e-")
        self.dir = self.tmp.name
        self.children = []
        self.logs = []
        test.addCleanup(self.close)
        shutil.copy(IMAGE, self.path("demo.img"))

        self.xvfb = risctest.Xvfb(f"{SCREEN_SIZE[0]}x{SCREEN_SIZE[1]}x24", cwd=self.dir)
        self.env = dict(os.environ, DISPLAY=self.xvfb.display)
        self.env.pop("SDL_VIDEODRIVER", None)
        if window_manager:
            # full-screen switching is done by the window manager
            wm = self.spawn(["jwm"], stdout=subprocess.DEVNULL, stderr=self.log("jwm.err"))
            self.wait_for_window_manager(wm)

        self.stdout = self.log("risc.out")
        self.stderr = self.log("risc.err")
        self.risc = self.spawn([RISC, *args, "demo.img"], stdout=self.stdout, stderr=self.stderr)
        self.window = self.run(["xdotool", "search", "--sync", "--onlyvisible", "--name",
                                "^Varnel - demo\\.img$"], timeout=20).split()[0]
        self.run(["xdotool", "windowfocus", "--sync", self.window])
        self.last = None

    def log(self, name):
        f = open(self.path(name), "w")
        self.logs.append(f)
        return f

    def wait_for_window_manager(self, wm):
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            done = subprocess.run(["xprop", "-root", "_NET_SUPPORTING_WM_CHECK"], env=self.env,
                                  capture_output=True, text=True)
            if "window id" in done.stdout:
                return
            if wm.poll() is not None:
                break
            time.sleep(0.1)
        with open(self.path("jwm.err")) as f:
            said = f.read().strip()
        self.test.fail(f"the window manager did not start (exit code {wm.poll()}): {said}")

    def path(self, name):
        return os.path.join(self.dir, name)

    def spawn(self, cmd, **kwargs):
        p = subprocess.Popen(cmd, cwd=self.dir, env=getattr(self, "env", None),
                             stdin=subprocess.DEVNULL, **kwargs)
        self.children.append(p)
        return p

    def run(self, cmd, timeout=10, data=None):
        done = subprocess.run(cmd, cwd=self.dir, env=self.env, input=data, capture_output=True,
                              timeout=timeout)
        self.test.assertEqual(done.returncode, 0, f"{cmd}: {done.stderr.decode(errors='replace')}")
        return done.stdout.decode(errors="replace")

    def close(self):
        for p in reversed(self.children):
            risctest.stop(p, timeout=5)
        self.xvfb.close()
        for f in self.logs:
            f.close()
        self.tmp.cleanup()

    # ---- input

    def key(self, *names):
        self.run(["xdotool", "key", "--delay", "60", *names])

    def type(self, text):
        # slow enough that a frame's keys fit the guest's 16-byte keyboard queue
        self.run(["xdotool", "type", "--delay", "40", text], timeout=60)

    def mouse(self, x, y):
        self.run(["xdotool", "mousemove", "--window", self.window, str(x), str(y)])

    def button(self, button, down):
        self.run(["xdotool", "mousedown" if down else "mouseup", str(button)])

    def set_clipboard(self, data):
        # xclip keeps serving the selection until someone else takes it
        p = subprocess.Popen(["xclip", "-quiet", "-selection", "clipboard", "-i"], cwd=self.dir,
                             env=self.env, stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                             stderr=subprocess.DEVNULL)
        self.children.append(p)
        p.stdin.write(data)
        p.stdin.close()
        self.wait(lambda: self.clipboard() == data, "the host clipboard to be set", quiet=True)

    def clipboard(self):
        done = subprocess.run(["xclip", "-selection", "clipboard", "-o"], cwd=self.dir,
                              env=self.env, capture_output=True, timeout=10)
        return done.stdout if done.returncode == 0 else None

    # ---- what is seen

    def picture(self):
        data = subprocess.run(["xwd", "-silent", "-id", self.window], env=self.env,
                              capture_output=True, timeout=20, check=True).stdout
        self.last = screen.Picture.from_xwd(data)
        return self.last

    def screen(self):
        return Screen(self.picture())

    def geometry(self):
        out = self.run(["xdotool", "getwindowgeometry", "--shell", self.window])
        values = dict(line.split("=", 1) for line in out.split())
        return int(values["WIDTH"]), int(values["HEIGHT"])

    def wait(self, condition, what, timeout=15, quiet=False):
        """Polls condition() until it is true; on time-out fails with the
        last screenshot left in the build tree."""
        deadline = time.monotonic() + timeout
        while True:
            try:
                result = condition()
            except AssertionError:
                result = False
            if result:
                return result
            if time.monotonic() > deadline:
                break
            time.sleep(0.1)
        note = ""
        if not quiet or self.last is not None:
            picture = self.last or self.picture()
            note = f" (screen in {self.test.save_failure(picture)})"
        self.test.fail(f"timed out waiting for {what}{note}")

    def wait_screen(self, condition, what, timeout=15):
        """Waits until condition(screen) holds for a fresh screenshot."""
        return self.wait(lambda: condition(self.screen()), what, timeout)

    def alive(self):
        return self.risc.poll() is None
