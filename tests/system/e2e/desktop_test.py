#!/usr/bin/env python3
"""risc as a desktop program, under Xvfb: --help and --version of every
program, the refusal without a display, Print Screen against the headless
runner's picture, Pause and the guest's timer, resizing and full screen
without a window manager, the scaling filters and integer scaling in xwd
captures, and files dropped on the window through a real XDND exchange.

The test guest (desk.s) fills the framebuffer with a fixed pattern and
reports its timer and mouse register on the serial line as 5-byte records."""

import os
import re
import select
import signal
import struct
import subprocess
import time
import urllib.parse

from common import Failures, Workdir, Xvfb, file_bytes, parse_args, read_line, read_pbm, read_png, start_risc, \
    stop, wait_for, wait_for_bytes, xwd_rows

FG, BG = 0xFFFF00, 0x000080  # --colors for every window run
COLORS = ["--colors", f"{FG:06X},{BG:06X}"]
NO_DISPLAY = "risc: no display to show the window on: set DISPLAY, or SDL_VIDEODRIVER (dummy runs without a window)\n"


def records(data):
    """The guest's (tag, word) records: "T" the timer, "M" the mouse register."""
    return [(chr(data[i]), struct.unpack_from("<I", data, i + 1)[0]) for i in range(0, len(data) - 4, 5)]


def mouse_word(x, y):
    return x | y << 12


class Run:
    """risc on a copy of the test guest under an X server, and its window."""

    def __init__(self, args, work, x, name, extra, serial=True, cwd=None):
        self.x = x
        self.title = f"Varnel - {name}.img"
        image = work.copy_image(name + ".img")
        self.serial = work.empty_file(name + ".serial") if serial else None
        serial_args = []
        if serial:
            # Input from a FIFO no one writes: nothing to read, so the guest reports (/dev/null always reads).
            fifo = os.path.join(work.path, name + ".fifo")
            os.mkfifo(fifo)
            serial_args = ["--serial-in", fifo, "--serial-out", self.serial]
        argv = [*extra, *serial_args, image]
        self.proc = start_risc(args.risc, argv, x.env(), cwd=cwd or work.path)
        self.window = x.find_window(self.title.replace(".", "\\."), timeout=30)

    def records(self):
        return records(file_bytes(self.serial))

    def wait_records(self, predicate, timeout=30):
        return wait_for(lambda: (lambda r: predicate(r) and r)(self.records()), timeout, interval=0.05)

    def key(self, name):
        self.x.run("xdotool", "key", "--window", self.window, name)

    def name(self):
        return self.x.run("xdotool", "getwindowname", self.window).stdout.strip()

    def capture(self):
        r = subprocess.run(["xwd", "-id", self.window, "-silent"], env=self.x.env(), capture_output=True,
                           timeout=30)
        if r.returncode:
            raise RuntimeError(f"xwd of window {self.window} ended with {r.returncode}: {r.stderr.decode().strip()}")
        return xwd_rows(r.stdout)

    def wait_capture(self, predicate, timeout=20):
        # A window caught in the middle of a change of size or full screen may give a capture in some
        # other pixel format for a moment, or none; that is no picture yet, so the wait goes on.
        def settled():
            try:
                c = self.capture()
            except RuntimeError:
                return None
            return predicate(c) and c
        return wait_for(settled, timeout, interval=0.1)

    def line(self, timeout=30):
        return read_line(self.proc.stdout, timeout)

    def stop(self):
        return stop(self.proc)


def start_running(args, work, name, argv, env):
    """risc once its guest runs, as the guest's first report on the serial line shows: a SIGTERM sent before
    risc has set up its handler would end it as the signal's default does."""
    serial = work.empty_file(name + ".serial")
    fifo = os.path.join(work.path, name + ".fifo")  # nothing to read, so the guest reports, as in Run
    os.mkfifo(fifo)
    proc = start_risc(args.risc, ["--serial-in", fifo, "--serial-out", serial, *argv], env)
    wait_for_bytes(serial, 1, proc)
    return proc


def reference(args, work):
    """The guest's picture as the headless runner writes it: rows of 1 (lit) and 0."""
    image = work.copy_image("reference.img")
    out = os.path.join(work.path, "reference.pbm")
    subprocess.run([args.headless, "--frames", "5", "--out", out, image], check=True, capture_output=True,
                   timeout=60)
    return read_pbm(out)[2]


def differences(rows, ref, x0=0, y0=0, scale=1, fg=FG, bg=BG):
    """How many pixels of the reference picture, drawn at (x0, y0) scaled by a whole number, differ in rows."""
    bad = 0
    for y, line in enumerate(rows[y0:y0 + len(ref) * scale]):
        want_line = ref[y // scale]
        for x, got in enumerate(line[x0:x0 + len(want_line) * scale]):
            if got != (fg if want_line[x // scale] else bg):
                bad += 1
    return bad


def colours(rows, x0=0, y0=0, w=None, h=None):
    w = w if w is not None else len(rows[0]) - x0
    h = h if h is not None else len(rows) - y0
    seen = set()
    for line in rows[y0:y0 + h]:
        seen.update(line[x0:x0 + w])
    return seen


def check_help(args, t):
    programs = [("risc", args.risc), ("risc-headless", args.headless), ("risc-asm", args.asm),
                ("risc-mkimage", args.mkimage)]
    for name, path in programs:
        for flag in ("--help", "-h"):
            r = subprocess.run([path, flag], capture_output=True, text=True, timeout=10)
            t.equal((r.returncode, r.stderr), (0, ""), f"{name} {flag}: exit code and standard error")
            t.check(r.stdout.startswith(f"Usage: {name} "), f"{name} {flag}: usage first: {r.stdout[:40]!r}")
            t.check("\nOptions:\n" in r.stdout and "  --help, -h " in r.stdout and "  --version " in r.stdout,
                    f"{name} {flag}: lists its options")
        r = subprocess.run([path, "--version"], capture_output=True, text=True, timeout=10)
        t.check(r.returncode == 0 and re.fullmatch(rf"{name} \d+\.\d+\.\d+\n", r.stdout) and r.stderr == "",
                f"{name} --version: {r.returncode} {r.stdout!r} {r.stderr!r}")
    r = subprocess.run([args.risc, "--help"], capture_output=True, text=True, timeout=10)
    for line in ["  --filter nearest|linear", "  --integer-scale ", "  --colors FG,BG ", "\nKeys:\n",
                 "  Pause ", "  Print Screen ", "  Alt+F4 "]:
        t.check(line in r.stdout, f"risc --help names {line.strip()!r}")


def check_no_display(args, work, t):
    env = {k: v for k, v in os.environ.items()
           if k not in ("DISPLAY", "WAYLAND_DISPLAY", "SDL_VIDEODRIVER", "XDG_RUNTIME_DIR")}
    image = work.copy_image("nodisplay.img")
    r = subprocess.run([args.risc, image], env=env, capture_output=True, text=True, timeout=30)
    t.equal((r.returncode, r.stdout, r.stderr), (1, "", NO_DISPLAY), "no DISPLAY, no Wayland socket")
    # A display that isn't there: SDL would fall back to a driver that shows nothing.
    r = subprocess.run([args.risc, image], env=dict(env, DISPLAY=":54321"), capture_output=True, text=True,
                       timeout=30)
    t.check(r.returncode == 1 and r.stdout == "" and r.stderr.endswith(NO_DISPLAY),
            f"a DISPLAY that can't be opened: {r.returncode} {r.stderr!r}")
    # Chosen by the user: the dummy driver runs without a window.
    proc = start_running(args, work, "dummy", [image], dict(env, SDL_VIDEODRIVER="dummy"))
    t.equal(stop(proc), 0, "SDL_VIDEODRIVER=dummy runs and quits on SIGTERM")


def check_window(args, work, t):
    """Print Screen, Pause and the timer, resizing and the mouse, full screen without a window manager."""
    ref = reference(args, work)
    x = Xvfb("1280x1024x24")  # holds the framebuffer once: zoom 1
    try:
        run = Run(args, work, x, "window", COLORS)
        if not t.check(run.window is not None, "the window appears with the image's name in its title"):
            return
        icon = x.run("xprop", "-id", run.window, "_NET_WM_ICON").stdout
        t.check("Icon (64 x 64)" in icon, f"the window has the 64 x 64 icon: {icon[:60]!r}")
        t.check(run.wait_records(lambda r: any(tag == "T" for tag, _ in r)), "the guest runs and reports its timer")
        shot = run.wait_capture(lambda c: differences(c[2], ref) == 0)
        t.check(shot, "the window shows the guest's picture in the --colors pair")

        # Print Screen: a PNG of the framebuffer in the window's colours, its name on standard output.
        run.key("Print")
        line = run.line()
        m = re.fullmatch(r"Screenshot: (risc-\d{4}-\d\d-\d\d-\d{6}\.png)\n", line or "")
        if t.check(m, f"Print Screen names its file: {line!r}"):
            width, height, rows = read_png(os.path.join(work.path, m.group(1)))
            t.equal((width, height), (1024, 768), "the screenshot's size")
            t.equal(differences(rows, ref), 0, "screenshot pixels that differ from the headless runner's picture")

        # Pause: no frames, so no timer records; the title says so; the mouse waits too.
        before = run.records()
        run.key("Pause")
        t.check(wait_for(lambda: run.name() == run.title + " (paused)", 10), f"the title while paused: {run.name()!r}")
        time.sleep(0.3)  # a frame under way when the key came may still report
        paused = file_bytes(run.serial)
        x.run("xdotool", "mousemove", "--window", run.window, "100", "100")
        start = time.monotonic()
        time.sleep(2)
        t.equal(len(file_bytes(run.serial)), len(paused), "bytes the guest sent in 2 s of pause")
        last = [v for tag, v in records(paused) if tag == "T"][-1]
        run.key("Pause")
        t.check(wait_for(lambda: run.name() == run.title, 10), f"the title after resuming: {run.name()!r}")
        after = run.wait_records(lambda r: len(r) > len(records(paused)) and
                                 any(tag == "T" for tag, _ in r[len(records(paused)):]))
        paused_for = time.monotonic() - start
        if t.check(after, "the guest's timer goes on after the pause"):
            new = [v for tag, v in after[len(records(paused)):] if tag == "T"]
            t.check(0 < new[0] - last < 500 and paused_for > 2,
                    f"the timer continues from where it stood: {last} then {new[0]}, after {paused_for:.1f} s")
            times = [v for tag, v in after if tag == "T"]
            t.check(len(before) > 0 and all(b >= a for a, b in zip(times, times[1:])), "the timer never goes back")
        t.check(run.wait_records(lambda r: ("M", mouse_word(100, 667)) in r[len(records(paused)):]),
                "on resume the guest gets the mouse where it was moved during the pause")

        # Resized: the picture refits with its aspect, centred, and the mouse follows.
        x.run("xdotool", "windowsize", run.window, "512", "768")

        def refitted(c):
            width, height, rows = c
            return (width, height) == (512, 768) and \
                all(not any(rows[y]) for y in (0, 191, 576, 767)) and all(all(rows[y]) for y in (192, 383, 575))
        t.check(run.wait_capture(refitted), "a 512 x 768 window shows the picture at 512 x 384 from row 192")
        x.run("xdotool", "mousemove", "--window", run.window, "256", "384")
        t.check(run.wait_records(lambda r: ("M", mouse_word(512, 383)) in r),
                "the mouse at the resized picture's middle is the guest's (512, 383)")

        # Full screen without a window manager: refitted to the screen, and back.
        x.run("xdotool", "windowsize", run.window, "1024", "768")
        run.wait_capture(lambda c: (c[0], c[1]) == (1024, 768))
        run.key("F11")

        def letterboxed(c):
            width, height, rows = c
            return (width, height) == (1280, 1024) and \
                all(not any(rows[y]) for y in (0, 31, 992, 1023)) and all(all(rows[y]) for y in (32, 512, 991))
        t.check(run.wait_capture(letterboxed), "full screen shows the picture at 1280 x 960 from row 32")
        run.key("F11")
        t.check(run.wait_capture(lambda c: (c[0], c[1]) == (1024, 768) and differences(c[2], ref) == 0),
                "back in the window the picture fills it again, pixel for pixel")
        t.equal(run.stop(), 0, "exit code after SIGTERM")
        t.equal(run.proc.stderr.read(), b"", "nothing on standard error")

        # Started in full screen without a window manager, and back to the window's size.
        run = Run(args, work, x, "fullscreen", ["--fullscreen", "--zoom", "1", *COLORS])
        if t.check(run.window is not None, "--fullscreen: the window appears"):
            t.check(run.wait_capture(letterboxed), "--fullscreen: the picture at 1280 x 960 from row 32")
            run.key("F11")
            t.check(run.wait_capture(lambda c: (c[0], c[1]) == (1024, 768) and differences(c[2], ref) == 0),
                    "--fullscreen, then F11: a window of the framebuffer's size showing it pixel for pixel")
            t.equal(run.stop(), 0, "--fullscreen: exit code after SIGTERM")
    finally:
        x.close()


def check_scaling(args, work, t):
    """At zoom 1.5 nearest filtering and integer scaling leave only the two colours; linear blends them."""
    ref = reference(args, work)
    x = Xvfb("1600x1200x24")
    try:
        for name, extra, expect in [
            ("nearest", ["--filter", "nearest"], "two"),
            ("linear", ["--filter", "linear"], "blended"),
            ("integer", ["--integer-scale"], "exact"),
        ]:
            run = Run(args, work, x, name, ["--zoom", "1.5", *extra, *COLORS])
            if not t.check(run.window is not None, f"{name}: the window appears"):
                continue
            run.wait_records(lambda r: len(r) > 0)
            # Drawn once the background has company.
            c = run.wait_capture(lambda c: (c[0], c[1]) == (1536, 1152) and len(colours(c[2], 256, 192, 1024, 768)) > 1
                                 and (expect != "exact" or differences(c[2], ref, 256, 192) == 0))
            if not t.check(c, f"{name}: a 1536 x 1152 window showing the picture"):
                c = run.capture()
            _, _, rows = c
            seen = colours(rows)
            if expect == "two":
                t.equal(seen, {FG, BG}, f"{name}: the colours of the whole window")
            elif expect == "blended":
                t.check(len(seen) > 2, f"{name}: blends the two colours ({len(seen)} colours)")
            else:
                t.equal(differences(rows, ref, 256, 192), 0, f"{name}: pixels of the 1:1 picture that differ")
                t.equal(colours(rows, 256, 192, 1024, 768), {FG, BG}, f"{name}: the colours of the picture")
                t.equal(colours(rows, 0, 0, 1536, 192) | colours(rows, 0, 960, 1536, 192), {0},
                        f"{name}: the bands above and below")
            t.equal(run.stop(), 0, f"{name}: exit code after SIGTERM")
    finally:
        x.close()
    # 2.5 in whole multiples is 2: every guest pixel a 2 x 2 square, every line as wide as any other.
    x = Xvfb("2600x2000x24")
    try:
        run = Run(args, work, x, "integer2", ["--zoom", "2.5", "--integer-scale", *COLORS])
        if t.check(run.window is not None, "integer at 2.5: the window appears"):
            c = run.wait_capture(lambda c: (c[0], c[1]) == (2560, 1920) and
                                 differences(c[2], ref, 256, 192, 2) == 0, timeout=40)
            t.check(c, "integer at 2.5: the picture at twice its size, centred, pixel for pixel")
            t.equal(run.stop(), 0, "integer at 2.5: exit code after SIGTERM")
    finally:
        x.close()


def soft_pixels(rows, ref, scale):
    """Host pixels of a picture scaled by scale that are soft away from any edge: pixels whose guest
    pixels one host pixel around are all of one colour, but which are not exactly that colour; and how
    many pixels are neither colour at all."""
    def around(h, n):
        return sorted({min(n - 1, max(0, int((h + d + 0.5) / scale))) for d in (-1, 0, 1)})
    far, blended = 0, 0
    cols = [around(x, len(ref[0])) for x in range(len(rows[0]))]
    for y in range(0, len(rows), 3):
        grows = [ref[gy] for gy in around(y, len(ref))]
        for x, got in enumerate(rows[y]):
            if got not in (FG, BG):
                blended += 1
            seen = {g[gx] for g in grows for gx in cols[x]}
            if len(seen) == 1 and got != (FG if seen.pop() else BG):
                far += 1
    return far, blended


def check_sharp(args, work, t):
    """The default filter at zoom 1.5: every guest pixel edge at most one host pixel soft, the two colours
    pure elsewhere, and far fewer blended pixels than the linear filter gives."""
    ref = reference(args, work)
    x = Xvfb("1600x1200x24")
    found = {}
    try:
        for name, extra in [("sharp", []), ("linear", ["--filter", "linear"])]:
            run = Run(args, work, x, name, ["--zoom", "1.5", *extra, *COLORS])
            if not t.check(run.window is not None, f"{name}: the window appears"):
                continue
            run.wait_records(lambda r: len(r) > 0)
            c = run.wait_capture(lambda c: (c[0], c[1]) == (1536, 1152) and len(colours(c[2], 0, 0, 64, 64)) > 1)
            if t.check(c, f"{name}: a 1536 x 1152 window showing the picture"):
                found[name] = soft_pixels(c[2], ref, 1.5)
            t.equal(run.stop(), 0, f"{name}: exit code after SIGTERM")
    finally:
        x.close()
    if "sharp" in found and "linear" in found:
        t.equal(found["sharp"][0], 0, "sharp: pixels soft more than one pixel from an edge")
        t.check(0 < found["sharp"][1] < found["linear"][1] / 3,
                f"sharp blends at the edges, less than linear: {found['sharp'][1]} against {found['linear'][1]}")


def check_drop(args, work, t):
    """Files dropped through XDND become ZURide receiving jobs, one after the other."""
    here = os.path.join(work.path, "here")
    outside = os.path.join(work.path, "outside")
    os.mkdir(here)
    os.mkdir(outside)
    files = {os.path.join(outside, "a.txt"): b"first file\n" * 40,
             os.path.join(outside, "my notes.txt"): b"second\n",
             os.path.join(here, "b.txt"): b"third, already here\n"}
    for path, data in files.items():
        with open(path, "wb") as f:
            f.write(data)
    x = Xvfb("1280x1024x24")
    try:
        run = Run(args, work, x, "drop", [], serial=False, cwd=here)
        if not t.check(run.window is not None, "the window appears"):
            return

        def drop(kind, data):
            return x.run(args.xdnd_drop, run.title, kind, data)

        uris = "".join("file://" + urllib.parse.quote(p) + "\r\n" for p in files)
        r = drop("text/uri-list", uris)
        t.equal((r.returncode, r.stderr), (0, ""), "the window takes the drop of three files")
        want = {
            f"risc: {outside}/a.txt copied to a.txt, queued for the guest",
            f"risc: {outside}/my notes.txt copied to my_notes.txt, queued for the guest",
            "risc: b.txt queued for the guest",
        }
        jobs = [f"ZURide REC Filename: {name} size {len(data)}" for name, data in
                [("a.txt", files[os.path.join(outside, "a.txt")]),
                 ("my_notes.txt", files[os.path.join(outside, "my notes.txt")]),
                 ("b.txt", files[os.path.join(here, "b.txt")])]]
        lines = []
        while (line := run.line()) is not None:
            lines.append(line.rstrip("\n"))
            if line.startswith("ZURide REC done: b.txt"):
                break
        t.equal({l for l in lines if l.startswith("risc: ")}, want, "a line for each dropped file")
        t.equal([l for l in lines if l.startswith("ZURide REC Filename")], jobs,
                "a receiving job for each, one after the other, in the order dropped")
        t.equal(len([l for l in lines if l.startswith("ZURide REC done")]), 3, "each job ended")
        for name, data in [("a.txt", files[os.path.join(outside, "a.txt")]),
                           ("my_notes.txt", files[os.path.join(outside, "my notes.txt")])]:
            t.equal(file_bytes(os.path.join(here, name)), data, f"the copy {name}")
        # The job file goes right after the last line of its job is printed.
        t.check(wait_for(lambda: not os.path.exists(os.path.join(here, "ZURide.REC")), 5), "no job file is left")

        r = drop("text/uri-list", "file://" + urllib.parse.quote(outside) + "\r\n")
        t.equal(r.returncode, 0, "a directory can be dropped")
        t.equal(run.line(), f"risc: not a regular file, not sent to the guest: {outside}\n", "and is refused")
        r = drop("text/plain", "some words")
        t.equal(r.returncode, 0, "text can be dropped")
        t.equal(run.line(), "risc: dropped text is not a file, not sent to the guest\n", "and is refused")
        t.equal(run.stop(), 0, "exit code after SIGTERM")
    finally:
        x.close()


def check_messages(args, work, t):
    """Messages over the picture: Paused while paused, Screenshot saved for about two seconds, drawn in the
    window only (never in the screenshot), and none with --no-messages."""
    ref = reference(args, work)
    x = Xvfb("1280x1024x24")
    try:
        run = Run(args, work, x, "messages", COLORS)
        if not t.check(run.window is not None, "the window appears"):
            return
        t.check(run.wait_capture(lambda c: differences(c[2], ref) == 0), "the guest's picture, no message")

        def message_shown(c):
            # The messages' white text on its dark box, at the picture's bottom left.
            return differences(c[2], ref) > 0 and 0xFFFFFF in colours(c[2], 0, 668, 300, 100)
        run.key("Pause")
        t.check(run.wait_capture(message_shown, timeout=5), "Pause shows a message over the picture")
        time.sleep(2.5)
        t.check(message_shown(run.capture()), "Paused stays while the guest is paused")
        run.key("Pause")
        t.check(run.wait_capture(lambda c: differences(c[2], ref) == 0, timeout=5), "resuming takes it away")

        run.key("Scroll_Lock")
        t.check(run.wait_capture(message_shown, timeout=5), "turbo shows its message")
        run.key("Scroll_Lock")
        t.check(run.wait_capture(lambda c: differences(c[2], ref) == 0, timeout=5), "and takes it away when off")

        run.key("Print")
        said = time.monotonic()
        line = run.line()
        t.check(run.wait_capture(message_shown, timeout=5), "Print Screen's message appears")
        gone = run.wait_capture(lambda c: differences(c[2], ref) == 0, timeout=10)
        took = time.monotonic() - said
        t.check(gone and 1.5 < took < 6, f"and goes after about two seconds: {took:.1f} s")
        m = re.fullmatch(r"Screenshot: (risc-\d{4}-\d\d-\d\d-\d{6}\.png)\n", line or "")
        if t.check(m, f"Print Screen names its file: {line!r}"):
            t.equal(differences(read_png(os.path.join(work.path, m.group(1)))[2], ref), 0,
                    "the screenshot holds the guest's picture and no message")
        t.equal(run.stop(), 0, "exit code after SIGTERM")

        # An image the boot ROM finds no system on: the window says so, for as long as it runs.
        blank = os.path.join(work.path, "blank.img")
        with open(blank, "wb") as f:
            f.truncate(1 << 20)
        proc = start_risc(args.risc, [*COLORS, blank], x.env(), cwd=work.path)
        window = x.find_window("Varnel - blank\\.img")
        if t.check(window, "a blank image: the window appears"):
            def said_no_system():
                c = subprocess.run(["xwd", "-id", window, "-silent"], env=x.env(), capture_output=True).stdout
                try:
                    return 0xFFFFFF in colours(xwd_rows(c)[2], 0, 668, 300, 100)
                except (RuntimeError, IndexError, ValueError):
                    return False
            t.check(wait_for(said_no_system, 10, 0.1), "a blank image: the window says no system was found")
            time.sleep(2.5)
            t.check(said_no_system(), "a blank image: and goes on saying it")
        t.equal(stop(proc), 0, "a blank image: exit code after SIGTERM")
        t.check(b"will find no system" in proc.stderr.read(), "a blank image: the warning on standard error too")

        run = Run(args, work, x, "quiet", ["--no-messages", *COLORS])
        if t.check(run.window is not None, "--no-messages: the window appears"):
            t.check(run.wait_capture(lambda c: differences(c[2], ref) == 0), "--no-messages: the picture")
            run.key("Pause")
            t.check(wait_for(lambda: run.name().endswith("(paused)"), 10), "--no-messages: paused")
            time.sleep(0.5)
            t.equal(differences(run.capture()[2], ref), 0, "--no-messages: nothing drawn over the picture")
            t.equal(run.stop(), 0, "--no-messages: exit code after SIGTERM")
    finally:
        x.close()


def check_settings(args, work, t):
    """A settings file's zoom, colours and a rebound screenshot key take effect; a bad line is one error."""
    conf = os.path.join(work.path, "risc.conf")
    with open(conf, "w") as f:
        f.write("# a user's settings\nzoom = 0.5\ncolors = FF0000,00FF00\nfilter = nearest\n"
                "\n[keys]\nscreenshot = Ctrl+F9\n")
    x = Xvfb("1280x1024x24")
    try:
        run = Run(args, work, x, "settings", ["--config", conf])
        if not t.check(run.window is not None, "the window appears"):
            return
        shot = run.wait_capture(lambda c: (c[0], c[1]) == (512, 384) and colours(c[2]) == {0xFF0000, 0x00FF00})
        t.check(shot, "zoom 0.5, the colours and the filter from the settings file")
        run.key("Print")
        time.sleep(0.5)
        run.key("ctrl+F9")
        line = run.line()
        t.check(re.fullmatch(r"Screenshot: risc-\d{4}-\d\d-\d\d-\d{6}\.png\n", line or ""),
                f"Ctrl+F9 takes the screenshot: {line!r}")
        shots = [n for n in os.listdir(work.path) if n.startswith("risc-") and n.endswith(".png")]
        t.equal(len(shots), 1, "Print Screen, bound to nothing now, took none")
        t.equal(run.stop(), 0, "exit code after SIGTERM")

        # The command line wins over the file.
        run = Run(args, work, x, "winning", ["--config", conf, "--zoom", "1", "--colors", "FFFFFF,000000"])
        if t.check(run.window is not None, "the second window appears"):
            t.check(run.wait_capture(lambda c: (c[0], c[1]) == (1024, 768) and
                                     colours(c[2]) <= {0xFFFFFF, 0x000000}),
                    "--zoom and --colors on the command line win over the file's")
            t.equal(run.stop(), 0, "exit code after SIGTERM")
    finally:
        x.close()

    with open(conf, "w") as f:
        f.write("zoom = 2\n[keys]\nscreenshot = Ctrl+F99\n")
    r = subprocess.run([args.risc, "--config", conf, work.image], capture_output=True, text=True, timeout=10,
                       env={**os.environ, "SDL_VIDEODRIVER": "dummy"})
    t.equal((r.returncode, r.stderr), (1, f"risc: {conf}:3: unknown key \"Ctrl+F99\"\n"),
            "a bad line is one error naming the file and the line")
    # The file in its default place, and --no-config.
    home = os.path.join(work.path, "config")
    os.makedirs(os.path.join(home, "risc"))
    os.rename(conf, os.path.join(home, "risc", "risc.conf"))
    env = {**os.environ, "SDL_VIDEODRIVER": "dummy", "XDG_CONFIG_HOME": home}
    r = subprocess.run([args.risc, work.image], capture_output=True, text=True, timeout=10, env=env)
    t.equal((r.returncode, r.stderr), (1, f"risc: {home}/risc/risc.conf:3: unknown key \"Ctrl+F99\"\n"),
            "$XDG_CONFIG_HOME/risc/risc.conf is read")
    proc = start_running(args, work, "no-config", ["--no-config", work.image], env)
    t.equal(stop(proc), 0, "--no-config reads no settings file")


def gl_libraries(pid):
    """The OpenGL libraries the process has loaded."""
    with open(f"/proc/{pid}/maps") as f:
        return sorted({line.split()[-1] for line in f if "/libGL" in line or "_dri.so" in line or "libgallium" in line})


def check_renderer(args, work, t):
    """Each --renderer shows the guest's picture; Xvfb's OpenGL is Mesa's software rasterizer, so auto draws
    with SDL's software renderer and never loads OpenGL at all."""
    ref = reference(args, work)
    x = Xvfb("1280x1024x24")
    try:
        loaded = {}
        for choice in ("accelerated", "software", "auto"):
            run = Run(args, work, x, f"renderer-{choice}", ["--renderer", choice, "--filter", "nearest", *COLORS])
            if not t.check(run.window is not None, f"--renderer {choice}: the window appears"):
                continue
            t.check(run.wait_capture(lambda c: differences(c[2], ref) == 0),
                    f"--renderer {choice}: the guest's picture, pixel for pixel")
            loaded[choice] = gl_libraries(run.proc.pid)
            t.equal(run.stop(), 0, f"--renderer {choice}: exit code after SIGTERM")
        t.check(loaded.get("accelerated"), f"the accelerated renderer loads OpenGL: {loaded.get('accelerated')}")
        t.equal(loaded.get("software"), [], "the software renderer loads no OpenGL")
        t.equal(loaded.get("auto"), [], "auto on a software rasterizer loads no OpenGL")
    finally:
        x.close()
    r = subprocess.run([args.risc, "--renderer", "fast", work.image], capture_output=True, text=True, timeout=10)
    t.equal((r.returncode, r.stderr), (1, 'risc: bad --renderer "fast": expected auto, accelerated or software\n'),
            "a renderer that isn't one")


def check_error_box(args, work, t):
    """A start-up error with standard error not a terminal is also shown in a message box, which waits for
    the user; exit status 1 all the same. On a terminal, no box."""
    missing = os.path.join(work.path, "missing.img")
    x = Xvfb("1280x1024x24")
    try:
        proc = subprocess.Popen([args.risc, missing], env=x.env(), stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        def find_box():
            tree = x.run("xwininfo", "-root", "-tree").stdout
            m = re.search(r"^\s+(0x[0-9a-f]+) \"risc\": \(\)\s+(\d+)x(\d+)\+(-?\d+)\+(-?\d+)", tree, re.M)
            return m and (m.group(1), *map(int, m.groups()[1:]))
        box = wait_for(find_box, 20, interval=0.05)
        if t.check(box, "a message box appears"):
            t.check(proc.poll() is None, "risc waits while the box is up")
            _, w, h, bx, by = box
            # No window manager: the key goes to the window under the pointer.
            x.run("xdotool", "mousemove", str(bx + w // 2), str(by + h // 4))
            x.run("xdotool", "key", "Return")
        try:
            code = proc.wait(10)
        except subprocess.TimeoutExpired:
            code = stop(proc, signal.SIGKILL)
        err = proc.stderr.read().decode()
        t.equal(code, 1, "exit status once the box is closed")
        t.check(err.startswith("Can't open file") and "missing.img" in err and err.count("\n") == 1,
                f"the same error on standard error: {err!r}")

        import pty
        master, slave = pty.openpty()
        proc = subprocess.Popen([args.risc, missing], env=x.env(), stdout=subprocess.PIPE, stderr=slave)
        os.close(slave)
        try:
            code = proc.wait(10)
        except subprocess.TimeoutExpired:
            code = stop(proc, signal.SIGKILL)
        os.close(master)
        t.equal(code, 1, "on a terminal: exit status 1 at once, no box")
    finally:
        x.close()


def check_start_screen(args, work, t):
    """The desktop entry's command with no file, under a window manager: the start screen boots the demo,
    an image dropped on it, and an image from its list of recent ones."""
    home = os.path.join(work.path, "home")
    os.mkdir(home)
    image = work.copy_image("dropped.img")
    x = Xvfb("1280x1024x24")
    wm = subprocess.Popen(["jwm"], env=x.env(), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    env = x.env(HOME=home)
    for var in ("XDG_DATA_HOME", "XDG_STATE_HOME", "XDG_CONFIG_HOME"):
        env.pop(var, None)

    def start():
        proc = start_risc(args.risc, ["--start-screen"], env, cwd=work.path)
        return proc, x.find_window("Varnel - start", timeout=20)

    def key(window, name):
        # Typed as a person would, through the server into the focused window.
        x.run("xdotool", "windowfocus", "--sync", window)
        x.run("xdotool", "key", name)
    try:
        t.check(wait_for(lambda: "window id" in x.run("xprop", "-root", "_NET_SUPPORTING_WM_CHECK").stdout, 20),
                "the window manager runs")
        proc, screen = start()
        if t.check(screen, "risc --start-screen shows the start screen"):
            key(screen, "Return")
            t.check(x.find_window("Varnel - demo\\.img", timeout=20), "Return on its first line boots the demo")
            t.check(os.path.isfile(os.path.join(home, ".local/share/risc/demo.img")), "from the user's own copy")
        t.equal(stop(proc), 0, "exit code after SIGTERM")

        proc, screen = start()
        if t.check(screen, "the start screen again"):
            r = x.run(args.xdnd_drop, "Varnel - start", "text/uri-list", "file://" + urllib.parse.quote(image) + "\r\n")
            t.equal(r.returncode, 0, "the start screen takes a dropped file")
            t.check(x.find_window("Varnel - dropped\\.img", timeout=20), "and boots the dropped image")
        t.equal(stop(proc), 0, "exit code after SIGTERM")
        with open(os.path.join(home, ".local/state/risc/recent-images")) as f:
            t.equal(f.readline(), image + "\n", "the dropped image is the newest of the recent images")

        proc, screen = start()
        if t.check(screen, "the start screen a third time"):
            def picture():
                data = subprocess.run(["xwd", "-id", screen, "-silent"], env=x.env(), capture_output=True).stdout
                try:
                    return xwd_rows(data)[2]
                except (RuntimeError, IndexError, ValueError):
                    return None
            # Drawn: the text on its background.
            before = wait_for(lambda: (lambda p: p if p and len(colours(p)) > 2 else None)(picture()), 20, 0.1)
            # Down until the frame has moved to the second line (the last: more Downs leave it there). A
            # capture that failed is no picture, so it is not taken for a change.
            for _ in range(3):
                key(screen, "Down")
                if wait_for(lambda: (lambda p: p is not None and p != before)(picture()), 5, interval=0.1):
                    break
            key(screen, "Return")
            t.check(x.find_window("Varnel - dropped\\.img", timeout=20), "its second line, the recent image, boots")
        t.equal(stop(proc), 0, "exit code after SIGTERM")

        proc, screen = start()
        if t.check(screen, "the start screen a fourth time"):
            key(screen, "Escape")
            try:
                t.equal(proc.wait(10), 0, "Escape closes it, exit code 0")
            except subprocess.TimeoutExpired:
                t.check(False, "Escape closes the start screen")
                stop(proc)
    finally:
        stop(wm)
        x.close()
    r = subprocess.run([args.risc], capture_output=True, text=True, timeout=10, env={**env, "SDL_VIDEODRIVER": "dummy"})
    t.equal((r.returncode, r.stderr), (1, "risc: no disk image given\n"), "without --start-screen: the usage error")


BUS_CONFIG = """<busconfig>
  <type>session</type>
  <listen>unix:path={socket}</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
"""
START_BG = 0x657B83  # the start screen's background
LINE_H = 44  # the height of each of its text lines, at which they follow one another


def check_portal(args, work, t):
    """The start screen's Open entry: there only where the session bus has the desktop's file chooser (a
    fake one of our own here, on a bus of the test's own); the file chosen boots by the same way as one from
    the list; a cancelled dialog returns to the screen, which answers keys all the while; what isn't a local
    file is refused; a dialog still open when the screen closes is closed."""
    home = os.path.join(work.path, "home")
    runtime = os.path.join(work.path, "runtime")  # with no bus socket in it
    os.mkdir(home)
    os.mkdir(runtime, 0o700)
    chosen = work.copy_image("chosen 100%.img")
    folder = os.path.join(work.path, "folder")  # no disk image
    os.mkdir(folder)
    config = os.path.join(work.path, "bus.conf")
    with open(config, "w") as f:
        f.write(BUS_CONFIG.format(socket=os.path.join(work.path, "bus")))
    x = Xvfb("1280x1024x24")
    wm = subprocess.Popen(["jwm"], env=x.env(), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    bus = subprocess.Popen(["dbus-daemon", "--config-file", config, "--nofork", "--print-address"],
                           stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    no_bus = x.env(HOME=home, XDG_RUNTIME_DIR=runtime)
    for var in ("XDG_DATA_HOME", "XDG_STATE_HOME", "XDG_CONFIG_HOME", "DBUS_SESSION_BUS_ADDRESS"):
        no_bus.pop(var, None)
    portal_log = os.path.join(work.path, "portal.log")

    def start(env):
        proc = start_risc(args.risc, ["--start-screen"], env, cwd=work.path)
        return proc, x.find_window("Varnel - start", timeout=20)

    def fake_portal(*answers):
        proc = subprocess.Popen([args.fake_portal, portal_log, *answers], env=with_bus, stdout=subprocess.PIPE)
        t.equal(read_line(proc.stdout, 20), "ready\n", "the fake portal is on the bus")
        return proc

    def log():
        with open(portal_log) as f:
            return f.read().splitlines()

    def key(window, name):
        x.run("xdotool", "windowfocus", "--sync", window)
        x.run("xdotool", "key", name)

    def lines(window):
        """How many lines of text the screen shows, once it is drawn; None before."""
        data = subprocess.run(["xwd", "-id", window, "-silent"], env=x.env(), capture_output=True).stdout
        try:
            rows = xwd_rows(data)[2]
        except (RuntimeError, IndexError, ValueError):
            return None
        if len(colours(rows)) <= 2:
            return None
        return sum(1 for row in rows if any(p != START_BG for p in row)) // LINE_H

    def wait_lines(window, want, timeout=20):
        return wait_for(lambda: lines(window) == want, timeout, interval=0.1)

    try:
        address = (read_line(bus.stdout, 20) or "").strip()
        t.check(address.startswith("unix:"), f"the test's bus: {address!r}")
        with_bus = dict(no_bus, DBUS_SESSION_BUS_ADDRESS=address)
        t.check(wait_for(lambda: "window id" in x.run("xprop", "-root", "_NET_SUPPORTING_WM_CHECK").stdout, 20),
                "the window manager runs")
        # The title, the heading, the demo, the line about drops and the keys.
        plain = 5

        # No session bus at all, then a bus where no one has the portal: no Open entry, the rest as always.
        for env, what in ((no_bus, "without a session bus"), (with_bus, "on a bus without the portal")):
            proc, screen = start(env)
            if t.check(screen, f"{what}: the start screen"):
                t.check(wait_lines(screen, plain), f"{what}: its lines: {lines(screen)}")
                time.sleep(1)
                t.equal(lines(screen), plain, f"{what}: no Open entry comes later")
                key(screen, "Down")
                key(screen, "Return")
                t.check(x.find_window("Varnel - demo\\.img", timeout=20), f"{what}: Down stays on the demo, which boots")
            t.equal(stop(proc), 0, f"{what}: exit code after SIGTERM")

        # Cancelled, then a file chosen: the image boots, and is remembered as any booted image is.
        portal = fake_portal("cancel:1500", "uri:file://" + urllib.parse.quote(chosen))
        proc, screen = start(with_bus)
        if t.check(screen, "with the portal: the start screen"):
            t.check(wait_lines(screen, plain + 1), f"the Open entry appears: {lines(screen)} lines")
            key(screen, "Down")
            key(screen, "Return")
            t.check(wait_for(lambda: len(log()) == 1, 10), f"Return on Open asks the portal: {log()}")
            t.check(wait_lines(screen, plain + 2), f"a line says that the file chooser is open: {lines(screen)}")
            if log():
                _, parent, title, token, modal, request = log()[0].split("\t")
                t.equal(parent, "x11:%x" % int(screen), "the dialog's parent is the start screen's window")
                t.equal((title, modal), ("Open a disk image", "modal"), "a modal dialog")
                t.check(token and request.endswith("/" + token), f"the request's path has the token: {log()[0]}")
            before = lines(screen)
            key(screen, "Up")  # while the dialog is open
            t.check(wait_for(lambda: proc.poll() is None and lines(screen) == before, 5), "the screen still runs")
            t.check(wait_lines(screen, plain + 1), f"after the cancel, the screen as before: {lines(screen)}")
            key(screen, "Down")
            key(screen, "Return")
            t.check(x.find_window("Varnel - chosen 100%\\.img", timeout=20), "the chosen file boots")
        t.equal(stop(proc), 0, "exit code after SIGTERM")
        stop(portal)
        with open(os.path.join(home, ".local/state/risc/recent-images")) as f:
            t.equal(f.readline(), chosen + "\n", "the chosen image is the newest of the recent images")

        # Not a local file: refused on the screen, which stays. Then a folder, which is no disk image: the same
        # error as on the command line, and exit status 1. Standard error is a terminal, so no message box waits.
        want = subprocess.run([args.risc, folder], capture_output=True, text=True, timeout=10,
                              env=dict(no_bus, SDL_VIDEODRIVER="dummy")).stderr
        portal = fake_portal("uri:sftp://elsewhere/disk.img", "uri:file://" + urllib.parse.quote(folder))
        import pty
        master, slave = pty.openpty()
        proc = subprocess.Popen([args.risc, "--start-screen"], env=with_bus, cwd=work.path,
                                stdout=subprocess.DEVNULL, stderr=slave)
        os.close(slave)
        screen = x.find_window("Varnel - start", timeout=20)
        if t.check(screen, "the start screen for a refused file"):
            t.check(wait_lines(screen, plain + 2), "the Open entry, under the recent image")
            key(screen, "Down")
            key(screen, "Down")
            key(screen, "Return")
            t.check(wait_for(lambda: len(log()) == 1, 10), "Open asks the portal")
            t.check(wait_lines(screen, plain + 3), "a line refuses the URI")
            t.check(proc.poll() is None, "the screen stays")
            key(screen, "Return")
            try:
                t.equal(proc.wait(20), 1, "then exit status 1")
            except subprocess.TimeoutExpired:
                t.equal(stop(proc), 1, "then exit status 1")
            err = b""
            while select.select([master], [], [], 0)[0]:
                try:
                    chunk = os.read(master, 4096)
                except OSError:
                    break
                if not chunk:
                    break
                err += chunk
            t.equal(err.decode().replace("\r\n", "\n"),
                    "risc: Not a local file: sftp://elsewhere/disk.img (not a file: URI)\n" + want,
                    "standard error: the refusal, then the command line's error")
        stop(proc)
        os.close(master)
        stop(portal)

        # Closed while the dialog is open: the dialog is closed too.
        portal = fake_portal("hold")
        proc, screen = start(with_bus)
        if t.check(screen, "the start screen for a dialog left open"):
            t.check(wait_lines(screen, plain + 2), "its Open entry")
            key(screen, "Down")
            key(screen, "Down")
            key(screen, "Return")
            t.check(wait_for(lambda: len(log()) == 1, 10), "the dialog opens")
            key(screen, "Escape")
            try:
                t.equal(proc.wait(10), 0, "Escape ends risc, exit code 0")
            except subprocess.TimeoutExpired:
                t.equal(stop(proc), 0, "Escape ends risc")
            request = log()[0].split("\t")[-1] if log() else None
            t.check(wait_for(lambda: log()[1:] == ["close\t" + request], 10), f"and closes the dialog: {log()}")
        stop(proc)
        stop(portal)
    finally:
        stop(bus)
        stop(wm)
        x.close()


def main():
    args = parse_args()
    work = Workdir(args)
    t = Failures()
    try:
        {"help": lambda: (check_help(args, t), check_no_display(args, work, t)),
         "window": lambda: check_window(args, work, t),
         "scaling": lambda: check_scaling(args, work, t),
         "drop": lambda: check_drop(args, work, t),
         "messages": lambda: check_messages(args, work, t),
         "settings": lambda: check_settings(args, work, t),
         "renderer": lambda: check_renderer(args, work, t),
         "sharp": lambda: check_sharp(args, work, t),
         "errorbox": lambda: check_error_box(args, work, t),
         "start": lambda: check_start_screen(args, work, t),
         "portal": lambda: check_portal(args, work, t)}[args.part]()
    finally:
        work.cleanup()
    t.finish()


if __name__ == "__main__":
    main()
