#include "assembler/assembler.h"
#include "driver/error.h"
#include "driver/state.h"
#include "driver/text.h"
#include "driver/warnings.h"
#include "operands/classify.h"
#include "operands/memory.h"
#include "operands/registers.h"
#include "symbols/eval.h"

namespace vesk {

namespace {

// The operand size of a register or register-or-memory kind; 0 for others.
int RegisterOperandSize(uint32_t kind) {
  switch (kind) {
    case KIND_R8: case KIND_RM8: case KIND_AL: return 8;
    case KIND_R16: case KIND_RM16: case KIND_AX: return 16;
    case KIND_R32: case KIND_RM32: case KIND_EAX: return 32;
    default: return 0;
  }
}

bool IsTableRegisterMove(uint32_t k) { return k == KIND_CR || k == KIND_DR; }

// The size of the data the instruction works on, which decides the 0x66
// prefix: 0 when the instruction has no operand size to choose.
int OperandSize(const InstructionForm& f, const StatementOperand& op1) {
  std::string_view name = f.name;
  if (IsTableRegisterMove(f.kind1) || IsTableRegisterMove(f.kind2)) return 0;
  if (f.kind1 == KIND_SREG) return 0;  // a move to a segment register
  if (f.encoding & ENC_RELATIVE) return (f.encoding & ENC_REL32) ? 32 : 0;
  if (f.kind1 == KIND_FAR16) return 16;
  if (f.kind1 == KIND_FAR32) return 32;
  if (name == "push" && IsValueKind(f.kind1)) {
    if (f.kind1 == KIND_IMM8) return 0;
    if (f.kind1 == KIND_IMM16) return (op1.keyword_size == 16 || g_state->bits_mode == 16) ? 16 : 32;
    return 32;
  }
  if (name == "lgdt" || name == "lidt" || name == "sgdt" || name == "sidt") {
    // The mode decides whether the table base is 24 or 32 bits wide.
    if (op1.keyword_size == 16 || op1.keyword_size == 32) return op1.keyword_size;
    return g_state->bits_mode;
  }
  if (int size = RegisterOperandSize(f.kind1)) return size;
  return RegisterOperandSize(f.kind2);
}

uint32_t FarPointerOffset(std::string_view text) {
  size_t colon = text.find(':');
  return static_cast<uint32_t>(Eval32(text.substr(colon + 1)));
}

uint32_t FarPointerSegment(std::string_view text) {
  size_t colon = text.find(':');
  return static_cast<uint32_t>(Eval16(text.substr(0, colon)));
}

// The width against which an 8-bit or 16-bit immediate is checked for a
// value its field cannot hold (0: not checked). A sign-extended byte is
// checked against the operand it stands for, since form selection took that
// form only for values that survive the extension. Every pass checks (the
// driver keeps the warnings of the final one), so that a line's warnings do
// not depend on which pass assembled it.
int CheckedImmediateBits(const InstructionForm& form, uint32_t kind, int width_override) {
  if (g_state->generated_statement > 0) return 0;
  int bits = kind == KIND_IMM8 ? 8 : kind == KIND_IMM16 && width_override != 4 ? 16 : 0;
  if (bits == 8 && form.sign_extended_imm) {
    int operand = form.kind1 == KIND_IMM8 ? g_state->bits_mode : form.kind1 == KIND_RM32 ? 32 : 16;
    bits = operand == 32 ? 0 : 16;
  }
  return bits;
}

void AppendImmediate(uint32_t kind, std::string_view text, int width_override, int checked_bits,
                     AssembledLine& out) {
  switch (kind) {
    case KIND_IMM8: {
      int32_t v = Eval16(text);  // the byte is its low 8 bits, as Eval8 gives them
      if (checked_bits != 0) WarnIfTruncated(v, checked_bits, "byte immediate");
      out.Append(static_cast<uint8_t>(v));
      break;
    }
    case KIND_IMM16:
      if (width_override == 4) {
        out.AppendValue(static_cast<uint32_t>(Eval32(text)), 4);
      } else {
        int32_t v = Eval16(text);
        if (checked_bits != 0) WarnIfTruncated(v, checked_bits, "word immediate");
        out.AppendValue(static_cast<uint32_t>(v), 2);
      }
      break;
    case KIND_IMM32: out.AppendValue(static_cast<uint32_t>(Eval32(text)), 4); break;
    case KIND_FAR16:
      out.AppendValue(FarPointerOffset(text), 2);
      out.AppendValue(FarPointerSegment(text), 2);
      break;
    case KIND_FAR32:
      out.AppendValue(FarPointerOffset(text), 4);
      out.AppendValue(FarPointerSegment(text), 2);
      break;
    default: break;
  }
}

void AppendDistance(uint32_t kind, const StatementOperand& op, AssembledLine& out) {
  int width = DistanceWidth(kind);
  if (width == 0) return;
  uint32_t target = static_cast<uint32_t>(op.has_value ? op.value : Eval32(op.text));
  uint32_t end = g_state->location_counter + static_cast<uint32_t>(out.pattern_size()) + static_cast<uint32_t>(width);
  int32_t d = static_cast<int32_t>(target - end);
  if (g_state->writing) {
    if (const char* fault = DistanceFault(width, d, target)) DeferError(fault);
  }
  out.AppendValue(static_cast<uint32_t>(d), width);
}

}  // namespace

int DistanceWidth(uint32_t kind) {
  return kind == KIND_IMM8 ? 1 : kind == KIND_IMM16 ? 2 : kind == KIND_IMM32 ? 4 : 0;
}

const char* DistanceFault(int width, int32_t distance, uint32_t target) {
  // A short branch in 16-bit code cuts IP to 16 bits: no target above 0xFFFF.
  const bool beyond_ip = g_state->bits_mode == 16 && target > 0xFFFF;
  if (width == 1 && (distance < -128 || distance > 127 || beyond_ip)) return "Short jump out of range";
  if (width == 2 && target > 0xFFFF) return "Near jump out of range";
  return nullptr;
}

void EncodeInstruction(const InstructionForm& form, uint32_t kind1, uint32_t kind2, const StatementOperand& op1,
                       const StatementOperand& op2, AssembledLine& out) {
  const int mode = g_state->bits_mode;

  int size = OperandSize(form, op1);
  if ((size == 16 || size == 32) && size != mode) out.Append(0x66);

  RmEncoding rm;
  bool has_rm = false;
  if (form.encoding & ENC_MODRM) {
    if (IsMemoryKind(kind1) && IsMemoryKind(kind2))
      ReportError("You cannot have two memory operands per instruction!");
    if (IsMemoryKind(kind1)) {
      rm = EncodeRmOperand(op1.text, form.register_bit_offset);
      has_rm = true;
    } else if (IsMemoryKind(kind2)) {
      rm = EncodeRmOperand(op2.text);
      has_rm = true;
    }
  }
  if (has_rm && rm.memory && rm.address_size != mode) out.Append(0x67);
  // jcxz tests cx and jecxz ecx; the address size chooses the register.
  if ((form.name == "jcxz" && mode == 32) || (form.name == "jecxz" && mode == 16)) out.Append(0x67);

  for (int i = 0; i < form.opcode_length; ++i) out.Append(form.opcode[i]);
  if (form.encoding & ENC_REG_IN_OPCODE) {
    int add = 0;
    if (IsGeneralRegisterKind(kind1)) add += RegisterNumber(op1.text);
    if (IsGeneralRegisterKind(kind2)) add += RegisterNumber(op2.text);
    out.AddToLast(static_cast<uint8_t>(add));
  }

  if (form.encoding & ENC_MODRM) {
    uint32_t m = has_rm ? rm.modrm : 0;
    if (IsGeneralRegisterKind(kind1)) m |= static_cast<uint32_t>(RegisterNumber(op1.text)) * 8;
    if (IsGeneralRegisterKind(kind2)) m |= static_cast<uint32_t>(RegisterNumber(op2.text)) * 8;
    if (kind1 == KIND_SREG) m += static_cast<uint32_t>(SegmentRegisterField(op1.text));
    if (kind2 == KIND_SREG) m += static_cast<uint32_t>(SegmentRegisterField(op2.text));
    if (kind1 == KIND_CR) m += static_cast<uint32_t>(ControlRegisterField(op1.text));
    if (kind2 == KIND_CR) m += static_cast<uint32_t>(ControlRegisterField(op2.text));
    if (kind1 == KIND_DR) m += static_cast<uint32_t>(DebugRegisterField(op1.text));
    if (kind2 == KIND_DR) m += static_cast<uint32_t>(DebugRegisterField(op2.text));
    m += form.modrm_base & 0xFF;
    out.Append(static_cast<uint8_t>(m));
    if (rm.has_sib) out.Append(rm.sib);
    out.AppendValue(static_cast<uint32_t>(rm.disp_value), rm.disp_size);
  }

  if (form.encoding & ENC_RELATIVE) {
    AppendDistance(kind1, op1, out);
    AppendDistance(kind2, op2, out);
    return;
  }
  // push imm16 in 32-bit code without `word` pushes a doubleword.
  int width1 = (form.name == "push" && kind1 == KIND_IMM16 && size == 32) ? 4 : 0;
  AppendImmediate(kind1, op1.text, width1, CheckedImmediateBits(form, kind1, width1), out);
  AppendImmediate(kind2, op2.text, 0, CheckedImmediateBits(form, kind2, 0), out);
}

}  // namespace vesk
