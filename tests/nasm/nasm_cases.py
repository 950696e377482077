#!/usr/bin/env python3
"""Checks case files against NASM: every case's expected bytes must be what
`nasm -f bin` gives for the same source, and every expected error must be an
error for NASM too. (The case-file runner checks vesk against the same
expectations, both ways.) Also assembles a few sources with files of their
own (incbin) with both assemblers.

  nasm_cases.py --vesk build/vesk tests/cases/nasm_directives.cases ...

A comment "# vesk only: why" before a case leaves it out of the comparison.

Exit status: 0 pass, 1 fail, 77 skipped (nasm is not installed).
"""

import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile


def expected_bytes(text):
    text = re.sub(r"\{(\d+)x([0-9A-Fa-f]{2})\}", lambda m: " ".join([m.group(2)] * int(m.group(1))), text)
    digits = re.sub(r"[^0-9A-Fa-f]", "", text)
    return bytes.fromhex(digits)


def cases_of(path):
    """The cases of a file; a comment line "# vesk only: why" before a case
    leaves that case out (a deliberate difference from NASM)."""
    mode, org = 16, None
    skip = False
    with open(path) as f:
        for number, line in enumerate(f, 1):
            line = line.rstrip("\n")
            if line.startswith("# vesk only:"):
                skip = True
                continue
            if not line.strip() or line.lstrip().startswith("#"):
                continue
            if skip:
                skip = False
                continue
            if line.startswith("mode "):
                mode = int(line.split()[1])
                continue
            if line.startswith("org "):
                value = line.split(None, 1)[1]
                org = None if value.strip() in ("0", "") else value
                continue
            source, _, expect = line.partition(" => ")
            # The lines in front that the case runner puts there, so that
            # line numbers (__LINE__) agree.
            lines = (["bits 32"] if mode == 32 else []) + ([f"org {org}"] if org else []) + source.split(" | ")
            yield f"{os.path.basename(path)}:{number}", "\n".join(lines) + "\n", expect.strip()


def assemble(tool, source, workdir, vesk=False):
    src = os.path.join(workdir, "case.asm")
    out = os.path.join(workdir, "case.bin")
    with open(src, "w") as f:
        f.write(source)
    if os.path.exists(out):
        os.remove(out)
    # Named as the case runner names its source (for __FILE__).
    cmd = [tool, "-q", "-o", out, src] if vesk else [tool, "-f", "bin", "-o", "case.bin", "case.asm"]
    p = subprocess.run(cmd, capture_output=True, text=True, cwd=workdir)
    if p.returncode != 0:
        return None, (p.stdout + p.stderr).strip()
    with open(out, "rb") as f:
        return f.read(), ""


# Sources that need files beside them: (name, files, source).
WITH_FILES = [
    ("incbin whole", {"data.bin": bytes(range(10))}, 'db 0xAA\nincbin "data.bin"\ndb 0xBB\n'),
    ("incbin skip", {"data.bin": bytes(range(10))}, 'incbin "data.bin", 4\n'),
    ("incbin skip and length", {"data.bin": bytes(range(10))}, 'incbin "data.bin", 2, 3\nincbin "data.bin", 8, 100\n'),
    ("incbin in a folder", {"sub/pic.bin": b"\x01\x02"}, 'incbin "sub/pic.bin"\ntimes 4-($-$$) db 0\n'),
]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--vesk", required=True)
    ap.add_argument("files", nargs="+")
    args = ap.parse_args()
    args.vesk = os.path.abspath(args.vesk)
    nasm = shutil.which("nasm")
    if not nasm:
        print("nasm is not installed: skipped")
        return 77
    failures = 0
    count = 0
    with tempfile.TemporaryDirectory() as workdir:
        for path in args.files:
            for where, source, expect in cases_of(path):
                count += 1
                got, error = assemble(nasm, source, workdir)
                if expect.startswith("error"):
                    if got is not None:
                        failures += 1
                        print(f"{where}: NASM assembles what the case calls an error: {got.hex(' ').upper()}")
                    continue
                want = expected_bytes(expect)
                if got is None:
                    failures += 1
                    print(f"{where}: NASM refuses it: {error}")
                elif got != want:
                    failures += 1
                    print(f"{where}: NASM gives {got.hex(' ').upper()}, the case {want.hex(' ').upper()}")
        for name, files, source in WITH_FILES:
            count += 1
            with tempfile.TemporaryDirectory() as d:
                for file, data in files.items():
                    os.makedirs(os.path.dirname(os.path.join(d, file)), exist_ok=True)
                    with open(os.path.join(d, file), "wb") as f:
                        f.write(data)
                n, nerr = assemble(nasm, source, d)
                v, verr = assemble(args.vesk, source, d, vesk=True)
                if n is None or v is None or n != v:
                    failures += 1
                    print(f"{name}: NASM {n.hex(' ') if n else nerr}, vesk {v.hex(' ') if v else verr}")
    print(f"{count} sources, {failures} failures")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
