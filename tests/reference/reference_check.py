#!/usr/bin/env python3
"""Reference check of the instruction encoder against NASM and an emulator.

A corpus is generated from vesk's two instruction tables (read through
reference_tool, which prints the rows; the expected bytes never come from
vesk): every mnemonic and every row of the operand-form table, in 16-bit and
32-bit mode, with registers, memory operands of 16-bit and 32-bit addressing,
immediates at their boundaries, far pointers, relative branches to labels and
numbers on both sides of the short/near boundary, and the zero-operand table.

Each case is assembled by vesk (reference_tool assemble, every case alone) and
by NASM (`nasm -f bin`, one run per batch, every case in a section of its own
whose map entry gives its bytes). A case is

  identical   the same bytes;
  equivalent  other bytes that, run in unicorn from the same random register,
              flag and memory state (three states), leave the same registers,
              flags, memory, port writes and next instruction address;
  different   anything else: a failure;
  rejected    vesk refuses a statement that NASM accepts: a failure unless
              the case says why the language excludes it.

Statements NASM refuses are counted apart: when vesk refuses them too the case
is "rejected by both"; when vesk takes one that NASM refuses, the case must
name the reason (a form of vesk's language that NASM spells differently).

Where the two languages differ, a case carries a NASM text of its own; each
such difference is one of DIFFERENCES below, named by the case.
"""

import argparse
import concurrent.futures
import os
import random
import re
import shutil
import subprocess
import sys
import tempfile

# Deliberate differences between a vesk statement and the NASM text that
# means the same.
DIFFERENCES = {
    "nasm-no-size": "lds/les/lss/lfs/lgs, bound, lgdt/lidt/sgdt/sidt, lea: NASM refuses a size keyword on an "
                    "operand that is an address or a pointer, not data; vesk needs it where the address "
                    "registers' size differs from the operation's (it takes an unsized operand's size from "
                    "them)",
    "nasm-o16-o32": "lgdt/lidt/sgdt/sidt with a size keyword other than the mode's: vesk's keyword chooses the "
                    "operand size (24- or 32-bit table base), NASM writes that as an o16/o32 prefix",
    "far32": "in 16-bit mode a far pointer whose offset needs 32 bits is a 16:32 pointer in vesk (kind 11); "
             "NASM takes the mode's width unless told: `dword`",
    "push-imm32": "in 16-bit mode vesk pushes a value that needs 32 bits as a doubleword; NASM truncates it "
                  "to a word unless told `dword`",
    "nosplit": "an index register with a scale and no base ([ecx*2], [ebp*1]) is written [nosplit ...] for "
               "NASM, which would otherwise turn it into base plus index ([ecx+ecx], [ebp]) and so, for ebp, "
               "address the stack segment instead of ds",
    "disp32-16": "in 16-bit mode a bare address beyond -0xFFFF..0xFFFF is a 32-bit displacement (0x67) in "
                 "vesk; NASM needs [dword ...] for that (without it NASM cuts the address to 16 bits)",
    "lar-lsl": "lar and lsl read a 16-bit selector; vesk's table pairs r32 with rm32 (dword), NASM wants the "
               "memory operand sized as the selector (word)",
    "short-range": "a short-only branch (loop, jcxz, ...) to an absolute address out of its reach: NASM cuts "
                   "the displacement without an error and lands elsewhere; vesk reports \"Short jump out of "
                   "range\"",
    "st(i)": "the x87 registers written st(0) to st(7); NASM spells them st0 to st7 only",
    "string-operands": "string instructions with their operands (movs byte [es:di], [fs:si]): NASM has no such "
                       "form and writes the size in the mnemonic, the source segment and the address size as "
                       "prefix words (fs a32 movsb)",
    "sreg-size": "push and pop of a segment register with a size keyword (push dword es): NASM ignores the "
                 "keyword and takes o16/o32 for the stack slot's size",
}

# Statements NASM accepts that vesk's language excludes, with the reason.
EXCLUSIONS = {
    "scale3": ("Invalid arguments in memory operand",
               "NASM rewrites a scale of 3, 5 or 9 as base plus index; vesk takes the x86 scales 1, 2, 4, 8 only"),
    "short-range": ("Short jump out of range", DIFFERENCES["short-range"]),
    "word-imm32": ("You have entered arguments not possible for the instruction",
                   "`word` on a value that needs 32 bits (push word L, L above 64 KiB): NASM cuts the value "
                   "with a warning; vesk refuses it, as it refuses mov ax, 0x12345"),
}

KIND_NAMES = {
    1: "r8", 2: "r16", 3: "r32", 4: "rm8", 5: "rm16", 6: "rm32", 7: "imm8", 8: "imm16", 9: "imm32",
    10: "far16", 11: "far32", 12: "AL", 13: "AX", 14: "EAX", 15: "DX", 16: "sreg", 17: "cr", 18: "dr",
    19: "CL", 20: "farmem16", 21: "farmem32", 22: "st", 23: "ST0", 24: "m64", 25: "m80", 26: "mem",
    27: "1", 28: "moffs8", 29: "moffs16", 30: "moffs32",
}
ENC_REL = 0x02 | 0x04 | 0x08
ENC_STRING = 0x20

R8 = ["al", "cl", "dl", "bl", "ah", "ch", "dh", "bh"]
R16 = ["ax", "cx", "dx", "bx", "sp", "bp", "si", "di"]
R32 = ["eax", "ecx", "edx", "ebx", "esp", "ebp", "esi", "edi"]

# 16-bit addressing: every row of the ModRM table, with no, 8-bit and 16-bit
# displacements, displacements at the 8/16-bit boundary, both orders.
MEM16 = [
    "[bx+si]", "[bx+di]", "[bp+si]", "[bp+di]", "[si]", "[di]", "[bx]", "[bp]", "[bp+0]", "[si+bx]",
    "[di+bp]", "[bx+si+4]", "[bx+di-4]", "[bp+si+127]", "[bp+di-127]", "[si+128]", "[di-128]", "[bp+2]",
    "[bx+300]", "[bp+si+0x1234]", "[bx+0x7FFF]", "[si-300]", "[di+0x8000]", "[bp-2]", "[4]", "[0x7c00]",
    "[0xFFFF]", "[bx+0]", "[bx+si+0]", "[bx + si + 8]", "[4+bx]", "[bp+di+0FFh]",
]
# 32-bit addressing: every base with no, 8-bit and 32-bit displacement,
# [ebp] and [esp], base+index*scale in both orders, index*scale without base.
MEM32 = []
for _r in R32:
    MEM32 += [f"[{_r}]", f"[{_r}+4]", f"[{_r}+1000]"]
MEM32 += [
    "[ebp+0]", "[esp+4]", "[esp+0]", "[ecx-4]", "[edx+127]", "[ebx-128]", "[esp+128]", "[ebp-129]",
    "[esi+0x12345678]", "[edi-1000]", "[eax+200]", "[ebx+ecx]", "[eax+ebx]", "[ebx+ecx*4]", "[ecx*4+ebx]",
    "[ebx+ecx*2+8]", "[8+ebx+ecx*2]", "[ebp+esi*8+1000]", "[esp+eax*1]", "[ecx*4+0x1000]", "[ecx*8]",
    "[edx*2]", "[esi*1]", "[eax*4-8]", "[0x12345678]", "[0x100000]", "[65536]", "[esp+ebp]", "[ebp+esp]",
    "[ebp+eax*4]", "[ebp+eax*4+0]", "[esp+esi*2+4]", "[edi+edi*8+0x7F]", "[2*ecx+ebx]", "[ebx+4*ecx]",
    "[eax+ebx*1+128]", "[ebx+ecx*4-0x80000000]", "[ebp*2]", "[esi+edi*2-128]", "[ebx+ebx]", "[esi+esi*2]",
    "[ebp+ebp*4+8]", "[eax+eax]",
]
MEMS = MEM16 + MEM32
# Bare addresses: the offsets of mov's accumulator forms, with overrides and
# written address sizes.
MOFFS = ["[4]", "[0]", "[-4]", "[0x7c00]", "[0xFFFF]", "[0x100000]", "[es:0x100]", "[fs:0x1234]", "[gs:4]",
         "[cs:0xFFFF]", "[word 0x100]", "[dword 0x100]", "[0x12345678]"]

IMM8 = ["0", "1", "127", "-1", "-127", "-128", "128", "255", "'A'", "0x7F", "0x80", "0FFh"]
IMM16 = IMM8 + ["256", "300", "32767", "32768", "-129", "-32768", "65535", "0xFFFF", "0x1234", "-256",
                "0xFF80"]
IMM32 = IMM16 + ["65536", "0x7FFFFFFF", "0x80000000", "0xFFFFFFFF", "-65536", "0x12345678", "100000",
                 "-2147483647", "0xFFFFFF80"]
COUNTS = ["0", "1", "3", "31", "255"]
PORTS = ["0", "0x60", "127", "128", "255"]
BIT_INDEXES = ["0", "7", "31", "255"]

# Mnemonics tried with every memory operand; the others with a rotating few.
RICH = {"mov", "lea", "add", "cmp", "push", "pop", "inc", "movzx", "movsx", "jmp", "call", "shl", "sar",
        "test", "xchg"}
SIZE_WORD = {8: "byte", 16: "word", 32: "dword"}
POINTER_OPS = {"lds", "les", "lss", "lfs", "lgs", "bound", "lea"}
TABLE_OPS = {"lgdt", "lidt", "sgdt", "sidt"}
# The x87 forms that are fwait and the instruction (fstsw is 9B DF E0).
WAIT_OPS = {"fstsw", "fstcw", "fstenv", "fsave"}


class Case:
    __slots__ = ("id", "mode", "org", "vesk", "nasm", "steps", "origin", "note", "excluded")

    def __init__(self, mode, vesk, nasm=None, org=None, steps=1, origin="", note=None, excluded=None):
        self.id = 0
        self.mode = mode
        self.org = org
        self.vesk = vesk if isinstance(vesk, list) else [vesk]
        nasm = nasm if nasm is not None else vesk
        self.nasm = nasm if isinstance(nasm, list) else [nasm]
        self.steps = steps
        self.origin = origin
        self.note = note
        self.excluded = excluded


def run(cmd, **kw):
    return subprocess.run(cmd, check=True, capture_output=True, text=True, **kw).stdout


def to_int(text):
    t = text.strip()
    neg = t.startswith("-")
    if neg:
        t = t[1:]
    if len(t) == 3 and t[0] == t[2] == "'":
        v = ord(t[1])
    elif t.lower().startswith("0x"):
        v = int(t, 16)
    elif t.endswith("h"):
        v = int(t[:-1], 16)
    else:
        v = int(t)
    return -v if neg else v


def fits(value_text, size):
    v = to_int(value_text)
    if v >= 1 << 31:
        v -= 1 << 32  # vesk's values are 32-bit two's complement: 0xFFFFFFFF is -1
    if size == 8:
        return -128 <= v <= 255
    if size == 16:
        return -32768 <= v <= 65535
    return -(1 << 31) <= v <= 0xFFFFFFFF


ALL_REGS = set(R8 + R16 + R32)


def nasm_memory(line, mode):
    """The NASM spelling of a statement's memory operand, and the difference it shows."""
    note = None

    def fix(m):
        nonlocal note
        inner = m.group(1)
        parts = [p.strip().lower() for p in re.split(r"[+\-*]", inner.split(":")[-1])]
        regs = [p for p in parts if p in ALL_REGS]
        if len(regs) == 1 and "*" in inner:
            note = "nosplit"
            return "[nosplit " + inner + "]"
        if not regs and mode == 16:
            try:
                value = to_int(inner.split(":")[-1])
            except ValueError:
                return m.group(0)
            if not -0xFFFF <= value <= 0xFFFF:
                note = "disp32-16"
                return "[dword " + inner + "]"
        return m.group(0)

    return re.sub(r"\[([^\]]*)\]", fix, line), note


# --------------------------------------------------------------------------
# Corpus


class Corpus:
    def __init__(self, forms, simple):
        self.forms = forms
        self.simple = simple
        self.cases = []
        self.seen = set()
        self.rotor = 0
        self.row_cases = {}  # (mode, row index) -> number of cases

    def add(self, case, row=None):
        if case.org is None and case.mode == 32:
            case.org = ORG32
        # fwait is an instruction of its own: run it and the one it waits for.
        first = case.vesk[0].split()
        if first and first[0] in WAIT_OPS and case.steps == 1:
            case.steps = 2
        fixed = []
        for line in case.nasm:
            text, note = nasm_memory(line, case.mode)
            fixed.append(text)
            if note and not case.note:
                case.note = note
        case.nasm = fixed
        key = (case.mode, case.org, tuple(case.vesk))
        if key in self.seen:
            if row is not None:
                self.row_cases[(case.mode, row)] = self.row_cases.get((case.mode, row), 0) + 1
            return
        self.seen.add(key)
        case.id = len(self.cases)
        self.cases.append(case)
        if row is not None:
            self.row_cases[(case.mode, row)] = self.row_cases.get((case.mode, row), 0) + 1

    def pick(self, items, n):
        out = []
        for _ in range(n):
            out.append(items[self.rotor % len(items)])
            self.rotor += 1
        return out

    # Operand texts for a kind of a row: (vesk text, nasm text, note).
    def operands(self, name, kind, size, mode, rich):
        keyword = SIZE_WORD.get(size, "")
        if kind == 1:
            return [(r, r, None) for r in ["cl", "bh", "al"]]
        if kind == 2:
            return [(r, r, None) for r in ["cx", "bp", "di", "ax"]]
        if kind == 3:
            return [(r, r, None) for r in ["ecx", "esp", "edi", "eax"]]
        if kind in (4, 5, 6):
            keyword = {4: "byte", 5: "word", 6: "dword"}[kind]
            regs = {4: ["dl", "ah"], 5: ["si", "ax"], 6: ["esi", "eax"]}[kind]
            mems = MEMS if rich else self.pick(MEM16, 3) + self.pick(MEM32, 3)
            out = [(r, r, None) for r in regs]
            for m in mems:
                if name in POINTER_OPS:
                    out.append((f"{keyword} {m}", m, "nasm-no-size"))
                elif name in TABLE_OPS:
                    out.append((m, m, None))
                    other = 32 if mode == 16 else 16
                    out.append((f"{SIZE_WORD[other]} {m}", f"o{other}! {m}", "nasm-o16-o32"))
                elif name in ("lar", "lsl") and kind == 6:
                    out.append((f"dword {m}", f"word {m}", "lar-lsl"))
                else:
                    out.append((f"{keyword} {m}", f"{keyword} {m}", None))
            return out
        if kind in (7, 8, 9):
            values = {8: IMM8, 16: IMM16, 32: IMM32}.get(size, IMM32)
            return [(v, v, None) for v in values if fits(v, size if size else 32)]
        if kind == 12:
            return [("al", "al", None)]
        if kind == 13:
            return [("ax", "ax", None)]
        if kind == 14:
            return [("eax", "eax", None)]
        if kind == 15:
            return [("dx", "dx", None)]
        if kind == 19:
            return [("cl", "cl", None)]
        if kind == 27:
            return [("1", "1", None)]
        if kind in (28, 29, 30):
            keyword = {28: "byte", 29: "word", 30: "dword"}[kind]
            return [(f"{keyword} {m}", f"{keyword} {m}", None) for m in MOFFS] + [(m, m, None) for m in MOFFS[:4]]
        if kind == 22:
            return [("st1", "st1", None), ("st(3)", "st3", "st(i)"), ("st7", "st7", None), ("st0", "st0", None)]
        if kind == 23:
            return [("st0", "st0", None), ("st(0)", "st0", "st(i)")]
        if kind in (24, 25, 26):
            keyword = {24: "qword ", 25: "tword ", 26: ""}[kind]
            mems = MEMS if rich else self.pick(MEM16, 3) + self.pick(MEM32, 3)
            return [(f"{keyword}{m}", f"{keyword}{m}", None) for m in mems]
        if kind == 16:
            return [(s, s, None) for s in ["es", "ss", "ds", "fs", "gs", "cs"]]
        if kind == 17:
            return [(c, c, None) for c in ["cr0", "cr2", "cr3", "cr4"]]
        if kind == 18:
            return [(d, d, None) for d in ["dr0", "dr1", "dr2", "dr3", "dr6", "dr7"]]
        return []

    @staticmethod
    def row_size(k1, k2):
        for k in (k1, k2):
            if k in (1, 4, 12, 28):
                return 8
            if k in (2, 5, 13, 29):
                return 16
            if k in (3, 6, 14, 30):
                return 32
        return 0

    def far_cases(self, name, mode, row):
        offsets16 = ["0x10:0x100", "0x1234:0xFFFF", "0:0x7c00", "0xFFFF:0"]
        offsets32 = ["0x8:0x10000", "0x10:0xFFFFFFFF", "0x18:0x12345678"]
        # The offset is as wide as the mode's unless `word` or `dword` says.
        for p in offsets16:
            self.add(Case(mode, f"{name} {p}", origin="far"), row)
            self.add(Case(mode, f"{name} word {p}", origin="far word"), row)
            self.add(Case(mode, f"{name} dword {p}", origin="far dword"), row)
        for p in offsets32:
            if mode == 32:
                self.add(Case(mode, f"{name} {p}", origin="far32"), row)
            else:
                self.add(Case(mode, f"{name} {p}", f"{name} dword {p}", origin="far32", note="far32"), row)

    def rows(self):
        for index, (name, k1, k2, enc, _sx, _op, k3) in enumerate(self.forms):
            if enc & ENC_REL:
                continue
            for mode in (16, 32):
                if enc & ENC_STRING:
                    self.string_row(index, name, k1, k2, mode)
                elif k3:
                    self.three_operand_row(index, name, k1, k2, k3, mode)
                else:
                    self.row(index, name, k1, k2, mode)

    def three_operand_row(self, index, name, k1, k2, k3, mode):
        size = self.row_size(k1, k2)
        origin = f"{name} {KIND_NAMES[k1]}, {KIND_NAMES[k2]}, {KIND_NAMES[k3]}"
        ops1 = self.operands(name, k1, size, mode, False)
        ops2 = self.operands(name, k2, size, mode, False)
        if k3 == 19:
            ops3 = [("cl", "cl", None)]
        elif name in ("shld", "shrd"):
            ops3 = [(v, v, None) for v in COUNTS + ["15", "16"]]
        else:
            ops3 = self.operands(name, k3, size, mode, False)
        count = max(len(ops1), len(ops2), len(ops3))
        for i in range(count):
            (t1, n1, a), (t2, n2, b), (t3, n3, c) = ops1[i % len(ops1)], ops2[i % len(ops2)], ops3[i % len(ops3)]
            self.add(Case(mode, f"{name} {t1}, {t2}, {t3}", f"{name} {n1}, {n2}, {n3}", origin=origin,
                          note=a or b or c), index)

    # String instructions with their operands: every operand size, address
    # size and source segment; NASM writes them as prefix words and the
    # sized mnemonic.
    def string_row(self, index, name, k1, k2, mode):
        size = self.row_size(k1, k2)
        keyword = SIZE_WORD[size]
        suffix = {8: "b", 16: "w", 32: "d"}[size]
        for addr in (16, 32):
            si, di = ("si", "di") if addr == 16 else ("esi", "edi")
            prefix = "" if addr == mode else f"a{addr} "
            for seg in ("", "es:", "fs:", "cs:"):
                src = f"[{seg}{si}]"
                dst = f"[es:{di}]" if seg != "es:" else f"[{di}]"
                seg_word = f"{seg[:-1]} " if seg else ""
                operands = {
                    "movs": f"{keyword} {dst}, {src}", "cmps": f"{keyword} {src}, {dst}", "lods": f"{keyword} {src}",
                    "stos": f"{keyword} {dst}", "scas": f"{keyword} {dst}", "ins": f"{keyword} {dst}, dx",
                    "outs": f"dx, {keyword} {src}",
                }[name]
                uses_source = name in ("movs", "cmps", "lods", "outs")
                if not uses_source and seg:
                    continue
                for rep_word in ("", "rep "):
                    if rep_word and name in ("cmps", "scas"):
                        rep_word = "repe "
                    nasm = f"{rep_word}{seg_word if uses_source else ''}{prefix}{name}{suffix}"
                    self.add(Case(mode, f"{rep_word}{name} {operands}", nasm, origin=f"{name} {keyword} a{addr}",
                                  note="string-operands"), index)

    def row(self, index, name, k1, k2, mode):
        rich = name in RICH
        size = self.row_size(k1, k2)
        origin = f"{name} {KIND_NAMES.get(k1, '')}, {KIND_NAMES.get(k2, '')}".rstrip(", ")
        if k1 in (10, 11):
            self.far_cases(name, mode, index)
            return
        if name == "push" and k1 in (7, 8, 9):
            self.push_immediates(mode, index)
            return
        if name in ("int",):
            for v in ["0", "3", "0x21", "128", "255"]:
                self.add(Case(mode, f"int {v}", origin=origin), index)
            return
        if k1 in (20, 21):
            for m in self.pick(MEM16, 3) + self.pick(MEM32, 3):
                sized = f"{name} far {SIZE_WORD[16 if k1 == 20 else 32]} {m}"
                self.add(Case(mode, sized, origin=origin), index)
                if (k1 == 20) == (mode == 16):
                    self.add(Case(mode, f"{name} far {m}", origin=origin), index)
            return
        if name in ("ret", "retf", "retn"):
            for v in ["0", "8", "127", "128", "255", "256", "65535"]:
                self.add(Case(mode, f"{name} {v}", origin=origin), index)
            return
        if name == "enter":
            for a, b in [("16", "0"), ("0", "1"), ("65535", "31"), ("300", "255"), ("128", "127")]:
                self.add(Case(mode, f"enter {a}, {b}", origin=origin), index)
            return
        if name in ("in", "out") and 7 in (k1, k2):
            acc = {12: "al", 13: "ax", 14: "eax"}[k2 if name == "out" else k1]
            for p in PORTS:
                text = f"in {acc}, {p}" if name == "in" else f"out {p}, {acc}"
                self.add(Case(mode, text, origin=origin), index)
            return
        if k2 == 7 and name in ("rol", "ror", "rcl", "rcr", "shl", "sal", "shr", "sar"):
            values = COUNTS
        elif k2 == 7 and name in ("bt", "bts", "btr", "btc"):
            values = BIT_INDEXES
        else:
            values = None

        ops1 = self.operands(name, k1, size, mode, rich)
        if k2 == 0:
            for t, n, note in ops1:
                nasm = f"{name} {n}"
                if "! " in n:  # an o16/o32 prefix goes before the mnemonic in NASM
                    o, n = n.split("! ", 1)
                    nasm = f"{o} {name} {n}"
                self.add(Case(mode, f"{name} {t}", nasm, origin=origin, note=note), index)
            return
        if values is not None:
            ops2 = [(v, v, None) for v in values]
        else:
            ops2 = self.operands(name, k2, size, mode, rich)
        # Pair every operand of each side with one of the other, in turn.
        pairs = []
        for i, a in enumerate(ops1):
            pairs.append((a, ops2[i % len(ops2)]))
        for j, b in enumerate(ops2):
            pairs.append((ops1[j % len(ops1)], b))
        for (t1, n1, note1), (t2, n2, note2) in pairs:
            if k1 == 16 and t1 == "cs":
                continue  # a move to cs is no instruction
            note = note1 or note2
            self.add(Case(mode, f"{name} {t1}, {t2}", f"{name} {n1}, {n2}", origin=origin, note=note), index)

    def push_immediates(self, mode, row):
        for v in IMM32:
            big = not fits(v, 16)
            if mode == 16 and big:
                self.add(Case(mode, f"push {v}", f"push dword {v}", origin="push imm", note="push-imm32"), row)
            else:
                self.add(Case(mode, f"push {v}", origin="push imm"), row)
            if fits(v, 16):
                self.add(Case(mode, f"push word {v}", origin="push word imm"), row)
            self.add(Case(mode, f"push dword {v}", origin="push dword imm"), row)

    # Relative branches: labels forward and backward across the short/near
    # boundary, numeric targets, equ targets, $-relative targets.
    def branches(self):
        relative = {}
        for index, (name, k1, k2, enc, _sx, _op, _k3) in enumerate(self.forms):
            if enc & ENC_REL:
                relative.setdefault(name, []).append(index)
        for name, rows in relative.items():
            short_only = all(self.forms[r][3] & 0x02 for r in rows)
            for mode in (16, 32):
                prefix = 1 if (name == "jcxz" and mode == 32) or (name == "jecxz" and mode == 16) else 0
                short_len = 2 + prefix
                ins = lambda t: f"{name} {t}"  # noqa: E731
                for r in rows:
                    self.row_cases[(mode, r)] = self.row_cases.get((mode, r), 0)
                # Forward: n bytes between the end of the instruction and L.
                for n in (0, 5, 127, 128, 300, 1000):
                    case = Case(mode, [ins("L@"), f"times {n} nop", "L@: nop"], org="0x1000", steps=1,
                                origin=f"{name} forward {n}")
                    self.add_branch(case, rows)
                # Backward: n nops from L to the instruction.
                for n in (0, 126 - prefix, 127 - prefix, 300):
                    case = Case(mode, ["L@:", f"times {n} nop", ins("L@")], org="0x1000", steps=n + 1,
                                origin=f"{name} backward {n}")
                    self.add_branch(case, rows)
                # $-relative targets.
                for d in (2, short_len + 127, short_len + 128, short_len - 128, short_len - 129):
                    sign = "+" if d >= 0 else "-"
                    case = Case(mode, ins(f"${sign}{abs(d)}"), org="0x2000", origin=f"{name} $-relative")
                    self.add_branch(case, rows)
                # Numeric and equ targets, from 0x1000.
                base = 0x1000
                end = base + short_len
                targets = [end + 127, end + 128, end - 128, end - 129, end + 1, 0x10, 0xFFF0]
                if mode == 32:
                    targets += [0x12345678, 0x10000]
                for t in targets:
                    d = t - end
                    if mode == 16:
                        d = (d + 0x8000) % 0x10000 - 0x8000
                    out_of_reach = "short-range" if short_only and not -128 <= d <= 127 else None
                    case = Case(mode, ins(f"0x{t:X}"), org="0x1000", origin=f"{name} numeric",
                                excluded=out_of_reach)
                    self.add_branch(case, rows)
                    case = Case(mode, [ins("T@"), f"T@ equ 0x{t:X}"], org="0x1000", origin=f"{name} equ",
                                excluded=out_of_reach)
                    self.add_branch(case, rows)
                if mode == 16 and not short_only:
                    # A target above 0xFFFF from 16-bit code: the distance modulo 64 KiB.
                    case = Case(mode, ins("0x12345"), org="0x1000", origin=f"{name} above 64K")
                    self.add_branch(case, rows)
                    # The displacement wraps at 64 KiB.
                    case = Case(mode, ins("0x100"), org="0xF000", origin=f"{name} wrap")
                    self.add_branch(case, rows)

    # loop and its kin with the counter written: cx or ecx, the address size.
    def loop_counters(self):
        for index, (name, k1, k2, enc, _sx, _op, _k3) in enumerate(self.forms):
            if not enc & ENC_REL or k2 not in (2, 3):
                continue
            counter = "cx" if k2 == 2 else "ecx"
            for mode in (16, 32):
                for n in (0, 5, 100):
                    self.add(Case(mode, [f"{name} L@, {counter}", f"times {n} nop", "L@: nop"], org="0x1000",
                                  origin=f"{name} counter forward"), index)
                for n in (0, 3, 100):
                    self.add(Case(mode, ["L@:", f"times {n} nop", f"{name} L@, {counter}"], org="0x1000",
                                  steps=n + 1, origin=f"{name} counter backward"), index)
                self.add(Case(mode, f"{name} $, {counter}", org="0x2000", origin=f"{name} counter $"), index)

    def add_branch(self, case, rows):
        self.add(case)
        for r in rows:
            self.row_cases[(case.mode, r)] = self.row_cases.get((case.mode, r), 0) + 1

    def zero_operand(self):
        for name, _size, _op in self.simple:
            for mode in (16, 32):
                self.add(Case(mode, name, origin="zero-operand"))

    def prefixes(self):
        stmts = [
            "rep movsb", "rep stosd", "repne scasb", "repe cmpsw", "lock add word [bx], ax",
            "lock inc dword [ebx]", "lock xchg [esi+4], eax", "mov ax, [es:bx]", "mov eax, [fs:ebx+ecx*4]",
            "mov al, byte [cs:0x10]", "mov byte [gs:edi], al", "mov ax, [ss:bp+2]", "mov ax, [ds:bp]",
            "add dword [es:bp+di+4], 5", "push word [cs:bx]", "jmp word [ss:bx]",
        ]
        for mode in (16, 32):
            for s in stmts:
                self.add(Case(mode, s, origin="prefixes and overrides"))

    def specials(self):
        # Exclusions: NASM extensions that vesk's language leaves out.
        for mode in (16, 32):
            for m in ["[ebx+ecx*3]", "[eax*5]", "[ecx*9+4]"]:
                self.add(Case(mode, f"mov eax, dword {m}", origin="scale 3/5/9", excluded="scale3"))
            # Forms that neither accepts: errors of the language.
            for m in ["[esp*2]", "[ebx+esp*4]", "[bx+si*2]", "[bx-si]", "[bx+bp]", "[si+di]", "[ax]", "[bx+bx]",
                      "[0]", "[esp+esp]",
                      "[eax+ebx+ecx]", "[ebx+ecx*16]", "[bx+ebx]", "[sp]", "[sp+2]"]:
                self.add(Case(mode, f"mov ax, word {m}", origin="invalid memory operands"))

    def symbols(self):
        # Values written as names (equ constants, defined before and after
        # use) and labels as addresses and displacements.
        values = ["5", "127", "128", "200", "255", "256", "0xA0", "65535", "65536", "-1", "-128", "0x12345678"]
        for mode in (16, 32):
            for v in values:
                for stmt in ["add bx, X@", "add eax, X@", "push X@", "cmp byte [bx], X@", "and ecx, X@",
                             "mov ax, word [bx+X@]", "mov eax, dword [ebx+X@]", "mov dl, byte [esi+X@]",
                             "sub word [bp+di], X@", "mov word [X@], 1"]:
                    if stmt.startswith(("cmp byte", "mov dl")) and not fits(v, 8):
                        continue
                    if ("bx" in stmt.split(",")[0] or "word" in stmt or stmt.startswith("push")) and \
                            not fits(v, 16) and "[" not in stmt:
                        continue
                    if "[X@]" in stmt and not fits(v, 16) and mode == 16:
                        continue
                    if stmt.startswith("push") and mode == 16 and not fits(v, 16):
                        continue
                    if "[bx+X@]" in stmt or "[bp+di]" in stmt or "[X@]" in stmt:
                        if not fits(v, 16):
                            continue
                    self.add(Case(mode, [f"X@ equ {v}", stmt], origin="equ value before"))
                    self.add(Case(mode, [stmt, f"X@ equ {v}"], origin="equ value after"))
            # (Not the accumulator with a bare address: NASM takes its moffs
            # form, which vesk's table has not, and the lengths would differ.)
            for stmt in ["mov cx, word [L@]", "mov edx, dword [L@]", "mov ax, word [bx+L@]", "lea esi, [ebx+L@]",
                         "mov word [L@], 0x1234", "push word L@", "push dword L@", "mov ecx, L@",
                         "add dword [L@+4], 200", "mov eax, dword [L@+ecx*4]", "mov edx, dword [ecx*4+L@]",
                         "mov al, byte [L@+ebx]", "mov cx, word [L@+si]", "mov cx, word [bx+si+L@]",
                         "jmp dword [L@+eax*4]", "mov ecx, dword [ebp+L@-4]", "cmp byte [L@+2], 'A'"]:
                # A label after the statement moves with the statement's length,
                # so these must be identical; 32-bit code lies above 64 KiB,
                # where an address needs 32 bits.
                org = "0x1000" if mode == 16 else "0x40001000"
                inside = re.split(r"[\[\]+*\-]", stmt.split("[", 1)[-1]) if "[" in stmt else []
                if mode == 16 or not set(inside) & set(R16):  # [bx+disp32] has no encoding
                    excluded = "word-imm32" if mode == 32 and "word L@" in stmt else None
                    self.add(Case(mode, [stmt, "times 100 nop", "L@: dw 0"], org=org, origin="label after",
                                  excluded=excluded))
                # A label before it stays put: run the nops in front, then it.
                self.add(Case(mode, ["L@: times 8 nop", "times 100 nop", stmt], org="0x1000", steps=109,
                              origin="label before"))
                self.add(Case(mode, ["L@: times 8 nop", stmt], org="0x7c00", steps=9, origin="label before"))

    def segments_and_far_labels(self):
        for mode in (16, 32):
            for sreg in ["cs", "ss", "ds", "es", "fs", "gs"]:
                self.add(Case(mode, f"push {sreg}", origin="push sreg"))
                if sreg != "cs":
                    self.add(Case(mode, f"pop {sreg}", origin="pop sreg"))
                # A size keyword gives the stack slot's size.
                for kw, size in (("word", 16), ("dword", 32)):
                    nasm_word = "" if size == mode else f"o{size} "
                    self.add(Case(mode, f"push {kw} {sreg}", f"{nasm_word}push {sreg}", origin="push sized sreg",
                                  note="sreg-size"))
                    if sreg != "cs":
                        self.add(Case(mode, f"pop {kw} {sreg}", f"{nasm_word}pop {sreg}", origin="pop sized sreg",
                                      note="sreg-size"))
            # Far pointers to labels: the offset is as wide as the mode's, and
            # 32 bits where its value needs them, also when the label is
            # defined after the jump.
            for name in ("jmp", "call"):
                self.add(Case(mode, [f"{name} 0x08:L@", "times 10 nop", "L@: nop"], org="0x7c00",
                              origin="far to label"))
                self.add(Case(mode, [f"{name} word 0x08:L@", "times 10 nop", "L@: nop"], org="0x7c00",
                              origin="far word to label"))
                self.add(Case(mode, [f"{name} 0x08:L@", "times 100 nop", "L@: nop"], org="0xFFF0",
                              origin="far to label above 64K", note="far32" if mode == 16 else None,
                              nasm=[f"{name} {'dword ' if mode == 16 else ''}0x08:L@", "times 100 nop",
                                    "L@: nop"]))
                self.add(Case(mode, [f"{name} dword 0x08:L@", "times 10 nop", "L@: nop"], org="0x7c00",
                              origin="far dword to label"))
            # Branch keywords: short, near, and a size keyword for the near
            # form of that width (NASM takes a bare size keyword on jmp and
            # call only, and `short` on no short-only branch).
            for kw in ["short", "near", "word", "dword", "near word", "near dword"]:
                for name in ("jmp", "jz", "call"):
                    if (kw == "short" and name == "call") or (kw in ("word", "dword") and name == "jz"):
                        continue
                    for lines, steps in ([[f"{name} {kw} L@", "times 10 nop", "L@: nop"], 1],
                                         [["L@: nop", f"{name} {kw} L@"], 2]):
                        self.add(Case(mode, lines, org="0x1000", steps=steps, origin="branch keyword"))

    def everyday(self):
        """Statements as people write them: memory sizes taken from the other
        operand, prefix words, far pointers in memory, addresses as written."""
        sized = [
            "mov al, [bx]", "mov [bx+si+4], dl", "cmp al, [si]", "add [di], ah", "mov ax, [ebx]",
            "mov eax, [bp+4]", "xchg [bx], cl", "test [si], al", "sub [ebx+ecx*2], dx", "mov [edi], esi",
            "cmp [si], byte 0", "mov [bx], byte 5", "mov [bx], word 5", "mov [bx], dword 5", "add [bx], byte 1",
            "and [ebx], byte 0x7F", "cmp [bx], word 300", "movzx ax, [bx]", "movsx eax, [ebx+2]",
            "sldt [ebx]", "sldt [bx]", "lldt [bx]", "ltr [esi]", "smsw [bx]", "lmsw [ebx]", "setz [bx]",
            "bt [bx], eax", "lea eax, [bx+si]", "mov byte cl, [bx]", "mov [bx], byte dl", "mov dword [bx], eax",
            "mov ax, [0]", "mov ax, [es:0]", "mov eax, [fs:0]", "mov al, [bx+(2*3)]", "mov al, [2*4+bx]",
            "mov al, [di-(8-2)]", "mov ax, [word bp-0x5e]", "mov word [word bp-0x5e], es",
            "mov ax, [byte bp+4]", "mov ax, [dword 0x1234]", "mov ax, [word bx]", "mov ax, [dword ebx+4]",
            "mov ax, [byte ebx+4]", "mov eax, [dword ebp]", "shl dx, cl", "rol dx, cl", "sar edx, cl",
            "shr dx, 3", "xchg ax, dx", "in ax, dx", "out dx, al",
        ]
        prefixed = [
            "es lodsb", "es mov ax, [di]", "ES LODSB", "cs movsw", "a32 rep movsb", "rep a32 movsb", "a32 lodsb",
            "a16 lodsb", "o32 lodsd", "o16 lodsw", "o32 retf", "o16 retf", "o32 iret", "o16 iret", "o32 pusha",
            "o16 popa", "o32 push 5", "o16 push 5", "o32 push es", "o16 push ds", "fs mov eax, [ebx]",
            "gs rep stosb", "lock es add [bx], ax", "a32 es rep movsb", "o32 cwd", "o16 cbw", "iretw", "iretd",
            "pushaw", "pushad", "popaw", "popad", "pushfw", "pushfd", "popfw", "popfd", "retn", "retn 8",
        ]
        for mode in (16, 32):
            for stmt in sized + prefixed:
                self.add(Case(mode, stmt, origin="everyday statements"))
        # 16-bit code placed above 64 KiB: branches by their distance alone
        # (the bytes only: the emulator runs 16-bit code with cs 0).
        for lines in (["L@: loop L@"], ["call F@", "times 20 nop", "F@: ret"], ["jmp L@", "times 20 nop", "L@: nop"],
                      ["jz L@", "times 200 nop", "L@: nop"], ["L@: nop", "jcxz L@"]):
            for org in ("0xFFF0", "0x1FFF0", "0x12340"):
                self.add(Case(16, lines, org=org, origin="16-bit code above 64K"))

    def random_operands(self, count):
        """Statements with random memory operands: any base, index, scale and
        displacement, written in a random order, with random overrides."""
        rng = random.Random(20261222)
        pairs16 = [["bx", "si"], ["bx", "di"], ["bp", "si"], ["bp", "di"], ["si"], ["di"], ["bx"], ["bp"], []]
        disps = [0, 1, -1, 127, -128, 128, -129, 255, 256, 32767, -32768, 65535, 65536, 0x7FFFFFFF,
                 -0x80000000, 0x12345678]
        statements = [
            ("mov {r32}, dword {m}", 32), ("mov word {m}, {r16}", 16), ("add byte {m}, {i8}", 8),
            ("cmp dword {m}, {i32}", 32), ("lea {r32}, dword {m}", 0), ("push word {m}", 16), ("inc byte {m}", 8),
            ("movzx {r32}, word {m}", 16), ("xchg {r16}, word {m}", 16), ("shl dword {m}, {i8}", 32),
            ("test word {m}, {i16}", 16), ("sub {r8}, byte {m}", 8), ("imul {r32}, dword {m}", 32),
            ("bts dword {m}, {r32}", 32), ("pop dword {m}", 32), ("jmp word {m}", 16), ("call dword {m}", 32),
        ]
        for _ in range(count):
            mode = rng.choice((16, 32))
            if rng.random() < 0.35:
                regs = list(rng.choice(pairs16))
                disp = rng.choice([0, 0, 4, -4, 127, -127, 128, 300, -300, 0x7FFF, 0xFFFF, 0x1234])
                terms = regs + ([str(disp)] if disp > 0 or (disp == 0 and not regs) else [])
                if disp < 0:
                    terms.append(str(disp))
                if not regs and disp == 0:
                    continue
            else:
                base = rng.choice(R32 + [None, None])
                index = rng.choice([r for r in R32 if r != "esp"] + [None, None])
                scale = rng.choice([1, 2, 4, 8])
                disp = rng.choice(disps + [rng.randrange(-2 ** 31, 2 ** 31)])
                terms = []
                if base:
                    terms.append(base)
                if index:
                    terms.append(rng.choice([f"{index}*{scale}", f"{scale}*{index}"]) if scale != 1 or
                                 rng.random() < 0.5 else index)
                if disp or not terms:
                    terms.append(str(disp))
                if not base and not index and disp == 0:
                    continue
            rng.shuffle(terms)
            text = ""
            for t in terms:
                if not text:
                    text = t
                elif t.startswith("-"):
                    text += t
                else:
                    text += "+" + t
            if rng.random() < 0.15:
                text = rng.choice(["es:", "cs:", "ss:", "ds:", "fs:", "gs:"]) + text
            m = f"[{text}]"
            template, _size = rng.choice(statements)
            stmt = template.format(m=m, r32=rng.choice(R32), r16=rng.choice(R16), r8=rng.choice(R8),
                                   i8=rng.choice(["0", "1", "-1", "127", "-128", "255", "7"]),
                                   i16=rng.choice(["0", "-1", "300", "65535", "-32768"]),
                                   i32=rng.choice(["0", "-1", "127", "128", "0x7FFFFFFF", "0xFFFFFFFF", "-129"]))
            nasm, note = stmt, None
            if template.startswith("lea"):
                nasm, note = stmt.replace(", dword [", ", ["), "nasm-no-size"
            self.add(Case(mode, stmt, nasm, origin="random memory operand", note=note))

    def build(self):
        self.random_operands(4000)
        self.segments_and_far_labels()
        self.symbols()
        self.rows()
        self.branches()
        self.loop_counters()
        self.zero_operand()
        self.everyday()
        self.prefixes()
        self.specials()
        return self.cases


def read_tables(tool):
    forms = []
    for line in run([tool, "forms"]).splitlines():
        name, k1, k2, enc, sx, op, k3 = line.split()
        forms.append((name, int(k1), int(k2), int(enc), int(sx), op, int(k3)))
    simple = []
    for line in run([tool, "simple"]).splitlines():
        name, size, op = line.split()
        simple.append((name, int(size), op))
    return forms, simple


# --------------------------------------------------------------------------
# Assembling


def expand(lines, case_id):
    return [l.replace("@", f"_{case_id}") for l in lines]


def assemble_vesk(tool, cases):
    text = "".join(f"{c.id}\t{c.mode}\t{c.org or ''}\t{' | '.join(expand(c.vesk, c.id))}\n" for c in cases)
    out = subprocess.run([tool, "assemble"], input=text, capture_output=True, text=True, check=True).stdout
    results = {}
    for line in out.splitlines():
        cid, status, rest = line.split("\t", 2)
        results[int(cid)] = (bytes.fromhex(rest) if status == "OK" else None, rest if status == "ERR" else "")
    return results


MAP_ROW = re.compile(r"^\s*([0-9A-Fa-f]+)\s+([0-9A-Fa-f]+)\s+([0-9A-Fa-f]+)\s+([0-9A-Fa-f]+)\s+\S+\s+c(\d+)\s*$")


def nasm_batch(args):
    workdir, mode, batch, nasm = args
    tag = f"b{mode}_{batch[0].id}"
    src = os.path.join(workdir, tag + ".asm")
    out = os.path.join(workdir, tag + ".bin")
    mapf = os.path.join(workdir, tag + ".map")
    errors = {}
    warnings = {}
    for _attempt in range(4):
        lines = [f"[map sections {mapf}]", f"bits {mode}"]
        owner = {}
        for c in batch:
            lines.append(f"section c{c.id} vstart={c.org or '0'} align=1")
            for l in expand(c.nasm, c.id):
                owner[len(lines) + 1] = c.id
                lines.append(";" if c.id in errors else l)
        with open(src, "w") as f:
            f.write("\n".join(lines) + "\n")
        p = subprocess.run([nasm, "-f", "bin", "-o", out, src], capture_output=True, text=True)
        new_errors = False
        for m in re.finditer(r"^[^\n]*?:(\d+): (error|warning): ([^\n]*)$", p.stdout + p.stderr, re.M):
            cid = owner.get(int(m.group(1)))
            if cid is None:
                continue
            if m.group(2) == "error":
                if cid not in errors:
                    errors[cid] = m.group(3)
                    new_errors = True
            else:
                warnings.setdefault(cid, m.group(3))
        if p.returncode == 0 and not new_errors:
            break
        if not new_errors:
            raise RuntimeError(f"nasm failed on {src}:\n{p.stdout}{p.stderr}")
    with open(out, "rb") as f:
        image = f.read()
    results = {}
    with open(mapf) as f:
        for line in f:
            m = MAP_ROW.match(line)
            if m:
                start, length, cid = int(m.group(2), 16), int(m.group(4), 16), int(m.group(5))
                results[cid] = image[start:start + length]
    final = {}
    for c in batch:
        if c.id in errors:
            final[c.id] = (None, errors[c.id], warnings.get(c.id))
        else:
            final[c.id] = (results.get(c.id, b""), "", warnings.get(c.id))
    return final


def assemble_nasm(nasm, cases, workdir, jobs):
    batches = []
    for mode in (16, 32):
        mine = [c for c in cases if c.mode == mode]
        for i in range(0, len(mine), 600):
            batches.append((workdir, mode, mine[i:i + 600], nasm))
    results = {}
    with concurrent.futures.ThreadPoolExecutor(max_workers=jobs) as pool:
        for r in pool.map(nasm_batch, batches):
            results.update(r)
    return results


# --------------------------------------------------------------------------
# Emulation

try:
    import unicorn
    from unicorn import x86_const as X
except ImportError:  # reported when an emulation is needed
    unicorn = None

GPR = ["EAX", "ECX", "EDX", "EBX", "ESP", "EBP", "ESI", "EDI"]
SEGS = ["ES", "CS", "SS", "DS", "FS", "GS"]
FLAG_MASK = 0x0CD5  # CF PF AF ZF SF DF OF
# 16-bit code runs with cs 0; the data segments lie at 0x20000 and above.
# Cases without an origin of their own (no relative branch) run so that both
# encodings end at the same address, which makes return addresses and the
# next instruction comparable: before END16 or END32.
END16 = 0xE100
END32 = 0x40000100
# Where 32-bit cases without an origin of their own are assembled and run.
ORG32 = "0x40000000"


def page_content(seed, page):
    return random.Random(seed * 1000003 + page).randbytes(4096)


def emulate(code, mode, org, steps, seed):
    rng = random.Random(seed)
    uc = unicorn.Uc(unicorn.UC_ARCH_X86, unicorn.UC_MODE_16 if mode == 16 else unicorn.UC_MODE_32)
    mapped = set()

    def map_page(page):
        if page in mapped:
            return
        uc.mem_map(page, 4096)
        uc.mem_write(page, page_content(seed, page))
        mapped.add(page)

    def on_unmapped(uc_, access, address, size, value, data):
        for page in range(address & ~0xFFF, ((address + max(size, 1) - 1) & ~0xFFF) + 1, 4096):
            if page < (1 << 32):
                map_page(page)
        return True

    uc.hook_add(unicorn.UC_HOOK_MEM_UNMAPPED, on_unmapped)
    events = []

    def on_interrupt(uc_, intno, data):
        events.append(("int", intno))
        uc_.emu_stop()

    def on_in(uc_, port, size, data):
        events.append(("in", port, size))
        return (port * 0x9E3779B1 + seed) & ((1 << (size * 8)) - 1)

    def on_out(uc_, port, size, value, data):
        events.append(("out", port, size, value))

    uc.hook_add(unicorn.UC_HOOK_INTR, on_interrupt)
    uc.hook_add(unicorn.UC_HOOK_INSN, on_in, None, 1, 0, X.UC_X86_INS_IN)
    uc.hook_add(unicorn.UC_HOOK_INSN, on_out, None, 1, 0, X.UC_X86_INS_OUT)

    linear = org
    for page in range(linear & ~0xFFF, ((linear + len(code) + 16) & ~0xFFF) + 1, 4096):
        map_page(page)
    uc.mem_write(linear, code)
    for r in GPR:
        uc.reg_write(getattr(X, "UC_X86_REG_" + r), rng.getrandbits(32))
    if mode == 16:
        for r in ["DS", "ES", "SS", "FS", "GS"]:
            uc.reg_write(getattr(X, "UC_X86_REG_" + r), rng.randrange(0x2000, 0x8000))
        uc.reg_write(X.UC_X86_REG_CS, 0)
    uc.reg_write(X.UC_X86_REG_EFLAGS, (rng.getrandbits(32) & FLAG_MASK) | 0x2)
    # The x87 stack full of ordinary numbers, exceptions masked.
    for i in range(8):
        uc.reg_write(getattr(X, f"UC_X86_REG_FP{i}"), (rng.getrandbits(63) | 1 << 63, rng.randrange(0x3FF0, 0x4010)))
    uc.reg_write(X.UC_X86_REG_FPTAG, 0)
    uc.reg_write(X.UC_X86_REG_FPCW, 0x37F)
    error = None
    try:
        uc.emu_start(linear, 0xFFFFFFFF if mode == 32 else 0x10FFEF, count=steps)
    except unicorn.UcError as e:
        error = str(e)
    state = {r: uc.reg_read(getattr(X, "UC_X86_REG_" + r)) for r in GPR}
    # The next instruction: the end of the code (whatever its length) or a
    # branch target, which is an address both encodings share.
    eip = uc.reg_read(X.UC_X86_REG_EIP)
    state["EIP"] = "end" if eip == org + len(code) else "start" if eip == org else eip
    state["raw EIP"] = eip
    state["EFLAGS"] = uc.reg_read(X.UC_X86_REG_EFLAGS) & FLAG_MASK
    for r in [f"FP{i}" for i in range(8)] + ["FPSW", "FPCW", "FPTAG"]:
        state[r] = str(uc.reg_read(getattr(X, "UC_X86_REG_" + r)))
    if mode == 16:
        for r in SEGS:
            state[r] = uc.reg_read(getattr(X, "UC_X86_REG_" + r))
    memory = {page: bytes(uc.mem_read(page, 4096)) for page in mapped}
    return state, memory, events, error


def decode(code, mode):
    """The instructions of an encoding as capstone reads them: mnemonic, prefixes, operands."""
    try:
        import capstone
        from capstone import x86_const as CX
    except ImportError:
        return None
    md = capstone.Cs(capstone.CS_ARCH_X86, capstone.CS_MODE_16 if mode == 16 else capstone.CS_MODE_32)
    md.detail = True
    out = []
    length = 0
    for insn in md.disasm(code, 0):
        length += insn.size
        ops = []
        for o in insn.operands:
            if o.type == CX.X86_OP_MEM:
                wrap = (1 << (8 * insn.addr_size)) - 1
                m = o.mem
                ops.append(("mem", o.size, m.segment, m.base, m.index, m.scale, m.disp & wrap))
            elif o.type == CX.X86_OP_REG:
                ops.append(("reg", o.size, o.reg))
            else:
                ops.append(("imm", o.size, o.imm & ((1 << (8 * o.size)) - 1) if o.size else o.imm))
        out.append((insn.mnemonic, insn.prefix[0], insn.prefix[1], tuple(ops)))
    return out if length == len(code) else None


def equivalent(a, b, mode, org, steps):
    """Whether two encodings run alike from three random states; the reason when not.

    With an origin (position-dependent code) both start there; without one
    both end at the same address.
    """
    if unicorn is None:
        return False, "python3-unicorn is not installed"
    if org is None:
        end = END16 if mode == 16 else END32
        org_a, org_b = end - len(a), end - len(b)
    else:
        org_a = org_b = org
    ran = False
    for seed in (1, 2, 3):
        sa, ma, ea, erra = emulate(a, mode, org_a, steps, seed)
        sb, mb, eb, errb = emulate(b, mode, org_b, steps, seed)
        if erra or errb:
            if erra != errb:
                return False, f"seed {seed}: emulation ended with {erra!r} against {errb!r}"
        else:
            ran = True
        if sa["EIP"] != sb["EIP"] and sa["raw EIP"] == sb["raw EIP"]:
            sa["EIP"] = sb["EIP"]  # one's end is where the other jumps: the same place
        del sa["raw EIP"], sb["raw EIP"]
        if sa != sb:
            hx = lambda v: v if isinstance(v, str) else hex(v)  # noqa: E731
            diff = ", ".join(f"{k} {hx(sa[k])}/{hx(sb[k])}" for k in sa if sa[k] != sb.get(k))
            return False, f"seed {seed}: registers differ: {diff}"
        if ea != eb:
            return False, f"seed {seed}: port or interrupt events differ: {ea} / {eb}"
        code_lo, code_hi = min(org_a, org_b), max(org_a + len(a), org_b + len(b))
        for page in set(ma) | set(mb):
            pa = ma.get(page, page_content(seed, page))
            pb = mb.get(page, page_content(seed, page))
            if pa != pb:
                for i in range(4096):
                    if pa[i] != pb[i] and not (code_lo <= page + i < code_hi):
                        return False, f"seed {seed}: memory differs at {page + i:#x}"
    if not ran:
        # Every run faulted alike (a privileged or real-mode-less instruction,
        # a selector load): compare what a disassembler reads instead.
        da, db = decode(a, mode), decode(b, mode)
        if da is not None and da == db:
            return True, "decoded alike (the emulator faults on both)"
        return False, f"both fault in the emulator ({erra}) and decode differently: {da} / {db}"
    return True, ""


# --------------------------------------------------------------------------


# The oracle itself: pairs it must tell apart and pairs it must take as one.
ORACLE_CHECKS = [
    (16, "01D8", "29D8", False),      # add ax, bx / sub ax, bx
    (16, "8B00", "8B01", False),      # mov ax, [bx+si] / [bx+di]
    (16, "8B4600", "8B4700", False),  # [bp+0] / [bx+0]: other segment, other base
    (32, "8B0424", "8B0524000000", False),  # [esp] / [0x24]
    (16, "EB02", "EB03", False),      # jumps to different places
    (32, "E8000000005B", "E8010000005B", False),  # call lands elsewhere
    (16, "87C3", "93", True),         # xchg bx, ax
    (32, "01D8", "03C3", True),       # add eax, ebx, both directions
    (16, "C1E001", "D1E0", True),     # shl ax, 1
    (32, "8B4500", "8B442500", True), # [ebp+0] without and with SIB
]


def check_oracle():
    bad = []
    for mode, a, b, same in ORACLE_CHECKS:
        ok, why = equivalent(bytes.fromhex(a), bytes.fromhex(b), mode, None, 1)
        if ok != same:
            bad.append(f"oracle: {a} and {b} in mode {mode} should be {'alike' if same else 'told apart'}: {why}")
    return bad


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--tool", required=True, help="path of reference_tool")
    ap.add_argument("--nasm", default=shutil.which("nasm") or "nasm")
    ap.add_argument("--jobs", type=int, default=max(1, min(4, os.cpu_count() or 1)))
    ap.add_argument("--report", help="write every case with its result to this file")
    ap.add_argument("--verbose", action="store_true", help="list the equivalent cases too")
    args = ap.parse_args()

    # Without the reference tools there is nothing to compare with: skipped.
    if shutil.which(args.nasm) is None:
        print(f"reference check skipped: {args.nasm} is not installed")
        return 77
    if unicorn is None:
        print("reference check skipped: python3-unicorn is not installed")
        return 77
    oracle_faults = check_oracle()
    for f in oracle_faults:
        print(f)
    if oracle_faults:
        return 1
    forms, simple = read_tables(args.tool)
    corpus = Corpus(forms, simple)
    cases = corpus.build()

    with tempfile.TemporaryDirectory(prefix="vesk-ref-") as workdir:
        vesk = assemble_vesk(args.tool, cases)
        nasm = assemble_nasm(args.nasm, cases, workdir, args.jobs)

    counts = {"identical": 0, "equivalent": 0, "different": 0, "rejected": 0, "rejected (allowed)": 0,
              "rejected by both": 0, "vesk only (allowed)": 0, "vesk only": 0}
    failures = []
    notes = []
    report = []
    for c in cases:
        vb, verr = vesk[c.id]
        nb, nerr, nwarn = nasm[c.id]
        where = f"[{c.mode}] {' | '.join(c.vesk)}"
        if c.nasm != c.vesk:
            where += f"   (NASM: {' | '.join(c.nasm)})"
        if vb is None and nb is None:
            status = "rejected by both"
            detail = f"vesk: {verr}; NASM: {nerr}"
        elif vb is None:
            message, reason = EXCLUSIONS[c.excluded] if c.excluded else ("", "")
            if c.excluded and verr.endswith(": " + message):
                status = "rejected (allowed)"
                detail = f"{verr} ({c.excluded}: {reason})"
            else:
                status = "rejected"
                detail = f"vesk: {verr}; NASM gives {nb.hex(' ').upper()}"
                failures.append(f"REJECTED  {where}\n    {detail}")
        elif nb is None:
            status = "vesk only"
            detail = f"vesk gives {vb.hex(' ').upper()}; NASM: {nerr}"
            failures.append(f"VESK ONLY {where}\n    {detail}")
        elif vb == nb:
            status = "identical"
            detail = vb.hex(" ").upper()
        else:
            org = to_int(c.org) if c.org and c.org != ORG32 else None
            ok, why = equivalent(vb, nb, c.mode, org, c.steps)
            status = "equivalent" if ok else "different"
            detail = f"vesk {vb.hex(' ').upper()}  NASM {nb.hex(' ').upper()}" + ("" if ok else f": {why}")
            if ok:
                if why:
                    detail += f" ({why})"
                notes.append(f"equivalent {where}\n    {detail}")
            else:
                failures.append(f"DIFFERENT {where}\n    {detail}")
        if nwarn and status not in ("identical",):
            detail += f" [NASM warned: {nwarn}]"
        counts[status] += 1
        report.append(f"{status}\t{where}\t{detail}")

    if args.report:
        with open(args.report, "w") as f:
            f.write("\n".join(report) + "\n")

    # Coverage: every mnemonic and every row of the tables, in both modes.
    uncovered = [f"{forms[r][0]} {KIND_NAMES.get(forms[r][1], '')}, {KIND_NAMES.get(forms[r][2], '')} "
                 f"(mode {m})" for r in range(len(forms)) for m in (16, 32)
                 if corpus.row_cases.get((m, r), 0) == 0]
    mnemonics = {f[0] for f in forms}
    stated = {c.vesk[0].split()[0].lower() for c in cases} | {
        l.split()[0].lower() for c in cases for l in c.vesk if l.split()}
    missing = sorted(mnemonics - stated)
    simple_missing = sorted({s[0] for s in simple} - stated)

    used = sorted({c.note for c in cases if c.note})
    print("Deliberate differences between the vesk statement and its NASM text:")
    for key in used:
        print(f"  {key}: {DIFFERENCES[key]}")
    print("Exclusions (NASM accepts, the language leaves out):")
    for key, (message, text) in EXCLUSIONS.items():
        print(f"  {key} (\"{message}\"): {text}")
    if args.verbose:
        for n in notes:
            print(n)
    for f in failures:
        print(f)
    if uncovered or missing or simple_missing:
        print("Not covered:", ", ".join(uncovered + missing + simple_missing))
    print(f"Corpus: {len(cases)} statements, {len(forms)} operand-table rows and "
          f"{len(mnemonics)} + {len(simple)} mnemonics covered in both modes")
    print("Summary: " + " / ".join(f"{k} {v}" for k, v in counts.items()))
    failed = counts["different"] + counts["rejected"] + counts["vesk only"]
    if uncovered or missing or simple_missing:
        failed += 1
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
