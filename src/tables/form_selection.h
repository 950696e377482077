// Choosing the row of the operand-form table for a statement's operands.
#pragma once
#include <string_view>

#include "assembler/assembled_line.h"
#include "assembler/assembler.h"
#include "tables/instruction_tables.h"

namespace vesk {

// The exact lookup, then the reinterpretations of one operand or both (the
// special registers al, ax, eax, dx, cl; a register as r/m; an immediate one
// size smaller or larger): the chosen row of the table, or null. The kinds
// are left as the chosen row has them.
// A third operand (kind3 not 0) keeps its kind while the first two are
// reinterpreted; its immediate is tried at each of its sizes in turn. An
// unsized memory operand is tried last as the "any memory" operand.
const InstructionForm* SelectForm(const MnemonicInfo& info, uint32_t& kind1, uint32_t& kind2, uint32_t& kind3,
                                  const ResolvedOperand& op1, const ResolvedOperand& op2, const ResolvedOperand& op3);

// push and pop of a segment register, which the table has no rows for.
// (`number` as the ModRM byte numbers the register: es 0, cs 1, ...).
AssembledLine PushSegmentRegister(int number);
AssembledLine PopSegmentRegister(int number);

}  // namespace vesk
