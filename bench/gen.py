#!/usr/bin/env python3
"""Writes large, kernel-like assembly sources for benchmarking.

The same program is written three times: for vesk, for NASM/YASM (their common
subset: `bits`, `org`, explicit sizes, flat expressions) and for FASM (use16,
use32, `=` constants, descriptors spelled out as plain dw/db data).

    gen.py kernel LINES OUT_PREFIX   -> OUT_PREFIX_vesk.asm, _nasm.asm, _fasm.asm
    gen.py labels COUNT  OUT_PREFIX  -> COUNT distinct labels, forward and backward references
    gen.py times  COUNT  OUT_PREFIX  -> one `times COUNT db 0`

The mix: a 16-bit boot block (real-mode set-up, near and short branches),
then 32-bit modules (functions with prologues, loops, backward and forward
branches that come out short or near, calls across modules, register,
immediate and memory operands with 32-bit and 16-bit addressing, equ
constants) with string tables, word/dword tables, `times` buffers and
descriptor tables between them, and every few modules in the first 64 KiB a
16-bit thunk (real-mode services; FASM refuses 16-bit branches above 64 KiB).

Only encodings that vesk and the peers size alike are used where a choice
exists (no `op eax, imm32` with the accumulator short forms, no shift by 1,
no absolute loads into the accumulator), so the output sizes can be compared.
"""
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
        c = r.randrange(22)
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


def main():
    if len(sys.argv) != 4 or sys.argv[1] not in ("kernel", "labels", "times"):
        sys.exit(__doc__)
    kind, n, prefix = sys.argv[1], int(sys.argv[2]), sys.argv[3]
    w = {"kernel": kernel, "labels": labels, "times": times}[kind](n)
    for suffix, text in (("vesk", w.v), ("nasm", w.n), ("fasm", w.f)):
        with open(f"{prefix}_{suffix}.asm", "w") as f:
            f.write("\n".join(text))
            f.write("\n")


if __name__ == "__main__":
    main()
