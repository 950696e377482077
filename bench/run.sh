#!/usr/bin/env bash
# Times vesk against fasm, yasm and nasm on generated kernel-like sources:
# the kernel source, and the varied one (no line repeated, most lines reading
# memory or labels, spread over included files); compares each peer's output
# with vesk's byte for byte.
#
#   bench/run.sh            the whole run (about ten minutes)
#   SKIP_10M=1 bench/run.sh without the 10,000,000-line source
#
# Environment: VESK (path of a vesk binary; default: a Release build made in
# bench/work/build), WORK (scratch folder, default bench/work), RUNS (hyperfine
# runs per command, default 5).
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/.." && pwd)"
work="${WORK:-$here/work}"
runs="${RUNS:-5}"
mkdir -p "$work"

need=()
command -v hyperfine >/dev/null || need+=(hyperfine)
command -v fasm >/dev/null || need+=(fasm)
command -v yasm >/dev/null || need+=(yasm)
command -v nasm >/dev/null || need+=(nasm)
[ -x /usr/bin/time ] || need+=(time)
if [ "${#need[@]}" -gt 0 ]; then
  echo "installing: ${need[*]}"
  apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${need[@]}" >/dev/null
fi

if [ -z "${VESK:-}" ]; then
  cmake -S "$root" -B "$work/build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVESK_TESTS=OFF >/dev/null
  cmake --build "$work/build" --target vesk >/dev/null
  VESK="$work/build/vesk"
fi
VESK="$(cd "$(dirname "$VESK")" && pwd)/$(basename "$VESK")"

cd "$work"
gen() {  # gen KIND COUNT NAME: writes NAME_vesk.asm, NAME_nasm.asm, NAME_fasm.asm once
  [ -e "$3_vesk.asm" ] || python3 "$here/gen.py" "$1" "$2" "$3"
}
gen kernel 100000 k100k
gen kernel 1000000 k1m
gen labels 100000 labels
gen times 100000000 times
[ -n "${SKIP_10M:-}" ] || gen kernel 10000000 k10m
gen varied 100000 v100k
gen varied 1000000 v1m

# Commands: each writes NAME_TOOL.bin (vesk names its output after its source).
quiet=""
"$VESK" --version >/dev/null 2>&1 && quiet="-q"
cmd() {  # cmd TOOL NAME
  case "$1" in
    vesk) echo "$VESK $quiet $2_vesk.asm" ;;
    vesk1) echo "taskset -c 0 $VESK $quiet -o $2_vesk1.bin $2_vesk.asm" ;;  # held to one processor
    fasm) echo "fasm -m 1048576 $2_fasm.asm $2_fasm.bin" ;;
    yasm) echo "yasm -f bin -o $2_yasm.bin $2_nasm.asm" ;;
    nasm) echo "nasm -f bin -o $2_nasm.bin $2_nasm.asm" ;;
  esac
}

results="$work/results.tsv"
: > "$results"
time_them() {  # time_them NAME LINES RUNS TOOL...: median wall time, peak memory, output size
  local name=$1 lines=$2 n=$3; shift 3
  local args=() ok=() json="$work/$name-$1.json"
  for t in "$@"; do
    # A tool that fails on the source is reported, not timed.
    if $(cmd "$t" "$name") >"$work/$name-$t.log" 2>&1; then
      ok+=("$t"); args+=(-n "$t" "$(cmd "$t" "$name")")
    else
      echo "$t failed on $name (see $work/$name-$t.log)"
      printf '%s\t%s\t%s\t%s\t%s\t%s\n' "$name" "$lines" "$t" failed 0 0 >> "$results"
    fi
  done
  [ "${#ok[@]}" -gt 0 ] || return 0
  hyperfine -N --warmup 1 --runs "$n" --export-json "$json" "${args[@]}" >/dev/null
  for t in "${ok[@]}"; do
    local median mem size
    median=$(python3 -c "import json; print([r for r in json.load(open('$json'))['results'] if r['command'] == '$t'][0]['median'])")
    mem=$(sh -c "/usr/bin/time -f '%M' $(cmd "$t" "$name") 2>&1 >/dev/null" | tail -1)
    size=$(stat -c %s "${name}_$t.bin" 2>/dev/null || echo 0)
    printf '%s\t%s\t%s\t%s\t%s\t%s\n' "$name" "$lines" "$t" "$median" "$mem" "$size" >> "$results"
  done
}

echo "vesk: $VESK"
time_them k100k 100000 "$runs" vesk fasm yasm
time_them k100k 100000 1 nasm   # quadratic: one run
time_them k1m 1000000 "$runs" vesk fasm yasm vesk1
time_them v100k 100000 "$runs" vesk fasm yasm
time_them v100k 100000 1 nasm
time_them v1m 1000000 "$runs" vesk fasm yasm vesk1
time_them labels 100000 "$runs" vesk fasm yasm nasm
time_them times 3 "$runs" vesk fasm yasm nasm
[ -n "${SKIP_10M:-}" ] || time_them k10m 10000000 3 vesk

python3 - "$results" <<'EOF'
import sys, collections
PEERS = ("nasm", "fasm", "yasm")


def compare(name, tool):
    """The peer's output against vesk's, byte for byte: identical, or the
    bytes that differ, telling apart 66 67 written as 67 66 (the order of the
    operand-size and address-size prefixes, which means the same)."""
    try:
        a = open(f"{name}_vesk.bin", "rb").read()
        b = open(f"{name}_{tool}.bin", "rb").read()
    except OSError:
        return "missing"
    if a == b:
        return "identical"
    if len(a) != len(b):
        return "of another size"
    i, swaps, other = 0, 0, 0
    while i < len(a):
        if a[i] != b[i] and a[i:i + 2] == b"\x66\x67" and b[i:i + 2] == b"\x67\x66":
            swaps, i = swaps + 1, i + 2
            continue
        other += a[i] != b[i]
        i += 1
    return f"{swaps} prefix pairs 67 66, {other} other bytes differ" if other else f"same but {swaps} prefix pairs 67 66"


rows = [l.rstrip("\n").split("\t") for l in open(sys.argv[1]) if l.strip()]
by = collections.defaultdict(dict)
failed = collections.defaultdict(list)
for name, lines, tool, median, mem, size in rows:
    if median == "failed":
        failed[name].append(tool)
        continue
    by[name][tool] = dict(lines=int(lines), t=float(median), mem=int(mem) / 1024, size=int(size))
print(f"{'source':8} {'lines':>10} {'tool':5} {'median s':>9} {'lines/s':>12} {'peak MiB':>9} {'bytes':>11} {'vs vesk':>8}")
for name in list(dict.fromkeys(list(by) + list(failed))):
    tools = by[name]
    v = tools.get("vesk")
    for tool, r in tools.items():
        ratio = f"{r['t'] / v['t']:.1f}x" if v and tool != "vesk" else ""
        print(f"{name:8} {r['lines']:>10} {tool:5} {r['t']:>9.3f} {r['lines'] / r['t']:>12,.0f} {r['mem']:>9.1f} {r['size']:>11} {ratio:>8}")
    for tool in failed[name]:
        print(f"{name:8} {'':>10} {tool:5} {'failed':>9}")
    sizes = {t: r["size"] for t, r in tools.items()}
    if len(set(sizes.values())) > 1:
        print(f"         output sizes differ: {sizes}")
    if "vesk" in tools:
        print(f"         output against vesk's: " + ", ".join(f"{t} {compare(name, t)}" for t in tools if t in PEERS))
    if "vesk1" in tools and "fasm" in tools:
        print(f"         vesk on one processor (vesk1): fasm takes {tools['fasm']['t'] / tools['vesk1']['t']:.1f}x its time")
k = [by[n]["vesk"]["t"] for n in ("k100k", "k1m", "k10m") if n in by and "vesk" in by[n]]
if len(k) >= 2:
    print(f"vesk time, 10x the lines: 100k -> 1M {k[1] / k[0]:.2f}x" + (f", 1M -> 10M {k[2] / k[1]:.2f}x" if len(k) > 2 else ""))
EOF
