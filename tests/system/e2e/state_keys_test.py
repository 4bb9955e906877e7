#!/usr/bin/env python3
"""The snapshot and monitor keys of risc in a real X session: Shift+Pause
saves the machine into the image's next slot and says so, Pause stops the guest under
--monitor and prompts, and neither reaches the guest."""

import os
import select
import subprocess
import time

from common import Failures, Workdir, Xvfb, file_bytes, parse_args, stop, wait_for, wait_for_bytes


def read_until(proc, text, timeout=30):
    """Standard output up to and with text, or None after timeout seconds."""
    deadline = time.monotonic() + timeout
    data = b""
    fd = proc.stdout.fileno()
    while text.encode() not in data:
        left = deadline - time.monotonic()
        if left <= 0 or not select.select([fd], [], [], left)[0]:
            return None
        chunk = os.read(fd, 4096)
        if not chunk:
            return None
        data += chunk
    return data.decode()


def main():
    args = parse_args()
    work = Workdir(args)
    x = Xvfb()
    t = Failures()
    proc = None
    try:
        serial = work.empty_file("serial.out")
        proc = subprocess.Popen([args.risc, "--monitor", "--serial-out", serial, work.image], env=x.env(),
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        t.check(read_until(proc, "(risc) ") is not None, "the monitor prompts with the guest stopped")
        proc.stdin.write(b"cont\n")
        proc.stdin.flush()
        window = x.find_window("Varnel - echo\\.img")
        if t.check(window is not None, "the window appears, its title saying the guest runs"):
            check_keys(t, x, proc, window, work, serial)
    finally:
        if proc is not None and proc.poll() is None:
            stop(proc)
        x.close()
        work.cleanup()
    t.finish()


def check_keys(t, x, proc, window, work, serial):
    """Shift+Pause, then Pause, then the monitor's quit."""
    t.check(len(wait_for_bytes(serial, 16, proc)) >= 16, "guest booted and reported")
    x.run("xdotool", "mousemove", "--window", window, "100", "100")

    # Each save takes the next slot; the first is never overwritten.
    first = None
    for slot in (1, 2):
        state = f"{work.image}.{slot}.state"
        x.run("xdotool", "key", "--window", window, "shift+Pause")
        said = read_until(proc, "\n")
        t.equal(said, f"Saved the machine to {state}\n", f"Shift+Pause saves slot {slot} beside the image")
        t.check(os.path.exists(state) and file_bytes(state)[:8] == b"RISCSNAP", f"snapshot {slot} is there")
        if slot == 1:
            first = file_bytes(state)
    t.equal(file_bytes(f"{work.image}.1.state"), first, "the second save leaves the first slot as it was")

    # The guest echoes every keyboard byte; the last Shift's release reaches it after the save is said, so
    # its echo is awaited before Pause stops the guest.
    shifts = b"\x12\xf0\x12" * 2
    wait_for_bytes(serial, 16 + len(shifts), proc)
    x.run("xdotool", "key", "--window", window, "Pause")
    said = read_until(proc, "(risc) ")
    t.check(said is not None and said.startswith("stopped by the Pause key\n"), f"Pause stops the guest: {said!r}")
    # Bytes of Pause would wait in the keyboard's queue while the guest is stopped, so it runs again and
    # echoes a key typed after them; only Shift's own bytes may come before that key's.
    proc.stdin.write(b"cont\n")
    proc.stdin.flush()
    x.run("xdotool", "key", "--window", window, "a")
    a = b"\x1c\xf0\x1c"
    echoed = wait_for(lambda: (lambda d: d.endswith(a) and d)(file_bytes(serial)[16:]), 30)
    t.equal(echoed, shifts + a, "neither Pause nor Shift+Pause reaches the guest, only Shift")
    x.run("xdotool", "key", "--window", window, "Pause")
    said = read_until(proc, "(risc) ")
    t.check(said is not None and said.startswith("stopped by the Pause key\n"), f"Pause stops it again: {said!r}")

    proc.stdin.write(b"quit\n")
    proc.stdin.flush()
    try:
        t.equal(proc.wait(10), 0, "exit code after quit")
    except subprocess.TimeoutExpired:
        t.check(False, "quit ends risc")


if __name__ == "__main__":
    main()
