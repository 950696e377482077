// Choosing the row of the operand-form table for a statement's operands.
#pragma once
#include <string_view>

#include "assembler/assembled_line.h"
#include "assembler/assembler.h"
#include "tables/instruction_tables.h"

namespace vesk {

// The first row of the mnemonic, in table order, that the operands fit: each
// as it was classified, a general register also as r/m of its size and as
// al, ax, eax, dx or cl when it is that register, st0 as itself, a value as
// an immediate of any size that its value and size keyword allow (a
// sign-extended byte only when the value comes back from it), memory written
// without a size keyword as memory of any size, and a bare address as the
// offset of mov's accumulator forms; or null. The order of the rows is the
// choice among encodings. The kinds are left as the chosen row has them.
// Whether an operand classified as `kind` may stand where a row has `want`
// (its value and register aside): SelectForm looks only at the rows whose
// first operand it may be.
bool KindMayStand(uint32_t want, uint32_t kind);

const InstructionForm* SelectForm(const MnemonicInfo& info, uint32_t& kind1, uint32_t& kind2, uint32_t& kind3,
                                  const ResolvedOperand& op1, const ResolvedOperand& op2, const ResolvedOperand& op3);

// push and pop of a segment register, which the table has no rows for.
// (`number` as the ModRM byte numbers the register: es 0, cs 1, ...).
AssembledLine PushSegmentRegister(int number);
AssembledLine PopSegmentRegister(int number);

}  // namespace vesk
