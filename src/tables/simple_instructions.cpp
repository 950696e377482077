/*
 * Maps mnemonics written without operands, prefixes such as rep and lock among them, to fixed
 * machine bytes and an operand size. Names are the key, so several rows may share the same bytes:
 * repe, repz and rep are F3, while cmpsw and cmpsd are both A7 and differ in the size column
 * alone. The rows are compile-time constants handed out as a read-only span. The mnemonic index
 * walks that span once, on its first use, and keeps a pointer to a row under its name.
 * FindMnemonic then reaches the row by hash, and FindSimpleInstruction returns a copy of it.
 */
#include "tables/instruction_tables.h"

namespace vesk {

namespace {

// Columns: bytes, how many of them, mnemonic, operand size (16, 32, or 0 for
// none). Row {{0x98}, 1, "cwde", 32}: the byte 98 with a 32-bit operand, so
// in 16-bit code the statement is 66 98.
constexpr SimpleInstruction kSimple[] = {
    {{0x37}, 1, "aaa", 0},        {{0xD5, 0x0A}, 2, "aad", 0},  {{0xD4, 0x0A}, 2, "aam", 0},
    {{0x3F}, 1, "aas", 0},        {{0x98}, 1, "cbw", 16},       {{0x98}, 1, "cwde", 32},
    {{0xF8}, 1, "clc", 0},        {{0xFC}, 1, "cld", 0},        {{0xFA}, 1, "cli", 0},
    {{0x0F, 0x06}, 2, "clts", 0}, {{0xF5}, 1, "cmc", 0},        {{0xA6}, 1, "cmpsb", 0},
    {{0xA7}, 1, "cmpsw", 16},     {{0xA7}, 1, "cmpsd", 32},     {{0x0F, 0xA2}, 2, "cpuid", 0},
    {{0x99}, 1, "cwd", 16},       {{0x99}, 1, "cdq", 32},       {{0x27}, 1, "daa", 0},
    {{0x2F}, 1, "das", 0},        {{0x0F, 0x77}, 2, "emms", 0}, {{0xD9, 0xF0}, 2, "f2xm1", 0},
    {{0xD9, 0xE1}, 2, "fabs", 0}, {{0xDE, 0xC1}, 2, "faddp", 0}, {{0xD9, 0xE0}, 2, "fchs", 0},
    {{0x9B, 0xDB, 0xE2}, 3, "fclex", 0}, {{0xDB, 0xE2}, 2, "fnclex", 0}, {{0xD8, 0xD1}, 2, "fcom", 0},
    {{0xD8, 0xD9}, 2, "fcomp", 0}, {{0xDE, 0xD9}, 2, "fcompp", 0}, {{0xD9, 0xFF}, 2, "fcos", 0},
    {{0xD9, 0xF6}, 2, "fdecstp", 0}, {{0xDE, 0xF9}, 2, "fdivp", 0}, {{0xDE, 0xF1}, 2, "fdivrp", 0},
    {{0xD9, 0xF7}, 2, "fincstp", 0}, {{0x9B, 0xDB, 0xE3}, 3, "finit", 0}, {{0xDB, 0xE3}, 2, "fninit", 0},
    {{0xD9, 0xE8}, 2, "fld1", 0}, {{0xD9, 0xE9}, 2, "fldl2t", 0}, {{0xD9, 0xEA}, 2, "fldl2e", 0},
    {{0xD9, 0xEB}, 2, "fldpi", 0}, {{0xD9, 0xEC}, 2, "fldlg2", 0}, {{0xD9, 0xED}, 2, "fldln2", 0},
    {{0xD9, 0xEE}, 2, "fldz", 0}, {{0xDE, 0xC9}, 2, "fmulp", 0}, {{0xD9, 0xD0}, 2, "fnop", 0},
    {{0xD9, 0xF3}, 2, "fpatan", 0}, {{0xD9, 0xF8}, 2, "fprem", 0}, {{0xD9, 0xF5}, 2, "fprem1", 0},
    {{0xD9, 0xF2}, 2, "fptan", 0}, {{0xD9, 0xFC}, 2, "frndint", 0}, {{0xD9, 0xFD}, 2, "fscale", 0},
    {{0xD9, 0xFE}, 2, "fsin", 0}, {{0xD9, 0xFB}, 2, "fsincos", 0}, {{0xD9, 0xFA}, 2, "fsqrt", 0},
    {{0xDE, 0xE9}, 2, "fsubp", 0}, {{0xDE, 0xE1}, 2, "fsubrp", 0}, {{0xD9, 0xE4}, 2, "ftst", 0},
    {{0xDD, 0xE1}, 2, "fucom", 0}, {{0xDD, 0xE9}, 2, "fucomp", 0}, {{0xD9, 0xE5}, 2, "fxam", 0},
    {{0xD9, 0xC9}, 2, "fxch", 0}, {{0xD9, 0xF4}, 2, "fxtract", 0}, {{0xD9, 0xF1}, 2, "fyl2x", 0},
    {{0xD9, 0xF9}, 2, "fyl2xp1", 0}, {{0xF4}, 1, "hlt", 0},     {{0x6C}, 1, "insb", 0},
    {{0x6D}, 1, "insw", 16},      {{0x6D}, 1, "insd", 32},      {{0xCE}, 1, "into", 0},
    {{0x0F, 0x08}, 2, "invd", 0}, {{0xCF}, 1, "iret", 0},       {{0xCF}, 1, "iretw", 16},
    {{0xCF}, 1, "iretd", 32},
    {{0x9F}, 1, "lahf", 0},       {{0xC9}, 1, "leave", 0},      {{0xAC}, 1, "lodsb", 0},
    {{0xF0}, 1, "lock", 0},       {{0xAD}, 1, "lodsw", 16},     {{0xAD}, 1, "lodsd", 32},
    {{0xA4}, 1, "movsb", 0},      {{0xA5}, 1, "movsw", 16},     {{0xA5}, 1, "movsd", 32},
    {{0x90}, 1, "nop", 0},        {{0x6E}, 1, "outsb", 0},      {{0x6F}, 1, "outsw", 16},
    {{0x6F}, 1, "outsd", 32},     {{0x61}, 1, "popa", 0},
    {{0x61}, 1, "popaw", 16},     {{0x61}, 1, "popad", 32},     {{0x9D}, 1, "popf", 0},
    {{0x9D}, 1, "popfw", 16},     {{0x9D}, 1, "popfd", 32},     {{0x60}, 1, "pusha", 0},
    {{0x60}, 1, "pushaw", 16},    {{0x60}, 1, "pushad", 32},    {{0x9C}, 1, "pushf", 0},
    {{0x9C}, 1, "pushfw", 16},    {{0x9C}, 1, "pushfd", 32},
    {{0x0F, 0x32}, 2, "rdmsr", 0}, {{0xF2}, 1, "repne", 0},     {{0xF2}, 1, "repnz", 0},
    {{0xF3}, 1, "rep", 0},        {{0xF3}, 1, "repe", 0},       {{0xF3}, 1, "repz", 0},
    {{0x0F, 0x33}, 2, "rdpmc", 0}, {{0x0F, 0x31}, 2, "rdtsc", 0}, {{0xC3}, 1, "ret", 0},         {{0xC3}, 1, "retn", 0},
    {{0xCB}, 1, "retf", 0},       {{0x0F, 0xAA}, 2, "rsm", 0},  {{0x9E}, 1, "sahf", 0},
    {{0xAE}, 1, "scasb", 0},      {{0xAF}, 1, "scasw", 16},     {{0xAF}, 1, "scasd", 32},
    {{0xF9}, 1, "stc", 0},        {{0xFD}, 1, "std", 0},        {{0xFB}, 1, "sti", 0},
    {{0xAA}, 1, "stosb", 0},      {{0xAB}, 1, "stosw", 16},     {{0xAB}, 1, "stosd", 32},
    {{0x0F, 0x0B}, 2, "ud2", 0},  {{0x9B}, 1, "wait", 0},       {{0x9B}, 1, "fwait", 0},
    {{0x0F, 0x09}, 2, "wbinvd", 0}, {{0x0F, 0x30}, 2, "wrmsr", 0}, {{0xD7}, 1, "xlat", 0},
    // Added after the rows above, which keep their order.
    {{0xCC}, 1, "int3", 0},       {{0xF1}, 1, "int1", 0},       {{0xF1}, 1, "icebp", 0},
    {{0xD7}, 1, "xlatb", 0},      {{0xD6}, 1, "salc", 0},       {{0xF3, 0x90}, 2, "pause", 0},
    {{0x0F, 0x34}, 2, "sysenter", 0}, {{0x0F, 0x35}, 2, "sysexit", 0},
    {{0x0F, 0xAE, 0xE8}, 3, "lfence", 0}, {{0x0F, 0xAE, 0xF0}, 3, "mfence", 0}, {{0x0F, 0xAE, 0xF8}, 3, "sfence", 0},
    {{0xDA, 0xE9}, 2, "fucompp", 0},
    // x87 mnemonics written alone, as NASM reads them: st1 (and st0) implied;
    // fadd and the other arithmetic ones alone are their p forms.
    {{0xDB, 0xF1}, 2, "fcomi", 0},   {{0xDB, 0xE9}, 2, "fucomi", 0},  {{0xDF, 0xF1}, 2, "fcomip", 0},
    {{0xDF, 0xE9}, 2, "fucomip", 0}, {{0xDD, 0xC1}, 2, "ffree", 0},   {{0xDF, 0xC1}, 2, "ffreep", 0},
    {{0xDA, 0xC1}, 2, "fcmovb", 0},  {{0xDA, 0xC9}, 2, "fcmove", 0},  {{0xDA, 0xD1}, 2, "fcmovbe", 0},
    {{0xDA, 0xD9}, 2, "fcmovu", 0},  {{0xDB, 0xC1}, 2, "fcmovnb", 0}, {{0xDB, 0xC9}, 2, "fcmovne", 0},
    {{0xDB, 0xD1}, 2, "fcmovnbe", 0}, {{0xDB, 0xD9}, 2, "fcmovnu", 0},
    {{0xDE, 0xC1}, 2, "fadd", 0},    {{0xDE, 0xC9}, 2, "fmul", 0},    {{0xDE, 0xE9}, 2, "fsub", 0},
    {{0xDE, 0xE1}, 2, "fsubr", 0},   {{0xDE, 0xF9}, 2, "fdiv", 0},    {{0xDE, 0xF1}, 2, "fdivr", 0},
    {{0xD9, 0xC1}, 2, "fld", 0},     {{0xDD, 0xD1}, 2, "fst", 0},     {{0xDD, 0xD9}, 2, "fstp", 0},
    // The 8087's and 287's control instructions (no-ops on later units).
    {{0x9B, 0xDB, 0xE1}, 3, "fdisi", 0}, {{0xDB, 0xE1}, 2, "fndisi", 0}, {{0x9B, 0xDB, 0xE0}, 3, "feni", 0},
    {{0xDB, 0xE0}, 2, "fneni", 0},   {{0xDB, 0xE4}, 2, "fsetpm", 0},
};

}  // namespace

// The span takes its length from the array, so a new row needs no count changed elsewhere. The
// array must keep static storage: the mnemonic index stores the addresses of these rows for the
// rest of the run, and a table built in a local would leave them dangling. A name should stand in
// one row, since a second row of the same name replaces the first in the index. It must also have
// 1 to 16 characters, in lower case, because FindMnemonic packs the lower-cased token into 16
// bytes and rejects a longer one.
std::span<const SimpleInstruction> SimpleInstructions() { return kSimple; }

}  // namespace vesk
