#!/usr/bin/env python3
"""CPU use of risc while its guest idles polling the timer, as a share of one
core, measured from /proc over a few seconds with the dummy video driver and
under Xvfb, and under Xvfb while paused (Pause). Not a test: it prints figures.

    bench/sdl/idle_cpu.py --risc build/risc --mkimage build/risc-mkimage [--seconds 5]
"""

import argparse
import os
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "system", "e2e"))

from common import Workdir, Xvfb, risc_env, start_risc, stop, wait_for_bytes  # noqa: E402


def cpu_seconds(pid):
    fields = open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")  # utime + stime


def measure(args, work, env, label, extra=(), pause_on=None):
    serial = work.empty_file(f"{label}.out")
    image = work.copy_image(f"{label.replace(' ', '-')}.img")
    proc = start_risc(args.risc, [*extra, "--serial-out", serial, image], env, stdout=None)
    if len(wait_for_bytes(serial, 16, proc)) < 16:
        stop(proc)
        sys.exit(f"{label}: the guest did not boot")
    if pause_on is not None:
        window = pause_on.find_window("Varnel - " + os.path.basename(image).replace(".", "\\."))
        pause_on.run("xdotool", "key", "--window", window, "Pause")
    time.sleep(0.5)  # past the first frames
    c0, t0 = cpu_seconds(proc.pid), time.monotonic()
    time.sleep(args.seconds)
    c1, t1 = cpu_seconds(proc.pid), time.monotonic()
    stop(proc)
    share = 100 * (c1 - c0) / (t1 - t0)
    print(f"{label:24} {share:5.1f} % of one core over {t1 - t0:.1f} s")
    return share


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--risc", required=True)
    p.add_argument("--mkimage", required=True)
    p.add_argument("--guest", default=os.path.join(HERE, "..", "..", "docs", "examples", "echo.s"))
    p.add_argument("--seconds", type=float, default=5)
    args = p.parse_args()
    work = Workdir(args)
    try:
        measure(args, work, risc_env(SDL_VIDEODRIVER="dummy"), "dummy")
        measure(args, work, risc_env(SDL_VIDEODRIVER="dummy"), "dummy 2048x2048", ["--size", "2048x2048"])
        x = Xvfb()
        try:
            measure(args, work, x.env(), "Xvfb")
            measure(args, work, x.env(), "Xvfb paused", pause_on=x)
        finally:
            x.close()
    finally:
        work.cleanup()


if __name__ == "__main__":
    main()
