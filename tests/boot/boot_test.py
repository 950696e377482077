#!/usr/bin/env python3
"""Assembles an example with vesk, boots it in qemu and checks what it says.

The example programs report on the first serial port and end qemu through
its isa-debug-exit device. This test copies the examples directory to a
temporary directory (vesk writes its output beside the source), assembles
one program there, optionally patches the image, boots it from a floppy
image with a time limit, and compares:

  - the serial output with the expected file: each line of the expected file
    must appear, in order, ending with CR LF, and nothing else may appear;
  - qemu's exit status with --status (1 when the program wrote 0 to the exit
    port, 3 when it wrote 1, 0 when qemu stopped by itself, for example after
    a triple fault with -no-reboot).

--patch OLD:NEW replaces the one occurrence of the hex bytes OLD in the image
by NEW, to show that a single wrong byte is caught.

Exit status: 0 pass, 1 fail, 77 skipped (qemu-system-i386 is not installed).
"""

import argparse
import os
import shutil
import subprocess
import sys
import tempfile

QEMU = "qemu-system-i386"
TIME_LIMIT_SECONDS = 60


def fail(message):
    print("FAIL: " + message)
    sys.exit(1)


def parse_patch(text):
    try:
        old, new = text.split(":")
        old_bytes, new_bytes = bytes.fromhex(old), bytes.fromhex(new)
    except ValueError:
        fail("--patch wants OLD:NEW in hex, not " + repr(text))
    if len(old_bytes) != len(new_bytes) or not old_bytes:
        fail("--patch: OLD and NEW must have the same, non-zero length")
    return old_bytes, new_bytes


def show(data):
    return "\n".join("    " + repr(line) for line in data.split(b"\n"))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--vesk", required=True)
    parser.add_argument("--examples", required=True, help="the examples directory")
    parser.add_argument("--source", required=True, help="file name in the examples directory")
    parser.add_argument("--expect", required=True, help="file with the expected serial lines")
    parser.add_argument("--status", type=int, default=1, help="expected qemu exit status")
    parser.add_argument("--patch", action="append", default=[])
    args = parser.parse_args()
    vesk = os.path.abspath(args.vesk)

    qemu = shutil.which(QEMU)
    if qemu is None:
        print("SKIP: %s is not installed" % QEMU)
        return 77

    with open(args.expect, "rb") as f:
        expected_lines = f.read().decode("ascii").splitlines()
    expected = "".join(line + "\r\n" for line in expected_lines).encode("ascii")

    with tempfile.TemporaryDirectory(prefix="vesk-boot-") as work:
        examples = os.path.join(work, "examples")
        shutil.copytree(args.examples, examples,
                        ignore=shutil.ignore_patterns("*.bin"))
        source = os.path.join(examples, args.source)
        image = os.path.splitext(source)[0] + ".bin"

        run = subprocess.run([vesk, source], cwd=work, capture_output=True,
                             timeout=TIME_LIMIT_SECONDS)
        if run.returncode != 0 or not os.path.exists(image):
            fail("vesk %s: status %d\n%s" % (args.source, run.returncode,
                                             run.stdout.decode(errors="replace")))

        with open(image, "rb") as f:
            data = bytearray(f.read())
        # Every statement assembled again in every pass gives the same image.
        again = image + ".all"
        run = subprocess.run([vesk, "-q", "--assemble-all", "-o", again, source], cwd=work,
                             capture_output=True, timeout=TIME_LIMIT_SECONDS)
        if run.returncode != 0 or open(again, "rb").read() != bytes(data):
            fail("vesk --assemble-all %s: another image (status %d)" % (args.source, run.returncode))
        if len(data) % 512 != 0 or data[510:512] != b"\x55\xaa":
            fail("%s: %d bytes; not whole sectors with the boot signature"
                 % (os.path.basename(image), len(data)))
        for patch in args.patch:
            old, new = parse_patch(patch)
            count = data.count(old)
            if count != 1:
                fail("--patch %s: the bytes occur %d times in the image" % (patch, count))
            at = data.find(old)
            data[at:at + len(old)] = new
        with open(image, "wb") as f:
            f.write(data)

        serial = os.path.join(work, "serial.txt")
        command = [qemu, "-display", "none", "-no-reboot", "-monitor", "none",
                   "-serial", "file:" + serial,
                   "-device", "isa-debug-exit,iobase=0xf4,iosize=0x04",
                   "-drive", "file=%s,format=raw,if=floppy" % image, "-boot", "a"]
        try:
            boot = subprocess.run(command, capture_output=True, timeout=TIME_LIMIT_SECONDS)
        except subprocess.TimeoutExpired:
            boot = None
        output = b""
        if os.path.exists(serial):
            with open(serial, "rb") as f:
                output = f.read()

        problems = []
        if boot is None:
            problems.append("qemu did not stop within %d seconds" % TIME_LIMIT_SECONDS)
        elif boot.returncode != args.status:
            problems.append("qemu exit status %d, expected %d%s" % (
                boot.returncode, args.status,
                ("\n" + boot.stderr.decode(errors="replace")) if boot.stderr else ""))
        if output != expected:
            problems.append("serial output differs.\n  expected:\n%s\n  got:\n%s"
                            % (show(expected), show(output)))
        if problems:
            fail("%s: %s" % (args.source, "\n".join(problems)))
    print("PASS: %s (%d lines on COM1)" % (args.source, len(expected_lines)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
