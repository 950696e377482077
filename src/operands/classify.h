// Operand classification: the kind of an operand text.
#pragma once
#include <string_view>

#include "operands/registers.h"

namespace vesk {

// The kind of an operand text (leading and trailing blanks ignored). Values
// are sized by their value here; branch targets are sized by distance by the
// statement assembler, which knows where the instruction ends.
OperandKind ClassifyOperand(std::string_view text);

// Whether a text looks like a number: 0x..., ...h, 'c', or a leading digit.
bool IsNumericLooking(std::string_view t);

// The kinds of a general register of 8, 16 or 32 bits, and its r/m kind.
inline bool IsGeneralRegisterKind(uint32_t k) { return k >= KIND_R8 && k <= KIND_R32; }
inline bool IsMemoryKind(uint32_t k) { return k >= KIND_RM8 && k <= KIND_RM32; }
inline bool IsValueKind(uint32_t k) { return k >= KIND_IMM8 && k <= KIND_IMM32; }

}  // namespace vesk
