// The statement assembler: one parsed statement to its bytes.
#pragma once
#include <string_view>

#include "assembler/assembled_line.h"
#include "syntax/statement.h"
#include "tables/instruction_tables.h"

namespace vesk {

// An operand with the values of this pass.
struct ResolvedOperand {
  const Operand* op = nullptr;
  bool present = false;
  int keyword = 0;  // 8, 16, 32, 64 or 80 when byte, word, dword, qword or tword was written; else 0
  Value value;      // the immediate, the displacement, a far pointer's offset
  Value segment;    // a far pointer's segment
  int32_t scales[2] = {0, 0};
};

// Assembles a statement of one of the instruction kinds (kInstruction,
// kPrefixOnly).
AssembledLine AssembleInstruction(const Statement& s);

// Assembles any statement but a label, equ, include or mode directive (which
// the pass handles): instructions, data, times, desc, tss.
AssembledLine AssembleStatement(const Statement& s);

// The bytes of a relative branch's distance field for the kind of its form
// (0: not a distance).
int DistanceWidth(uint32_t kind);
// The distance from the end of a branch to its target as a field of `width`
// bytes holds it (16-bit code wraps at 64 KiB).
int32_t BranchDistance(uint32_t target, uint32_t end, int width);
// What a writing pass reports of a branch's distance field of `width` bytes
// holding `distance` to `target`; null when it is sound.
const char* DistanceFault(int width, int32_t distance, uint32_t target);

// The operand and address sizes that o16/o32 and a16/a32 ask for (0: the
// instruction's own).
struct SizePrefixes {
  int operand = 0;
  int address = 0;
};

// Appends the bytes of an instruction whose form has been selected.
void EncodeInstruction(const InstructionForm& form, uint32_t kind1, uint32_t kind2, uint32_t kind3,
                       const ResolvedOperand& op1, const ResolvedOperand& op2, const ResolvedOperand& op3,
                       AssembledLine& out, SizePrefixes sizes = {});

// From this pass on a branch that takes its near form keeps it, so that
// branch sizes settle.
constexpr uint32_t kBranchesSettleFrom = 12;

}  // namespace vesk
