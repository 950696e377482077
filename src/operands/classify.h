// Groups of operand kinds.
#pragma once
#include "operands/registers.h"

namespace vesk {

// The kinds of a general register of 8, 16 or 32 bits, and its r/m kind.
inline bool IsGeneralRegisterKind(uint32_t k) { return k >= KIND_R8 && k <= KIND_R32; }
inline bool IsMemoryKind(uint32_t k) {
  return (k >= KIND_RM8 && k <= KIND_RM32) || k == KIND_FARMEM16 || k == KIND_FARMEM32 ||
         (k >= KIND_RM64 && k <= KIND_MEM);
}
inline bool IsFpuRegisterKind(uint32_t k) { return k == KIND_ST || k == KIND_ST0; }
inline bool IsValueKind(uint32_t k) { return k >= KIND_IMM8 && k <= KIND_IMM32; }
// The offset of a bare address in mov's accumulator forms.
inline bool IsOffsetKind(uint32_t k) { return k >= KIND_MOFFS8 && k <= KIND_MOFFS32; }

}  // namespace vesk
