#!/usr/bin/env python3
"""Random programs of forward and backward, short and near branches, in both
modes, assembled by vesk and by nasm: the bytes must be identical. Branch
sizes that depend on each other take several passes to settle, and a wrong
settling shows up as a displacement to the wrong place."""
import os
import random
import subprocess
import sys
import tempfile

JCC = ["jz", "jnz", "jc", "jnc", "ja", "jbe", "jl", "jge", "jo", "jns"]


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
            lines.append(f"times (L{b} - L{a}) / 64 db 0x90")  # a count fed by label values
    lines.append(f"L{n}:")
    body = "\n".join(lines) + "\n"
    return f"[BITS {bits}]\n" + body, f"bits {bits}\n" + body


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
                if a != b:
                    print(f"seed {seed} bits {bits}: bytes differ from nasm ({len(a)} vs {len(b)} bytes)")
                    failures += 1
    print(f"{2 * count - failures} passed, {failures} failed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
