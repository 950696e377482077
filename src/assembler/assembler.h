// The statement assembler: one statement to its bytes.
#pragma once
#include <string_view>

#include "assembler/assembled_line.h"
#include "assembler/branch_memo.h"
#include "symbols/symbol_table.h"
#include "tables/instruction_tables.h"

namespace vesk {

// An operand as the encoder gets it: trimmed, size keyword removed.
struct StatementOperand {
  std::string_view text;
  bool present = false;
  int keyword_size = 0;  // 8, 16 or 32 when byte, word or dword was written; else 0
  // A branch target's value, when the caller has it (the text is not read again).
  bool has_value = false;
  int32_t value = 0;
};

// Assembles one statement (comment cut, leading blanks skipped).
AssembledLine AssembleLine(std::string_view statement);

// Assembles a relative branch whose one operand is a label name written as
// is, as AssembleLine does the statement "<mnemonic> <target>" (a line kept
// from the pass before: only the target's value and the branch's place
// change its bytes).
// `symbol`, when not null, is the target's entry (the name is not looked up).
// `memo`, when not null, holds the bytes the line was given before: taken
// again, with this pass's distance, for the same kind of form, and made anew
// otherwise.
AssembledLine AssembleBranch(const MnemonicInfo& info, std::string_view target, const SymbolEntry* symbol,
                             BranchMemo* memo = nullptr);

// The bytes of a relative branch's distance field for the kind of its form
// (0: not a distance).
int DistanceWidth(uint32_t kind);
// What a writing pass reports of a branch's distance field of `width` bytes
// holding `distance` to `target`; null when it is sound.
const char* DistanceFault(int width, int32_t distance, uint32_t target);

// Appends the bytes of an instruction whose form has been selected.
void EncodeInstruction(const InstructionForm& form, uint32_t kind1, uint32_t kind2, const StatementOperand& op1,
                       const StatementOperand& op2, AssembledLine& out);

// Nesting bound of statements within a statement (labels, prefixes, times).
constexpr int kMaxStatementDepth = 64;

}  // namespace vesk
