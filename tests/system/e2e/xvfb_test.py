#!/usr/bin/env python3
"""risc in a real X session: the picture the guest draws, keys reaching the
guest as PS/2 bytes, and the ends by SIGTERM and by Alt+F4."""

import signal

from common import BLACK, WHITE, Failures, Workdir, Xvfb, file_bytes, parse_args, start_risc, stop, wait_for, \
    wait_for_bytes


def main():
    args = parse_args()
    work = Workdir(args)
    x = Xvfb()
    t = Failures()
    try:
        # 1280 x 1024 holds the framebuffer only once, so the zoom is 1.
        serial = work.empty_file("serial.out")
        proc = start_risc(args.risc, ["--serial-out", serial, work.image], x.env())
        window = x.find_window("Varnel - echo.img")
        if not t.check(window is not None, "window named Varnel - echo.img appears"):
            stop(proc)
            return
        t.check(len(wait_for_bytes(serial, 16, proc)) >= 16, "guest booted and reported")

        # The guest draws a 16 x 16 block at the bottom left (bits 0..15 of the first
        # word of lines 0..15) and the rightmost pixel of the top line.
        def drawn():
            shot = x.screenshot(window)
            return shot if shot[2](0, 767) == WHITE and shot[2](1023, 0) == WHITE else None

        shot = wait_for(drawn, 10, interval=0.05) or x.screenshot(window)
        width, height, pixel = shot
        t.equal((width, height), (1024, 768), "window size at zoom 1")
        for px, py, colour in [
            (0, 767, WHITE), (15, 767, WHITE), (0, 752, WHITE), (15, 752, WHITE), (8, 760, WHITE),
            (16, 767, BLACK), (0, 751, BLACK), (16, 752, BLACK), (0, 0, BLACK), (512, 384, BLACK),
            (1023, 0, WHITE), (1022, 0, BLACK), (1023, 1, BLACK), (1023, 767, BLACK),
        ]:
            t.equal(hex(pixel(px, py)), hex(colour), f"pixel at {px},{py}")

        # Keys typed into the window come back as the guest's echo on the serial line.
        x.run("xdotool", "mousemove", "--window", window, "100", "100")
        sent = b""
        for keys, ps2 in [
            ("a", b"\x1c\xf0\x1c"),
            ("Home", b"\xe0\x12\xe0\x6c\xe0\xf0\x6c\xe0\xf0\x12"),
            ("Alt_L", b""),  # the middle mouse button, not a key
            ("Return", b"\x5a\xf0\x5a"),
        ]:
            x.run("xdotool", "key", "--window", window, keys)
            sent += ps2
            got = wait_for_bytes(serial, 16 + len(sent), proc, timeout=5)[16:]
            t.equal(got.hex(" "), sent.hex(" "), f"PS/2 bytes after key {keys}")
        t.equal(stop(proc, signal.SIGTERM), 0, "exit code after SIGTERM")

        # Alt+F4 quits; the release of F4 may still reach the guest, nothing else.
        serial = work.empty_file("serial2.out")
        proc = start_risc(args.risc, ["--serial-out", serial, work.image], x.env())
        window = x.find_window("Varnel - echo.img")
        t.check(window is not None and len(wait_for_bytes(serial, 16, proc)) >= 16, "second run booted")
        x.run("xdotool", "mousemove", "--window", window, "100", "100")
        x.run("xdotool", "key", "--window", window, "alt+F4")
        code = wait_for(lambda: proc.poll() is not None, 10) and proc.returncode
        t.equal(code, 0, "exit code after Alt+F4")
        if code is False:
            stop(proc, signal.SIGKILL)
        t.check(file_bytes(serial)[16:] in (b"", b"\xf0\x0c"), f"echo after Alt+F4: {file_bytes(serial)[16:]!r}")
    finally:
        x.close()
        work.cleanup()
    t.finish()


if __name__ == "__main__":
    main()
