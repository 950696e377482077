#!/usr/bin/env python3
"""Writes large, kernel-like assembly sources for benchmarking.

The same program is written three times: for vesk, for NASM/YASM (their common
subset: `bits`, `org`, explicit sizes, flat expressions) and for FASM (use16,
use32, `=` constants, descriptors spelled out as plain dw/db data).

    gen.py kernel LINES OUT_PREFIX   -> OUT_PREFIX_vesk.asm, _nasm.asm, _fasm.asm
    gen.py labels COUNT  OUT_PREFIX  -> COUNT distinct labels, forward and backward references
    gen.py times  COUNT  OUT_PREFIX  -> one `times COUNT db 0`
    gen.py varied LINES OUT_PREFIX   -> OUT_PREFIX_vesk.asm and the files it includes, likewise for nasm, fasm

The mix: a 16-bit boot block (real-mode set-up, near and short branches),
then 32-bit modules (functions with prologues, loops, backward and forward
branches that come out short or near, calls across modules, register,
immediate and memory operands with 32-bit and 16-bit addressing, equ
constants) with string tables, word/dword tables, `times` buffers and
descriptor tables between them, and every few modules in the first 64 KiB a
16-bit thunk (real-mode services; FASM refuses 16-bit branches above 64 KiB).

vesk chooses NASM's encodings where a statement has several (the accumulator
short forms, shifts by 1 as D1, mov of the accumulator to and from a bare
address as A1 and A3, xchg with the accumulator as 90+r), and so do FASM and
YASM for everything generated here: the outputs are compared byte for byte.

The varied source is a kernel of the same kind whose lines are all different:
every statement names something of its own module (its tables, variables,
labels or constants), most read memory or evaluate an expression of labels,
branches go forward and back to many modules, and the program is spread over
the main file and several included files written beside it.
"""
import os
import random
import sys

# Descriptor attribute bits, as the assembler predefines them.
D = {
    "D_DATA": 0x1000, "D_CODE": 0x1800, "D_READ": 0x200, "D_WRITE": 0x200,
    "D_BIG": 0x40, "D_BIG_LIM": 0x80, "D_DPL3": 0x6000, "D_TSS": 0x900,
}

REG32 = ["ebx", "ecx", "edx", "esi", "edi"]
REG16 = ["bx", "cx", "dx", "si", "di"]
REG8 = ["bl", "cl", "dl", "bh", "ch", "dh"]
ALU = ["add", "sub", "and", "or", "xor", "cmp", "adc", "sbb"]
JCC = ["je", "jne", "jb", "jae", "jl", "jge", "jz", "jnz", "ja", "jbe"]
MEM32 = ["[ebx+8]", "[esi+16]", "[edi+4]", "[ebx+esi]", "[edi+0x200]", "[ebp+12]", "[ecx]", "[edx+ecx]"]
MEM16 = ["[bx+si+4]", "[bp+di+8]", "[bx+6]", "[si]", "[di+0x120]", "[bx+di]"]


class Writer:
    def __init__(self):
        self.v, self.n, self.f = [], [], []

    def same(self, text):
        self.v.append(text)
        self.n.append(text)
        self.f.append(text)

    def each(self, vesk, nasm, fasm):
        self.v.append(vesk)
        self.n.append(nasm)
        self.f.append(fasm)

    def bits(self, b):
        self.each(f"[BITS {b}]", f"bits {b}", f"use{b}")

    def equ(self, name, value):
        self.each(f"{name} equ {value}", f"{name} equ {value}", f"{name} = {value}")

    def desc(self, base, limit, flags_names):
        flags = sum(D[x] for x in flags_names)
        self.v.append(f"        desc {base}, {limit}, {'+'.join(flags_names)}")
        data = (f"        dw {limit & 0xFFFF}, {base & 0xFFFF}\n"
                f"        db {(base >> 16) & 0xFF}, {((flags + 0x8000) >> 8) & 0xFF}, "
                f"{((limit >> 16) + flags) & 0xFF}, {(base >> 24) & 0xFF}")
        self.n.append(data)
        self.f.append(data)

    def lines(self):
        return len(self.v)


def boot_block(w, r):
    w.each("[ORG 0x7c00]", "org 0x7c00", "org 0x7c00")
    w.bits(16)
    w.same("boot_start:")
    w.same("        cli")
    w.same("        xor ax, ax")
    w.same("        mov ds, ax")
    w.same("        mov es, ax")
    w.same("        mov ss, ax")
    w.same("        mov sp, 0x7c00")
    w.same("        sti")
    w.same("        mov si, boot_msg")
    w.same("        call boot_print")
    w.same("        jmp boot_main")
    w.same("boot_print:")
    w.same("        lodsb")
    w.same("        test al, al")
    w.same("        jz boot_print_done")
    w.same("        mov ah, 0x0e")
    w.same("        mov bx, 7")
    w.same("        int 0x10")
    w.same("        jmp boot_print")
    w.same("boot_print_done:")
    w.same("        ret")
    w.same("boot_msg:")
    w.same("        db 'Loading kernel...', 13, 10, 0")
    w.same("boot_gdt:")
    w.same("        dd 0, 0")
    w.desc(0, 0xFFFFF, ["D_CODE", "D_READ", "D_BIG", "D_BIG_LIM"])
    w.desc(0, 0xFFFFF, ["D_DATA", "D_WRITE", "D_BIG", "D_BIG_LIM"])
    w.same("boot_gdt_end:")
    w.same("boot_gdtr:")
    w.same("        dw boot_gdt_end - boot_gdt - 1")
    w.same("        dd boot_gdt")
    # Enough straight-line real-mode code that boot_main is out of short reach.
    for i in range(40):
        w.same(f"        mov {r.choice(REG16)}, {r.choice(MEM16)}")
        w.same(f"        {r.choice(ALU)} {r.choice(REG16)}, {r.randint(0, 0x7F)}")
    w.same("boot_main:")
    w.same("        in al, 0x92")
    w.same("        or al, 2")
    w.same("        out 0x92, al")
    w.same("        lgdt [boot_gdtr]")
    w.same("        mov eax, cr0")
    w.same("        or eax, 1")
    w.same("        mov cr0, eax")
    w.same("        jmp 0x08:pm_entry")
    w.bits(32)
    w.same("pm_entry:")
    w.same("        mov ax, 0x10")
    w.same("        mov ds, ax")
    w.same("        mov es, ax")
    w.same("        mov ss, ax")
    w.same("        mov esp, 0x90000")
    w.same("        call fn0")
    w.same("pm_halt:")
    w.same("        hlt")
    w.same("        jmp pm_halt")


def function(w, r, m, modules_hint):
    k = f"cn{m}"
    w.equ(k, r.choice([4, 16, 64, 100, 0x7F, 200, 0x400, 0x12345]))
    w.same(f"fn{m}:")
    w.same("        push ebp")
    w.same("        mov ebp, esp")
    w.same("        push esi")
    w.same("        push edi")
    w.same(f"        mov esi, [ebp+8]")
    w.same(f"        mov ecx, {k}")
    w.same(f"lp{m}:")
    body = r.randint(6, 14)
    for i in range(body):
        c = r.randrange(27)
        a, b = r.choice(REG32), r.choice(REG32)
        if c == 0:
            w.same(f"        mov {a}, {b}")
        elif c == 1:
            w.same(f"        {r.choice(ALU)} {a}, {r.randint(0, 0x7F)}")
        elif c == 2:
            w.same(f"        {r.choice(ALU)} {a}, {r.randint(0x100, 0xFFFFF)}")
        elif c == 3:
            w.same(f"        mov {a}, {r.choice(MEM32)}")
        elif c == 4:
            w.same(f"        mov {r.choice(MEM32)}, {a}")
        elif c == 5:
            w.same(f"        mov dword {r.choice(MEM32)}, {r.randint(0, 0xFFFFFF)}")
        elif c == 6:
            w.same(f"        mov byte {r.choice(MEM32)}, {r.randint(0, 0x7F)}")
        elif c == 7:
            w.same(f"        movzx {a}, byte {r.choice(MEM32)}")
        elif c == 8:
            w.same(f"        lea {a}, {r.choice(MEM32)}")
        elif c == 9:
            w.same(f"        cmp {a}, {k}")
        elif c == 10:
            w.same(f"        {r.choice(['inc', 'dec'])} {a}")
        elif c == 11:
            w.same(f"        push {a}")
            w.same(f"        pop {b}")
        elif c == 12:
            w.same(f"        {r.choice(['shl', 'shr', 'sar', 'rol'])} {a}, {r.randint(2, 7)}")
        elif c == 13:
            w.same(f"        test {a}, {b}")
        elif c == 14:
            w.same(f"        mov {r.choice(REG16)}, {r.choice(MEM16)}")
        elif c == 15:
            w.same(f"        mov word {r.choice(MEM16)}, {r.randint(0x100, 0xFFFF)}")
        elif c == 16:
            w.same(f"        mov {a}, [tb{m}+{r.choice(REG32)}]")
        elif c == 17:
            w.same(f"        mov {a}, msg{m}")
        elif c == 18:
            w.same(f"        imul {a}, {b}")
        elif c == 19:
            w.same(f"        {r.choice(ALU)} {r.choice(REG8)}, {r.randint(0, 0x7F)}")
        elif c == 20:
            w.same(f"        {r.choice(JCC)} sk{m}_{i}")
            w.same(f"        xor {a}, {a}")
            w.same(f"sk{m}_{i}:")
        elif c == 21:
            w.same(f"        {r.choice(ALU)} eax, {r.randint(0x100, 0xFFFFF)}")
        elif c == 22:
            w.same(f"        {r.choice(ALU)} al, {r.randint(0x80, 0xFF)}")
        elif c == 23:
            w.same(f"        {r.choice(['shl', 'shr', 'sar', 'rol', 'rcr'])} {a}, 1")
        elif c == 24:
            w.same(f"        mov eax, [tb{m}+{r.randrange(0, 8, 2)}]")
        elif c == 25:
            w.same(f"        mov [bf{m}], eax")
        elif c == 26:
            w.same(f"        xchg eax, {a}")
        else:
            w.same(f"        mov {r.choice(REG16)}, {r.choice(REG16)}")
    # Calls and branches reaching other modules: backward ones of known
    # distance, forward ones that may come out short or near.
    if m > 0:
        w.same(f"        call fn{r.randrange(max(0, m - 50), m)}")
    w.same(f"        call fn{m + 1}" if m + 1 < modules_hint else "        nop")
    w.same(f"        dec ecx")
    w.same(f"        jnz lp{m}")
    if m > 2:
        w.same(f"        {r.choice(JCC)} ex{m - r.randint(1, 2)}")
    if m + 1 < modules_hint:
        w.same(f"        {r.choice(JCC)} ex{m + 1}")
        w.same(f"        cmp ecx, {r.randint(0, 0x7F)}")
        w.same(f"        jmp ex{m + r.randint(0, 1)}")
    w.same("        rep movsd")
    w.same("        in al, dx")
    w.same("        out dx, al")
    w.same(f"ex{m}:")
    w.same("        pop edi")
    w.same("        pop esi")
    w.same("        pop ebp")
    w.same("        ret")


def data_block(w, r, m):
    w.same(f"msg{m}:")
    w.same(f"        db 'module {m}: ready', 13, 10, 0")
    w.same(f"tb{m}:")
    w.same(f"        dw {r.randint(0, 0xFFFF)}, {r.randint(0, 0xFFFF)}, {r.randint(0, 0xFFFF)}, {r.randint(0, 0xFFFF)}")
    w.same(f"        dd fn{m}, ex{m}, {r.randint(0, 0xFFFFFFFF)}")
    w.same(f"bf{m}:")
    w.same(f"        times {r.choice([4, 8, 16, 32])} db 0")
    if m % 4 == 0:
        w.same(f"gd{m}:")
        w.desc(r.randint(0, 0xFFFFFF) * 16, 0xFFFFF, ["D_DATA", "D_WRITE", "D_BIG", "D_BIG_LIM"])
        w.desc(0x100000, 0xFFFF, ["D_CODE", "D_READ", "D_DPL3"])


def thunk16(w, r, m):
    w.bits(16)
    w.same(f"rm{m}:")
    w.same("        cli")
    w.same("        xor ax, ax")
    w.same("        mov ds, ax")
    w.same("        mov es, ax")
    w.same(f"        mov si, {r.randint(0x500, 0x7000)}")
    w.same(f"        mov di, {r.randint(0x500, 0x7000)}")
    w.same(f"        mov cx, {r.randint(2, 100)}")
    w.same(f"rl{m}:")
    w.same("        lodsb")
    w.same("        stosb")
    w.same(f"        loop rl{m}")
    for i in range(r.randint(3, 8)):
        c = r.randrange(5)
        if c == 0:
            w.same(f"        mov {r.choice(REG16)}, {r.choice(MEM16)}")
        elif c == 1:
            w.same(f"        mov word {r.choice(MEM16)}, {r.randint(0x100, 0xFFFF)}")
        elif c == 2:
            w.same(f"        mov {r.choice(REG32)}, {r.choice(MEM32)}")
        elif c == 3:
            w.same(f"        {r.choice(ALU)} {r.choice(REG16)}, {r.randint(0x80, 0xFFFF)}")
        else:
            w.same(f"        add {r.choice(REG8)}, {r.randint(0, 0x7F)}")
    w.same("        in al, 0x60")
    w.same("        test al, 1")
    w.same(f"        jz rk{m}")
    w.same("        mov dx, 0x3f8")
    w.same("        out dx, al")
    w.same(f"rk{m}:")
    w.same("        sti")
    w.bits(32)


def kernel(lines, seed=1):
    r = random.Random(seed)
    w = Writer()
    boot_block(w, r)
    modules_hint = max(1, lines // 48)  # a module is about 48 lines
    m = 0
    while w.lines() < lines or m == 0:
        function(w, r, m, modules_hint if w.lines() + 300 < lines else m + 1)
        data_block(w, r, m)
        if m % 16 == 7 and w.lines() < 6000:
            thunk16(w, r, m)
        m += 1
    return w


def labels(count, seed=2):
    r = random.Random(seed)
    w = Writer()
    w.bits(32)
    for i in range(count):
        w.same(f"lb{i}: dd lb{r.randrange(count)}, lb{max(0, i - 1)}")
    return w


def times(count):
    w = Writer()
    w.same("start:")
    w.same(f"        times {count} db 0")
    w.same("        dd start")
    return w


# The varied source. A module is a function (prologue, a loop whose body reads
# and writes the module's tables, skips, branches to other modules, calls)
# followed by its data. Every line names something of its own module, or is
# kept unique among the lines that name other modules, so no line repeats.
#
# Written so that all four assemblers read and size it alike: memory operands
# always carry a size keyword; no scale 2 without a base (NASM writes it as
# base+index), no `push dword imm8`, no setcc; immediates and displacements
# that choose between 8 and 32 bits depend on data sizes, or on code sizes
# that stay on one side of the limit; no parentheses inside brackets and no
# parenthesised value alone in a field; in brackets a subtraction comes last.
# The accumulator forms (`mov eax, dword [sv_17+4]` as A1, `add eax, sv_17+9`
# as 05) and shifts by 1 (D1) come out alike in all four.
VREGS = ["ebx", "ecx", "edx", "esi", "edi"]
VREG16 = {"ebx": "bx", "ecx": "cx", "edx": "dx", "esi": "si", "edi": "di"}
VREG8 = ["bl", "cl", "dl", "bh", "ch", "dh"]
VMEM16 = ["bx+si", "bx+di", "bp+si", "bp+di", "si", "di", "bx"]


class Program:
    """Writer for a main file and its include files; an include line names
    the file by its number and is spelled per dialect when written."""

    def __init__(self):
        self.files = {"main": Writer()}

    def file(self, key):
        return self.files.setdefault(key, Writer())

    def include(self, w, key):
        self.file(key)
        w.each(f"%include \"{{base}}_vesk_{key}.inc\"", f"%include \"{{base}}_nasm_{key}.inc\"",
               f"include '{{base}}_fasm_{key}.inc'")

    def lines(self):
        return sum(w.lines() for w in self.files.values())


def varied_module(w, r, m, lo, hi, used):
    """Module m; branches and calls to other modules go to modules lo..hi."""
    own = set()

    def line(text):  # a line of this module, different from its others
        if text in own:
            return False
        own.add(text)
        w.same(text)
        return True

    def other(text):  # a line naming another module: unique over the program
        if text in used:
            return False
        used.add(text)
        w.same(text)
        return True

    def reg(*avoid):
        return r.choice([x for x in VREGS if x not in avoid])

    def mem(size):  # a memory operand of the module's tables
        a, b = reg(), reg()
        c = r.randrange(9)
        if c == 0:
            return f"{size} [tb_{m}+{a}*4]"
        if c == 1:
            return f"{size} [tb_{m}+{a}*{r.choice([4, 8])}+{r.randrange(0, 32, 4)}]"
        if c == 2:
            return f"{size} [vr_{m}+{r.randrange(0, 8, 2)}]"
        if c == 3:
            return f"{size} [sv_{m}+{r.randrange(0, 16, 4)}]"
        if c == 4:
            return f"{size} [{a}+sv_{m}-tb_{m}]"
        if c == 5:
            return f"{size} [{a}+{b}*{r.choice([2, 4, 8])}+vr_{m}-tb_{m}]"
        if c == 6:
            return f"{size} [ms_{m}+{a}]"
        if c == 7:
            return f"{size} [ebp+of_{m}]"
        return f"{size} [tb_{m}+{a}+{r.randrange(1, 40)}]"

    alu = ["add", "sub", "and", "or", "xor", "cmp", "adc", "sbb"]

    def body_line(i):
        a, b = reg(), reg()
        c = r.randrange(29)
        if c == 0:
            return line(f"        mov {a}, {mem('dword')}")
        if c == 1:
            return line(f"        mov {mem('dword')}, {a}")
        if c == 2:
            return line(f"        {r.choice(alu)} {a}, {mem('dword')}")
        if c == 3:
            return line(f"        {r.choice(alu)} {mem('dword')}, {a}")
        if c == 4:
            return line(f"        {r.choice(alu)} {mem('dword')}, {r.choice([r.randint(0, 0x7F), r.randint(0x100, 0xFFFFF)])}")
        if c == 5:
            return line(f"        cmp word [vr_{m}+{r.randrange(0, 8, 2)}], {r.choice([r.randint(2, 0x7F), r.randint(0x80, 0x7FFF)])}")
        if c == 6:
            return line(f"        movzx {a}, byte [ms_{m}+{b}]")
        if c == 7:
            return line(f"        {r.choice(['movzx', 'movsx'])} {a}, word [tb_{m}+{b}*4+{r.randrange(0, 32, 2)}]")
        if c == 8:
            return line(f"        lea {a}, [{b}+{reg()}*{r.choice([2, 4, 8])}+vr_{m}-tb_{m}]")
        if c == 9:
            return line(f"        mov {a}, (me_{m}-fn_{m})/{r.choice([2, 4, 8])}")
        if c == 10:
            return line(f"        {r.choice(alu)} {a}, (lp_{m}-fn_{m})/{r.choice([1, 2, 4])}")
        if c == 11:
            return line(f"        {r.choice(alu)} {a}, {r.choice(['ct', 'of', 'ix'])}_{m}{r.choice(['', '*2', '*4', '+' + str(r.randint(1, 9))])}")
        if c == 12:
            return line(f"        mov byte [bf_{m}+{a}], {r.randint(0, 0xFF)}")
        if c == 13:
            return line(f"        cmp byte [bf_{m}+{a}], (bz_{m}-{r.randint(1, 3)})*4")
        if c == 14:
            return line(f"        {r.choice(['inc', 'dec', 'not', 'neg'])} {r.choice(['dword', 'word'])} [{r.choice(['sv', 'vr'])}_{m}+{r.randrange(0, 8, 2)}]")
        if c == 15:
            return line(f"        {r.choice(['shl', 'shr', 'sar', 'rol'])} dword [sv_{m}+{r.randrange(0, 16, 4)}], {r.randint(2, 7)}")
        if c == 16:
            return line(f"        imul {a}, {mem('dword')}")
        if c == 17:
            k = r.randrange(0, 16, 4)
            return line(f"        push dword [sv_{m}+{k}]") and line(f"        pop dword [{reg()}+{r.randint(1, 9)}*4+sv_{m}-tb_{m}]")
        if c == 18:
            return line(f"        test byte [ms_{m}+{r.randint(0, 9)}], {hex(1 << r.randint(0, 7))}")
        if c == 19:
            if not line(f"        j{r.choice(['e', 'ne', 'b', 'ae', 'l', 'ge', 'a', 'be'])} sk_{m}_{i}"):
                return False
            line(f"        mov {a}, dword [sv_{m}+{b}*4+{i * 4}]")
            return line(f"sk_{m}_{i}:")
        if c == 20:
            return line(f"        mov word [vr_{m}+{r.randrange(0, 8, 2)}], {VREG16[a]}")
        if c == 21:
            return line(f"        mov {VREG16[a]}, word [tb_{m}+{b}*4+{r.randrange(2, 32, 2)}]")
        if c == 22:
            return line(f"        {r.choice(['mov', 'add', 'cmp'])} {r.choice(VREG8)}, byte [ms_{m}+{a}+{r.randint(1, 9)}]")
        if c == 23:
            return line(f"        mov dword [sv_{m}+{r.randrange(0, 16, 4)}], {r.choice(['fn', 'lp', 'md', 'ex'])}_{m}+{r.randint(0, 9)}")
        if c == 24:
            return line(f"        mov word [vr_{m}+{r.randrange(0, 8, 2)}], ex_{m}-lp_{m}")
        if c == 25:
            return line(f"        {r.choice(alu)} eax, sv_{m}+{r.randint(0, 99)}")
        if c == 26:
            return line(f"        {r.choice(['shl', 'shr', 'sar', 'rol'])} dword [sv_{m}+{r.randrange(0, 16, 4)}], 1")
        if c == 27:
            return line(f"        mov eax, dword [sv_{m}+{r.randrange(0, 16, 4)}]")
        if c == 28:
            return line(f"        mov dword [vr_{m}+{r.randrange(0, 8, 4)}], eax")
        # 16-bit addressing in 32-bit code (a few): 66 67 prefixes
        if r.randrange(3):
            return line(f"        {r.choice(['xor', 'or', 'and'])} dword [sv_{m}+{r.randrange(0, 16, 4)}], ct_{m}+{r.randint(0, 99)}")
        return line(f"        mov {VREG16[a]}, word [{r.choice(VMEM16)}+ct_{m}]")

    def far(kinds):  # a branch or call to another module, not yet written
        for _ in range(20):
            j = r.randint(lo, hi)
            if j != m and other(f"        {r.choice(kinds)} {r.choice(['lp', 'md', 'ex'])}_{j}"):
                return

    line(f"fn_{m}:")
    line(f"        push dword [sv_{m}+12]")
    line(f"        mov ebp, dword [sv_{m}+4]")
    line(f"        mov ecx, ct_{m}")
    line(f"        lea esi, [tb_{m}+ebx*4+{r.randrange(0, 16, 4)}]")
    line(f"lp_{m}:")
    n = r.randint(14, 30)
    for i in range(n):
        while not body_line(i):
            pass
        if i == n // 2:
            w.same(f"md_{m}:")
        if r.randrange(8) == 0:
            far(["je", "jne", "jb", "ja", "jl", "jg", "jmp"])
        if r.randrange(10) == 0:
            for _ in range(20):
                if other(f"        call fn_{r.randint(lo, hi)}"):
                    break
    w.same(f"        dec dword [sv_{m}+8]")
    w.same(f"        jnz lp_{m}")
    far(["jne", "jae", "jle", "jmp"])
    w.same(f"ex_{m}:")
    w.same(f"        pop dword [sv_{m}+12]")
    w.same(f"        ret ra_{m}")
    w.same(f"me_{m}:")
    # Data: tables, words, save area, message, buffer.
    w.same(f"tb_{m}:")
    w.same(f"        dd fn_{m}, lp_{m}, md_{m}, ex_{m}, {r.randint(0, 0xFFFFFFFF)}")
    w.same(f"        dd me_{m}-fn_{m}, ex_{m}-lp_{m}, {r.randint(0, 0xFFFFFFFF)}, {r.randint(0, 0xFFFF)}")
    w.same(f"        dd ms_{m}, bf_{m}+{r.randint(0, 3)}, {r.randint(0, 0xFFFFFFFF)}")
    w.same(f"vr_{m}:")
    w.same(f"        dw lp_{m}-fn_{m}, md_{m}-lp_{m}, {r.randint(0, 0xFFFF)}, sv_{m}-tb_{m}")
    w.same(f"sv_{m}:")
    w.same(f"        dd {r.randint(0, 0xFFFFFFFF)}, tb_{m}, ex_{m}-md_{m}, {r.randint(0, 0xFFFFFFFF)}")
    w.same(f"ms_{m}:")
    w.same(f"        db 'unit {m}, {r.choice(['ready', 'idle', 'busy', 'done', 'wait'])}', 13, 10, bf_{m}-ms_{m}, 0")
    w.equ(f"bz_{m}", r.choice([4, 8, 12, 16, 24, 32]))
    w.same(f"bf_{m}:")
    w.same(f"        times bz_{m} db {m % 251}")


def varied_equs(w, r, m):
    """The module's constants, computed from its labels (and one plain)."""
    w.equ(f"ct_{m}", f"(sv_{m}-tb_{m})/4")
    w.equ(f"of_{m}", f"vr_{m}-tb_{m}+{r.randrange(0, 8, 2)}")
    w.equ(f"ix_{m}", f"(ms_{m}-sv_{m})/{r.choice([2, 4])}")
    w.equ(f"ra_{m}", f"{m % 7}*4+{r.choice([4, 8, 12, 16])}")


def varied(lines, seed=3, base="v"):
    r = random.Random(seed)
    p = Program()
    main = p.files["main"]
    main.each("[ORG 0x100000]", "org 0x100000", "org 0x100000")
    main.bits(32)
    p.include(main, "equ")
    main.same("kernel_entry:")
    main.same("        mov esp, stack_top")
    main.same("        call fn_0")
    main.same("        mov dword [sv_0], ex_0")
    main.same("kernel_halt:")
    main.same("        hlt")
    main.same("        jmp kernel_halt")
    per = 60  # lines of a module, its constants and its table line, about
    count = max(8, lines // per)
    # The modules in six parts: the main file holds parts 0, 2 and 4, and
    # includes each of 1, 3 and 5 from its own file where it stands.
    equ, tab = p.file("equ"), p.file("tab")
    used = {"        call fn_0"}
    m, k = 0, 0
    while m < count:
        if m * 6 // count > k and k < 5:
            k += 1
            if k % 2:
                p.include(main, k)
        w = p.file(k) if k % 2 else main
        varied_module(w, r, m, max(0, m - 40), min(count - 1, m + 40), used)
        varied_equs(equ, r, m)
        if m % 32 == 0:
            tab.same(f"gd_{m}:")
            g = m // 32 + 1  # bases whose bytes differ from group to group
            tab.desc(g * 0x10001, 0xFFFFF, ["D_DATA", "D_WRITE", "D_BIG", "D_BIG_LIM"])
            tab.desc(g * 0x10001 + 0x100, 0xFFFF, ["D_CODE", "D_READ", "D_DPL3"])
        tab.same(f"        dd fn_{m}, me_{m}-fn_{m}, md_{m}-lp_{m}, tb_{m}-me_{m}")
        m += 1
        if m == count and p.lines() + per < lines:
            count += (lines - p.lines()) // per + 1  # the estimate was short
    main.same("tables:")
    p.include(main, "tab")
    main.same("stack_base:")
    main.same("        times 4096 db 0")
    main.same("stack_top:")
    return p


def write(prefix, w, base=None):
    for suffix, text in (("vesk", w.v), ("nasm", w.n), ("fasm", w.f)):
        with open(f"{prefix}_{suffix}.asm" if base is None else f"{prefix}_{suffix}_{base}.inc", "w") as f:
            f.write("\n".join(text))
            f.write("\n")


def main():
    kinds = ("kernel", "labels", "times", "varied")
    if len(sys.argv) != 4 or sys.argv[1] not in kinds:
        sys.exit(__doc__)
    kind, n, prefix = sys.argv[1], int(sys.argv[2]), sys.argv[3]
    if kind == "varied":
        # Include lines name the files without a folder: run the assemblers
        # in the folder of the sources.
        base = os.path.basename(prefix)
        p = varied(n)
        for key, w in p.files.items():
            for text in (w.v, w.n, w.f):
                text[:] = [t.replace("{base}", base) if "{base}" in t else t for t in text]
            write(prefix, w, None if key == "main" else key)
        return
    w = {"kernel": kernel, "labels": labels, "times": times}[kind](n)
    write(prefix, w)


if __name__ == "__main__":
    main()
