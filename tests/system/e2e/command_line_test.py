#!/usr/bin/env python3
"""The risc command line, through the real binary: usage errors, a missing
image, the memory and framebuffer sizes the guest is given, the LED lines on
a pipe, and the ends by SIGTERM and SIGINT."""

import signal
import struct
import subprocess

from common import SIGNATURE, Failures, Workdir, info_words, parse_args, read_line, risc_env, start_risc, stop, \
    wait_for_bytes

USAGE = (
    "Usage: risc [OPTIONS...] DISK-IMAGE\n\nOptions:\n"
    "  --fullscreen          Start the emulator in full screen mode\n"
    "  --zoom REAL           Scale the display in windowed mode\n"
    "  --leds                Log LED state on stdout\n"
    "  --mem MEGS            Set memory size\n"
    "  --size WIDTHxHEIGHT   Set framebuffer size\n"
    "  --boot-from-serial    Boot from serial line (disk image not required)\n"
    "  --serial-in FILE      Read serial input from FILE\n"
    "  --serial-out FILE     Write serial output to FILE\n"
    "\n"
)

MIB = 0x100000


def main():
    args = parse_args()
    work = Workdir(args)
    t = Failures()
    try:
        # A video driver that doesn't exist: any of these reaching SDL_Init would say so.
        no_video = risc_env(SDL_VIDEODRIVER="no-such-driver")

        def run(argv):
            return subprocess.run([args.risc, *argv], env=no_video, capture_output=True, text=True, timeout=10)

        # One of each kind, for the exit status and where the texts go; every bad command
        # line is in the table of tests/unit/session-options_test.cpp.
        for argv, stderr in [
            ([], "risc: no disk image given\n"),
            ([work.image, work.image], ""),
            (["--bogus", work.image], f"{args.risc}: unrecognized option '--bogus'\n"),
            ([work.image, "--zoom"], f"{args.risc}: option '--zoom' requires an argument\n"),
            (["--filter", "blur", work.image], 'risc: bad --filter "blur": expected nearest or linear\n'),
        ]:
            r = run(argv)
            what = "risc " + " ".join(a.replace(work.path, "DIR") for a in argv)
            t.equal(r.returncode, 1, f"{what}: exit code")
            t.equal(r.stdout, USAGE, f"{what}: usage text")
            t.equal(r.stderr, stderr, f"{what}: getopt's own message or none")

        r = run(["missing.img"])
        t.equal((r.returncode, r.stdout, r.stderr),
                (1, "", 'Can\'t open file "missing.img": No such file or directory\n'), "missing image")
        r = run([work.image])
        t.check(r.returncode == 1 and r.stderr.startswith("Unable to initialize SDL: ") and r.stderr.endswith("\n"),
                f"SDL failing to start: {r.returncode} {r.stderr!r}")

        # What the guest finds at the display info address, for each layout; all runs at once.
        dummy = risc_env(SDL_VIDEODRIVER="dummy")
        layouts = [
            ([], (0, 0, 0, 0)),  # default layout: no block, the framebuffer's first words
            (["--mem", "0"], (0, 0, 0, 0)),
            (["--size", "1000x700"], (SIGNATURE, 992, 700, MIB)),
            (["--size", "10x5000"], (SIGNATURE, 32, 2048, MIB)),
            (["--size", "3000x3000", "--mem", "2"], (SIGNATURE, 2048, 2048, 2 * MIB)),
            (["--mem", "64"], (SIGNATURE, 1024, 768, 32 * MIB)),
            (["--mem", "-5"], (SIGNATURE, 1024, 768, MIB)),
            (["--mem", "99999999999", "--size", "99999999999x5"], (SIGNATURE, 2048, 32, 32 * MIB)),
            (["--mem=-99999999999", "--size=-1x-1"], (SIGNATURE, 32, 32, MIB)),
            (["--zoom", "1e-300"], (0, 0, 0, 0)),
        ]
        runs = []
        for i, (argv, want) in enumerate(layouts):
            out = work.empty_file(f"serial{i}.out")
            proc = start_risc(args.risc, [*argv, "--serial-out", out, work.copy_image(f"layout{i}.img")], dummy,
                              stdout=subprocess.DEVNULL)
            runs.append((argv, want, out, proc))
        for argv, want, out, proc in runs:
            what = "risc " + " ".join(argv)
            data = wait_for_bytes(out, 16, proc)
            t.equal(info_words(data) if len(data) >= 16 else data, want, f"{what}: display info seen by the guest")
            t.equal(stop(proc), 0, f"{what}: exit code after SIGTERM")
            t.equal(proc.stderr.read(), b"", f"{what}: nothing on stderr")

        # A serial boot without a disk image: the ROM loads the guest from the serial input
        # (blocks of byte count, address and words, then a count of 0) and the guest answers
        # on the serial output.
        with open(work.image, "rb") as f:
            image = f.read()
        (length,) = struct.unpack_from("<I", image, 1024 + 16)
        stream = work.empty_file("boot.stream")
        with open(stream, "wb") as f:
            f.write(struct.pack("<II", length, 0) + image[1024:1024 + length] + struct.pack("<I", 0))
        out = work.empty_file("serial-boot.out")
        proc = start_risc(args.risc, ["--boot-from-serial", "--serial-in", stream, "--serial-out", out], dummy,
                          stdout=subprocess.DEVNULL)
        data = wait_for_bytes(out, 16, proc)
        t.equal(info_words(data) if len(data) >= 16 else data, (0, 0, 0, 0), "serial boot with no image")
        t.equal(stop(proc), 0, "serial boot: exit code after SIGTERM")

        # LED lines reach a pipe while the program runs; SIGINT ends it like a quit.
        proc = start_risc(args.risc, ["--leds", work.copy_image("leds.img")], dummy)
        lines = []
        while (line := read_line(proc.stdout, 10)) is not None:
            lines.append(line)
            if line == "LEDs: 7------0\n":
                break
        t.check(lines and lines[-1] == "LEDs: 7------0\n", f"LED line for 0x81 while running: {lines!r}")
        t.check(all(len(l) == 15 and l.startswith("LEDs: ") for l in lines), "every LED line has eight places")
        t.equal(stop(proc, signal.SIGINT), 0, "exit code after SIGINT")
    finally:
        work.cleanup()
    t.finish()


if __name__ == "__main__":
    main()
