#!/usr/bin/env python3
"""Random programs of forward and backward, short and near branches, in both
modes. Branch sizes that depend on each other take several passes to settle,
and a wrong settling shows up as a displacement to the wrong place.

Each output is decoded here, statement by statement, and every branch must
land on the label it names, every counted block must have its count. The
bytes must also equal nasm's, except where vesk found a smaller layout (nasm
does not always find the smallest): then the decoding alone vouches for it."""
import os
import random
import subprocess
import sys
import tempfile

JCC = ["jz", "jnz", "jc", "jnc", "ja", "jbe", "jl", "jge", "jo", "jns"]
FILLS = [0xF5, 0xF8, 0xF9, 0xFC]  # cmc, clc, stc, cld: no branch begins with them


def program(seed, bits):
    r = random.Random(seed)
    n = r.randint(5, 120)
    lines = []
    for i in range(n):
        lines.append(f"L{i}:")
        for _ in range(r.randint(0, 3)):
            lines.append(f"{r.choice(['jmp'] + JCC)} L{r.randint(0, n)}")
        pad = r.choice([0, 1, 2, 20, 60, 100, 120, 125, 126, 127, 128, 130])
        if pad:
            lines.append(f"times {pad} nop")
        if r.random() < 0.1 and i > 2:
            a, b = sorted(r.sample(range(i), 2))
            # A count fed by label values; neighbouring blocks differ in their byte.
            fill = FILLS[sum(1 for x in lines if x.startswith("times (")) % len(FILLS)]
            lines.append(f"times (L{b} - L{a}) / 64 db {fill:#04x}")
    lines.append(f"L{n}:")
    body = "\n".join(lines) + "\n"
    return f"[BITS {bits}]\n" + body, f"bits {bits}\n" + body


def decode_branch(code, at, bits):
    """Length and target of the relative branch at `at`."""
    op_size = bits
    p = at
    if code[p] == 0x66:
        op_size = 48 - bits
        p += 1
    op = code[p]
    if op == 0xEB or 0x70 <= op <= 0x7F:
        disp, width, p = int.from_bytes(code[p + 1:p + 2], "little", signed=True), 1, p + 2
    elif op == 0xE9 or (op == 0x0F and 0x80 <= code[p + 1] <= 0x8F):
        p += 1 if op == 0xE9 else 2
        width = 2 if op_size == 16 else 4
        disp = int.from_bytes(code[p:p + width], "little", signed=True)
        p += width
    else:
        raise ValueError(f"no branch at {at:#x}: {code[at:at + 4].hex()}")
    target = p + disp
    if op_size == 16:
        target &= 0xFFFF
    return p - at, target


def check_layout(source, code, bits):
    """Walks the statements over the bytes; returns a problem or None."""
    labels, branches, counts, at = {}, [], [], 0
    for line in source.splitlines()[1:]:
        if line.endswith(":"):
            labels[line[:-1]] = at
        elif line.startswith("times ("):
            start, fill = at, int(line.split()[-1], 16)
            while at < len(code) and code[at] == fill:
                at += 1
            counts.append((line, at - start))
        elif line.startswith("times"):
            k = int(line.split()[1])
            if code[at:at + k] != b"\x90" * k:
                return f"no {k} nops at {at:#x}"
            at += k
        else:
            size, target = decode_branch(code, at, bits)
            branches.append((line, at, target))
            at += size
    if at != len(code):
        return f"{len(code) - at} bytes left over"
    for line, where, target in branches:
        if target != labels[line.split()[1]]:
            return f"'{line}' at {where:#x} goes to {target:#x}, not {labels[line.split()[1]]:#x}"
    for line, got in counts:
        high, low = line.split("(")[1].split(")")[0].split(" - ")
        if got != (labels[high] - labels[low]) // 64:
            return f"'{line}' gave {got} bytes"
    return None


def main():
    vesk = sys.argv[1]
    count = int(sys.argv[2]) if len(sys.argv) > 2 else 200
    failures = 0
    with tempfile.TemporaryDirectory() as d:
        for seed in range(count):
            for bits in (16, 32):
                ours, theirs = program(seed, bits)
                src, ref = os.path.join(d, "p.asm"), os.path.join(d, "n.asm")
                open(src, "w").write(ours)
                open(ref, "w").write(theirs)
                res = subprocess.run([vesk, src], capture_output=True, text=True)
                if res.returncode != 0:
                    print(f"seed {seed} bits {bits}: vesk failed:\n{res.stdout}")
                    failures += 1
                    continue
                subprocess.run(["nasm", "-O9", "-f", "bin", "-o", os.path.join(d, "n.bin"), ref], check=True)
                a = open(os.path.join(d, "p.bin"), "rb").read()
                b = open(os.path.join(d, "n.bin"), "rb").read()
                # Every statement assembled again in every pass gives the same bytes.
                again = subprocess.run([vesk, "-q", "--assemble-all", "-o", os.path.join(d, "a.bin"), src],
                                       capture_output=True, text=True)
                problem = check_layout(ours, a, bits)
                if again.returncode != 0 or open(os.path.join(d, "a.bin"), "rb").read() != a:
                    problem = "--assemble-all gives other bytes"
                if problem is None and a != b and len(a) >= len(b):
                    problem = f"bytes differ from nasm ({len(a)} vs {len(b)} bytes) and are not smaller"
                if problem:
                    print(f"seed {seed} bits {bits}: {problem}")
                    failures += 1
    print(f"{2 * count - failures} passed, {failures} failed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
