#!/usr/bin/env python3
"""Writes the fuzzer's seed corpus: one file per case of tests/cases/*.cases
(its statements, " | " turned into lines, after the mode and origin lines
that the case file set), one per example source, and the regression inputs
kept in tests/fuzz/regressions."""
import hashlib
import pathlib
import sys


def cases(path):
    mode, org = 16, None
    for raw in path.read_text(encoding="utf-8", errors="replace").splitlines():
        line = raw.strip()
        if not line or line.startswith("#"):
            continue
        if line in ("mode 16", "mode 32"):
            mode = int(line[5:])
            continue
        if line.startswith("org ") and "=>" not in line:
            org = line[4:]
            continue
        arrow = line.rfind("=>")
        if arrow < 0:
            continue
        statement = line[:arrow].strip()
        head = ""
        if mode == 32:
            head += "[BITS 32]\n"
        if org is not None:
            head += "[ORG " + org + "]\n"
        yield (head + "\n".join(statement.split(" | ")) + "\n").encode()


def main():
    root, out = pathlib.Path(sys.argv[1]), pathlib.Path(sys.argv[2])
    out.mkdir(parents=True, exist_ok=True)
    seeds = []
    for path in sorted((root / "tests" / "cases").glob("*.cases")):
        seeds.extend(cases(path))
    for path in sorted((root / "examples").glob("*.asm")):
        seeds.append(path.read_bytes())
    regressions = root / "tests" / "fuzz" / "regressions"
    if regressions.is_dir():
        seeds.extend(p.read_bytes() for p in sorted(regressions.iterdir()) if p.is_file())
    for seed in seeds:
        name = hashlib.sha1(seed).hexdigest()
        (out / name).write_bytes(seed)
    print(f"{len(seeds)} seeds in {out}")


if __name__ == "__main__":
    main()
