#!/usr/bin/env python3
"""What each renderer costs under Xvfb, whose OpenGL is Mesa's software
rasterizer: CPU as a share of one core while the guest idles (desk.s, which
polls its timer) and while it redraws the whole screen every frame
(redraw.s), the first picture (from the start of risc to a window showing
the guest's picture), resident memory and threads. --renderer accelerated
is SDL's default renderer, as risc drew before it chose; auto is what it
chooses now. Not a test: it prints figures.

    bench/sdl/renderer_cost.py --risc build/risc --mkimage build/risc-mkimage [--seconds 5]
"""

import argparse
import os
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
E2E = os.path.join(HERE, "..", "..", "tests", "system", "e2e")
sys.path.insert(0, E2E)

from common import Xvfb, start_risc, stop, wait_for, xwd_rows  # noqa: E402


def cpu_seconds(pid):
    fields = open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")  # utime + stime


def status(pid, key):
    for line in open(f"/proc/{pid}/status"):
        if line.startswith(key + ":"):
            return int(line.split()[1])
    return 0


def first_picture(x, risc, image, renderer):
    """Seconds from the start of risc to its window showing more than one colour."""
    t0 = time.monotonic()
    proc = start_risc(risc, ["--renderer", renderer, "--zoom", "1", image], x.env(), stdout=subprocess.DEVNULL)

    def shown():
        out = x.run("xdotool", "search", "--onlyvisible", "--name", "^Varnel - ").stdout.split()
        if not out:
            return None
        data = subprocess.run(["xwd", "-id", out[0], "-silent"], env=x.env(), capture_output=True).stdout
        try:
            rows = xwd_rows(data)[2]
        except (RuntimeError, IndexError, ValueError):
            return None
        return len({p for row in rows[::16] for p in row[::16]}) > 1
    ok = wait_for(shown, 30, interval=0.002)
    took = time.monotonic() - t0
    stop(proc)
    return took if ok else float("nan")


def steady(x, risc, image, renderer, seconds):
    """CPU share of one core, RSS in MiB and threads, over seconds after the first two."""
    proc = start_risc(risc, ["--renderer", renderer, "--zoom", "1", image], x.env(), stdout=subprocess.DEVNULL)
    time.sleep(2)
    c0, t0 = cpu_seconds(proc.pid), time.monotonic()
    time.sleep(seconds)
    c1, t1 = cpu_seconds(proc.pid), time.monotonic()
    rss, threads = status(proc.pid, "VmRSS") / 1024, status(proc.pid, "Threads")
    stop(proc)
    return 100 * (c1 - c0) / (t1 - t0), rss, threads


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--risc", required=True)
    p.add_argument("--mkimage", required=True)
    p.add_argument("--seconds", type=float, default=5)
    p.add_argument("--starts", type=int, default=5, help="starts measured for the first picture (median)")
    args = p.parse_args()
    work = os.path.abspath(f"renderer-cost-{os.getpid()}")
    os.makedirs(work)
    images = {}
    for name, src in [("idle", os.path.join(E2E, "desk.s")), ("redraw", os.path.join(HERE, "redraw.s"))]:
        images[name] = os.path.join(work, name + ".img")
        subprocess.run([args.mkimage, src, images[name]], check=True, capture_output=True)
    x = Xvfb("1280x1024x24")
    try:
        glx = x.run("sh", "-c", "glxinfo -B 2>/dev/null | grep 'OpenGL renderer' || true").stdout.strip()
        print(glx or "OpenGL renderer: (glxinfo not installed)")
        print(f"{'renderer':12} {'idle CPU':>9} {'redraw CPU':>11} {'first picture':>14} {'RSS':>9} {'threads':>8}")
        for renderer in ("accelerated", "auto"):
            idle, _, _ = steady(x, args.risc, images["idle"], renderer, args.seconds)
            busy, rss, threads = steady(x, args.risc, images["redraw"], renderer, args.seconds)
            first = statistics.median(first_picture(x, args.risc, images["idle"], renderer)
                                      for _ in range(args.starts))
            print(f"{renderer:12} {idle:8.2f}% {busy:10.1f}% {1000 * first:11.0f} ms {rss:6.0f} MiB {threads:8d}")
    finally:
        x.close()
        subprocess.run(["rm", "-rf", work])


if __name__ == "__main__":
    main()
