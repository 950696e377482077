// String instructions written with their operands: movs byte [es:di], [si],
// lods dword [esi], outs dx, word [fs:si]. The operands name the implicit
// addresses; they choose the operand size, the address size and the source
// segment.
#pragma once
#include <cstdint>

#include "assembler/assembled_line.h"
#include "assembler/assembler.h"
#include "tables/instruction_tables.h"

namespace vesk {

// Appends the instruction to `out`, which holds the statement's override
// and prefix bytes. `operand_size` and `address_size` are those that o16,
// o32, a16 and a32 ask for (0: none written); they must agree with the
// operands.
void AssembleStringInstruction(const MnemonicInfo& info, const ResolvedOperand (&ops)[3], int operand_size,
                               int address_size, AssembledLine& out);

}  // namespace vesk
