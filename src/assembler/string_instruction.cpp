/*
 * Encodes a string instruction written with operands as prefix bytes and one opcode byte; the
 * operands leave no other trace in the output. A first pass over the operands settles the data
 * size and their number, which together pick a row of the mnemonic's forms. A second pass holds
 * each operand to that row and collects the address size and source segment. Bytes are appended
 * only after the last check, so a refused statement adds none.
 */
#include "assembler/string_instruction.h"

#include <string>

#include "driver/error.h"
#include "driver/state.h"
#include "operands/classify.h"

namespace vesk {

namespace {

// Accepted on a destination, where it adds no byte; on a source it is emitted like another
// override.
constexpr uint8_t kEsOverride = 0x26;

// Whether the memory operand at `index` of a row is the destination es:di
// (else it is the source ds:si), which the opcode fixes: movs writes its
// first operand, cmps compares its first with its second, stos, scas and ins
// work on es:di, lods and outs read ds:si.
bool IsDestination(uint8_t opcode, int index) {
  switch (opcode) {
    case 0xA4: case 0xA5: return index == 0;  // movs
    case 0xA6: case 0xA7: return index == 1;  // cmps
    // The index plays no part here: the caller passes over a dx operand before it asks.
    case 0xAA: case 0xAB: case 0xAE: case 0xAF: case 0x6C: case 0x6D: return true;  // stos, scas, ins
    default: return false;  // lods, outs
  }
}

// Callers carry on without an else after a failed check, so this must not return.
[[noreturn]] void Refuse(std::string_view name, const char* why) {
  ReportError(std::string(name) + ": " + why);
}

}  // namespace

void AssembleStringInstruction(const MnemonicInfo& info, const ResolvedOperand (&ops)[3], int operand_size,
                               int address_size_prefix, AssembledLine& out) {
  // Needs at least one form in the row list.
  const std::string_view name = info.forms.front()->name;
  // The operand size: the size keyword of a memory operand (both alike when
  // both have one).
  int size = 0;
  int count = 0;
  for (const ResolvedOperand& op : ops) {
    if (!op.present) continue;
    ++count;
    if (!op.op->memory()) {
      const Reg r = op.op->reg;
      // Accepts dx in whatever position it stands; the second pass holds it to the row's place for
      // it.
      const bool dx = op.op->type == OperandType::kRegister && r.cls == RegClass::kGeneral16 && r.number == 2;
      if (!dx) Refuse(name, "the operands are [si] or [esi], [es:di] or [es:edi], and dx for a port");
      continue;
    }
    if (op.keyword != 0 && op.keyword != 8 && op.keyword != 16 && op.keyword != 32)
      Refuse(name, "the operand size is byte, word or dword");
    if (op.keyword != 0 && size != 0 && op.keyword != size) Refuse(name, "the operands differ in size");
    if (op.keyword != 0) size = op.keyword;
  }
  // In lods [si] the register gives a 16-bit address, not the width of the data.
  if (size == 0) Refuse(name, "say byte, word or dword: the operands' addresses give no size");
  const uint32_t kind = size == 8 ? KIND_RM8 : size == 16 ? KIND_RM16 : KIND_RM32;

  const InstructionForm* form = nullptr;
  for (const InstructionForm* f : info.forms) {
    // The operand count must match too: movs byte [es:di], [si] has size 8 and count 2, so a row
    // with one kind is passed over.
    if ((f->kind1 == kind || f->kind2 == kind) && (f->kind1 != 0) + (f->kind2 != 0) == count) {
      form = f;
      break;
    }
  }
  if (form == nullptr) ReportError("You have entered arguments not possible for the instruction");

  uint8_t source_override = 0;
  int address_size = 0;
  const uint32_t row_kinds[2] = {form->kind1, form->kind2};
  for (int i = 0; i < 2; ++i) {
    const ResolvedOperand& op = ops[i];
    if (row_kinds[i] == 0) continue;
    if (row_kinds[i] == KIND_DX) {
      const Reg r = op.op->reg;
      if (op.op->type != OperandType::kRegister || r.cls != RegClass::kGeneral16 || r.number != 2)
        Refuse(name, "the port is dx");
      continue;
    }
    const bool destination = IsDestination(form->opcode[0], i);
    const Operand& m = *op.op;
    if (!m.memory()) Refuse(name, destination ? "the destination is [es:di] or [es:edi]" : "the source is [si] or [esi]");
    const int want = destination ? 7 : 6;  // di, si
    // Register numbers are shared between widths (di and edi are both 7), so the size test keeps
    // 8-bit registers out and the width then gives the address size.
    const bool plain = m.reg_count == 1 && !m.regs[0].scaled && m.value.empty() &&
                       m.regs[0].reg.number == want && m.regs[0].reg.size() >= 16;
    if (!plain) Refuse(name, destination ? "the destination is [es:di] or [es:edi]" : "the source is [si] or [esi]");
    if (destination && m.override_byte != 0 && m.override_byte != kEsOverride)
      Refuse(name, "the destination's segment is es");
    if (!destination) source_override = m.override_byte;
    const int width = m.regs[0].reg.size();
    // One 0x67 prefix governs both addresses, so [es:edi] with [si] cannot be encoded.
    if (address_size != 0 && width != address_size) Refuse(name, "the operands differ in address size");
    address_size = width;
  }

  // Byte operations pass with o16 or o32.
  if (operand_size != 0 && operand_size != size && size != 8)
    Refuse(name, "the operand size prefix does not match the operands");
  if (address_size_prefix != 0 && address_size_prefix != address_size)
    Refuse(name, "the address size prefix does not match the operands");
  const int mode = g_state->bits_mode;
  // Prefixes must precede the opcode: in 16-bit mode, lods dword [fs:esi] gives 64 66 67 AD.
  if (source_override != 0) out.Append(source_override);
  if (size != 8 && size != mode) out.Append(0x66);
  if (address_size != mode) out.Append(0x67);
  out.Append(form->opcode[0]);
}

}  // namespace vesk
