// The register vocabulary and operand kinds.
#pragma once
#include <cstdint>
#include <string_view>

namespace vesk {

// Operand kinds: what an operand is, and in the instruction table what a form accepts.
enum OperandKind : uint32_t {
  KIND_NONE = 0,
  KIND_R8 = 1,
  KIND_R16 = 2,
  KIND_R32 = 3,
  KIND_RM8 = 4,   // byte memory; in the table r/m8
  KIND_RM16 = 5,  // word memory; in the table r/m16
  KIND_RM32 = 6,  // doubleword memory; in the table r/m32
  KIND_IMM8 = 7,
  KIND_IMM16 = 8,
  KIND_IMM32 = 9,
  KIND_FAR16 = 10,
  KIND_FAR32 = 11,
  KIND_AL = 12,
  KIND_AX = 13,
  KIND_EAX = 14,
  KIND_DX = 15,
  KIND_SREG = 16,
  KIND_CR = 17,
  KIND_DR = 18,
  KIND_CL = 19,
  KIND_FARMEM16 = 20,  // a far pointer in memory: 16-bit offset and segment (jmp far [bx])
  KIND_FARMEM32 = 21,  // 32-bit offset and segment
  KIND_ST = 22,    // an x87 stack register st0..st7
  KIND_ST0 = 23,   // the register st0; instruction table and form selection only
  KIND_RM64 = 24,  // quadword memory (qword)
  KIND_M80 = 25,   // ten-byte memory (tword)
  KIND_MEM = 26,   // in the table: memory of no particular size (invlpg, fxsave, fstenv)
  // Instruction table and form selection only:
  KIND_ONE = 27,      // the value 1 as a shift or rotate count (D0 and D1)
  KIND_MOFFS8 = 28,   // a bare address, no registers: the offset of mov al, [x] (A0 to A3)
  KIND_MOFFS16 = 29,
  KIND_MOFFS32 = 30,
};
constexpr uint32_t kOperandKinds = KIND_MOFFS32 + 1;

struct RegisterRecord {
  uint8_t number;
  char name[5];
};
// al..bh, ax..di, eax..edi, each group in number order, then an empty record.
extern const RegisterRecord register_table[25];

// A general register named by the whole text (any case): its size in bits
// (8, 16 or 32) and number; size 0 when the text names none.
struct GeneralRegister {
  int size = 0;
  int number = 0;
};
GeneralRegister FindGeneralRegister(std::string_view text);

int RegisterNumber(std::string_view name);  // general register of any size
bool IsSegmentRegister(std::string_view text);
bool IsControlRegister(std::string_view text);
bool IsDebugRegister(std::string_view text);
// st0..st7 (any case): the number, or -1.
int FpuRegisterNumber(std::string_view text);
// Register numbers already shifted into the reg field of a ModRM byte.
int SegmentRegisterField(std::string_view name);
int ControlRegisterField(std::string_view name);
int DebugRegisterField(std::string_view name);

}  // namespace vesk
