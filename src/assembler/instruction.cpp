// An instruction statement to its bytes: the kinds of its operands, the row
// of the operand-form table, and the encoding of that row.
#include <algorithm>
#include <string>

#include "assembler/assembler.h"
#include "assembler/cpu_level.h"
#include "driver/error.h"
#include "driver/state.h"
#include "driver/warnings.h"
#include "operands/classify.h"
#include "operands/memory.h"
#include "assembler/string_instruction.h"
#include "tables/form_selection.h"

namespace vesk {

namespace {

OperandKind SizeBySignedValue(int32_t v) {
  if (v >= -127 && v <= 127) return KIND_IMM8;
  if (v >= -65535 && v <= 65535) return KIND_IMM16;
  return KIND_IMM32;
}

OperandKind SizeByUnsignedValue(uint32_t v) {
  if (v <= 255) return KIND_IMM8;
  if (v <= 65535) return KIND_IMM16;
  return KIND_IMM32;
}

void WarnOperandSizePrefix(int size) {
  Warn(size == 16 ? "invalid operand size prefix, must be o16" : "invalid operand size prefix, must be o32");
}

bool IsBareName(const Expr& e) { return e.size() == 1 && ExprPool()[e.first].op() == EXPR_SYMBOL; }

// Evaluates an expression, noting in the state a name not defined yet.
Value Evaluate(const Expr& e) {
  Value v = Eval(e);
  if (v.undefined) g_state->saw_undefined = true;
  WarnPrecedence(e);
  return v;
}

ResolvedOperand Resolve(const Operand& op) {
  ResolvedOperand r;
  r.op = &op;
  r.present = op.present();
  r.keyword = op.keyword;
  if (!op.value.empty()) r.value = Evaluate(op.value);
  if (!op.aux.empty()) {
    const Value aux = Evaluate(op.aux);
    if (op.type == OperandType::kFar) r.segment = aux;
    for (int i = 0; i < op.reg_count; ++i)
      if (op.regs[i].scaled) r.scales[i] = aux.s();
  }
  return r;
}

// The kind of an operand as written, before its size keyword.
uint32_t KindOf(const ResolvedOperand& r) {
  const Operand& op = *r.op;
  switch (op.type) {
    case OperandType::kNone: return KIND_NONE;
    case OperandType::kRegister:
      switch (op.reg.cls) {
        case RegClass::kGeneral8: return KIND_R8;
        case RegClass::kGeneral16: return KIND_R16;
        case RegClass::kGeneral32: return KIND_R32;
        case RegClass::kSegment: return KIND_SREG;
        case RegClass::kControl: return KIND_CR;
        case RegClass::kDebug: return KIND_DR;
        case RegClass::kFpu: return KIND_ST;
        default: return KIND_NONE;
      }
    case OperandType::kImmediate:
      // A value that reads a name not defined yet (pass 1) takes the
      // smallest size that its rows allow: pass 2 decides.
      if (r.value.undefined) return KIND_IMM8;
      // A name is sized like the number it stands for: a negative value by
      // the signed bands, so that a name worth -1 is the byte -1 (push 6A FF,
      // not a doubleword push), as the number -1 is.
      if (IsBareName(op.value) && r.value.s() >= 0) return SizeByUnsignedValue(r.value.value);
      return SizeBySignedValue(r.value.s());
    case OperandType::kMemory:
      if (op.reg_count > 0) {
        const int size = op.regs[0].reg.size();
        return size == 32 ? KIND_RM32 : size == 16 ? KIND_RM16 : KIND_RM8;
      }
      return SizeBySignedValue(r.value.s()) == KIND_IMM32 ? KIND_RM32 : KIND_RM16;
    // A far pointer's offset is as wide as the mode's, and 32 bits where it
    // needs them.
    case OperandType::kFar: return r.value.value <= 0xFFFF && g_state->bits_mode == 16 ? KIND_FAR16 : KIND_FAR32;
  }
  return KIND_NONE;
}

// The kind with the operand's size keyword applied.
uint32_t ClassifyWithKeyword(const ResolvedOperand& r, bool relative) {
  uint32_t kind = KindOf(r);
  switch (r.keyword) {
    case 8:
      if (kind == KIND_RM32 || kind == KIND_RM16) kind = KIND_RM8;
      break;
    case 16:
      if (kind == KIND_IMM8) kind = KIND_IMM16;
      else if (kind == KIND_RM32 || kind == KIND_RM8) kind = KIND_RM16;
      // A word-sized value that needs 32 bits fits no operand: taken as the
      // doubleword it is, `push word X` would push four bytes. (A branch
      // target is no value: its keyword chooses the branch form.)
      else if (kind == KIND_IMM32 && !relative) ReportError("You have entered arguments not possible for the instruction");
      else if (kind == KIND_FAR32) {
        if (r.value.value > 0xFFFF) ReportError("You have entered arguments not possible for the instruction");
        kind = KIND_FAR16;
      }
      break;
    case 32:
      if (kind == KIND_RM16 || kind == KIND_RM8) kind = KIND_RM32;
      else if (kind == KIND_FAR16) kind = KIND_FAR32;
      else if (kind == KIND_IMM8 || kind == KIND_IMM16) kind = KIND_IMM32;
      break;
    case 64:
    case 80:
      // qword and tword size memory only: the x87 operands and cmpxchg8b.
      if (!r.op->memory()) ReportError("You have entered arguments not possible for the instruction");
      kind = r.keyword == 64 ? KIND_RM64 : KIND_M80;
      break;
    default: break;
  }
  return kind;
}

// Before the 386 a conditional jump has no near form: one out of short
// reach is the inverted short jump over a near jmp (7x 03 E9 rel16).
bool JumpsOver(const MnemonicInfo& info) {
  return info.has_short && info.has_near && info.near_opcode_length == 2 && g_state->cpu_level < kCpu386;
}

// Enters a branch that may still grow from its short to its near form into
// the layout of a recording pass.
void RecordBranch(const MnemonicInfo& info, const ResolvedOperand& target, bool near, bool kept, uint32_t prefix_fill) {
  LayoutEvent e{LayoutEvent::kBranch};
  e.near = near;
  e.kept = kept;
  e.address = g_state->location_counter;
  e.short_length = static_cast<uint8_t>(std::min<uint32_t>(prefix_fill + 2, 255));
  const Expr& x = target.op->value;
  if (x.constant()) {
    e.absolute = true;
    e.symbol = target.value.s();
  } else if (IsBareName(x)) {
    e.symbol = static_cast<int32_t>(ExprPool()[x.first].value());
  }
  e.wrap16 = g_state->bits_mode == 16;
  const int near_size = JumpsOver(info) ? 5 : info.near_opcode_length + (e.wrap16 ? 2 : 4);
  e.near_growth = static_cast<uint8_t>(near_size - 2);
  g_state->layout.events.push_back(e);
}

// Whether an instruction's size may hang on a name pass 1 has not defined
// yet: an immediate that read one in a short form that has a longer one (a
// sign-extended byte, a shift by 1), or a displacement beside registers that
// counts no places (its full width then, where a difference of labels often
// is a byte).
bool SizeHangsOnUndefined(const InstructionForm& f, const ResolvedOperand (&r)[3]) {
  const bool short_form = f.sign_extended_imm || f.kind1 == KIND_ONE || f.kind2 == KIND_ONE;
  for (const ResolvedOperand& op : r) {
    if (!op.present || !op.value.undefined) continue;
    if (op.op->type == OperandType::kImmediate && short_form) return true;
    if (op.op->memory() && op.op->reg_count != 0 && op.value.places == 0) return true;
  }
  return false;
}

[[noreturn]] void ImpossibleOperands() { ReportError("You have entered arguments not possible for the instruction"); }

// The kind of a relative branch's target: the short form when the target is
// within reach of the end of the short instruction, else the near form of the
// mode. `short` asks for the short form, `near`, `word` and `dword` for the
// near one (of that width).
uint32_t BranchKind(const MnemonicInfo& info, const ResolvedOperand& target, uint32_t prefix_fill) {
  const BranchKeyword keyword = target.op->branch;
  if (keyword == BranchKeyword::kFar)
    ReportError("A far branch takes a segment and an offset (seg:offset) or a far pointer in memory");
  if (target.keyword == 8) ImpossibleOperands();
  const bool sized = target.keyword != 0;
  if (!info.has_near) {
    // loop, jcxz and the like have only the short form.
    if (keyword == BranchKeyword::kNear || sized) ImpossibleOperands();
    return KIND_IMM8;
  }
  if (keyword == BranchKeyword::kShort) {
    if (!info.has_short || sized) ImpossibleOperands();
    return KIND_IMM8;
  }
  const int32_t v = target.value.s();
  const bool near = !info.has_short || keyword == BranchKeyword::kNear || sized;
  if (near && JumpsOver(info))
    ReportError("No instruction for this cpu level: a near conditional jump needs a 386 or later");
  // A number as the target (no place of the program: see Value::places) is
  // an address outside the program's own: NASM does not reach it by a short
  // jump, whatever the distance (before the 386 a conditional jump to it
  // jumps over a near jmp).
  const bool absolute = !target.value.undefined && target.value.places == 0;
  if (!near && !absolute) {
    if (g_state->pass_number == 1 && target.value.undefined) {
      if (g_state->recording) RecordBranch(info, target, false, false, prefix_fill);
      return KIND_IMM8;
    }
    // A branch that took its near form in a late pass keeps it, so that
    // sizes cannot go back and forth for ever.
    uint8_t* grown = g_state->branch_grown;
    const bool kept_near = grown != nullptr && *grown != 0 && g_state->pass_number > kBranchesSettleFrom;
    const uint32_t end = g_state->location_counter + prefix_fill + 2;
    const int32_t d = BranchDistance(static_cast<uint32_t>(v), end, 1);
    const bool fits = !kept_near && d >= -128 && d <= 127;
    if (g_state->recording) RecordBranch(info, target, !fits, kept_near, prefix_fill);
    if (fits) return KIND_IMM8;
    if (grown != nullptr && g_state->pass_number >= kBranchesSettleFrom) *grown = 1;
  }
  const int width = sized ? target.keyword : g_state->bits_mode;
  return width == 32 ? KIND_IMM32 : KIND_IMM16;
}

// The operand size of a register or register-or-memory kind; 0 for others.
int RegisterOperandSize(uint32_t kind) {
  switch (kind) {
    case KIND_R8: case KIND_RM8: case KIND_AL: return 8;
    case KIND_R16: case KIND_RM16: case KIND_AX: case KIND_FARMEM16: return 16;
    case KIND_R32: case KIND_RM32: case KIND_EAX: case KIND_FARMEM32: return 32;
    default: return 0;
  }
}

bool IsTableRegisterMove(uint32_t k) { return k == KIND_CR || k == KIND_DR; }

// The size of the data the instruction works on, which decides the 0x66
// prefix: 0 when the instruction has no operand size to choose.
int OperandSize(const InstructionForm& f, const ResolvedOperand& op1) {
  std::string_view name = f.name;
  switch (f.size) {
    case RowSize::kNone: return 0;
    case RowSize::k16: return 16;
    case RowSize::k32: return 32;
    case RowSize::kFromRegister:
      if (op1.op->memory()) return 0;
      break;
    case RowSize::kFromOperands: break;
  }
  if (IsTableRegisterMove(f.kind1) || IsTableRegisterMove(f.kind2)) return 0;
  if (f.kind1 == KIND_SREG) return 0;  // a move to a segment register
  if (f.encoding & ENC_RELATIVE) return (f.encoding & ENC_REL32) ? 32 : (f.encoding & ENC_REL16) ? 16 : 0;
  if (f.kind1 == KIND_FAR16) return 16;
  if (f.kind1 == KIND_FAR32) return 32;
  // (The names compared last: a comparison of texts costs more than the others.)
  if (IsValueKind(f.kind1) && name == "push") {
    // The sign-extended byte is pushed as a word or doubleword as its size
    // keyword says (push word 5 is 6A 05 with 66 in 32-bit code).
    if (f.kind1 == KIND_IMM8) return op1.keyword == 16 || op1.keyword == 32 ? op1.keyword : 0;
    if (f.kind1 == KIND_IMM16) return (op1.keyword == 16 || g_state->bits_mode == 16) ? 16 : 32;
    return 32;
  }
  if (f.rm_access == RmAccess::kMemoryOnly && (name == "lgdt" || name == "lidt" || name == "sgdt" || name == "sidt")) {
    // The mode decides whether the table base is 24 or 32 bits wide.
    if (op1.keyword == 16 || op1.keyword == 32) return op1.keyword;
    return g_state->bits_mode;
  }
  if (int size = RegisterOperandSize(f.kind1)) return size;
  return RegisterOperandSize(f.kind2);
}

// The width against which an 8-bit or 16-bit immediate is checked for a
// value its field cannot hold (0: not checked). A sign-extended byte is
// checked against the operand it stands for, since form selection took that
// form only for values that survive the extension.
int CheckedImmediateBits(const InstructionForm& form, uint32_t kind, int width_override, int keyword) {
  int bits = kind == KIND_IMM8 ? 8 : kind == KIND_IMM16 && width_override != 4 ? 16 : 0;
  if (bits == 8 && form.sign_extended_imm) {
    const int pushed = keyword == 16 || keyword == 32 ? keyword : g_state->bits_mode;
    int operand = form.kind1 == KIND_IMM8 ? pushed : RegisterOperandSize(form.kind1);
    bits = operand == 32 ? 0 : 16;
  }
  return bits;
}

void AppendImmediate(uint32_t kind, const ResolvedOperand& r, int width_override, int checked_bits,
                     AssembledLine& out) {
  const int32_t v = r.value.s();
  // (A value that reads a name not defined yet stands for nothing: pass 1
  // warns of none.)
  if (r.value.undefined) checked_bits = 0;
  switch (kind) {
    case KIND_IMM8:
      // A sign-extended byte stands for a word: checked as one.
      if (checked_bits != 0) WarnIfTruncated(v, checked_bits, checked_bits == 16 ? "word immediate" : "byte immediate");
      out.Append(static_cast<uint8_t>(v));
      break;
    case KIND_IMM16:
      if (width_override == 4) {
        out.AppendValue(static_cast<uint32_t>(v), 4);
      } else {
        if (checked_bits != 0) WarnIfTruncated(v, checked_bits, "word immediate");
        out.AppendValue(static_cast<uint32_t>(v), 2);
      }
      break;
    case KIND_IMM32: out.AppendValue(static_cast<uint32_t>(v), 4); break;
    case KIND_FAR16:
      out.AppendValue(r.value.value, 2);
      out.AppendValue(r.segment.value, 2);
      break;
    case KIND_FAR32:
      out.AppendValue(r.value.value, 4);
      out.AppendValue(r.segment.value, 2);
      break;
    default: break;
  }
}

void AppendDistance(uint32_t kind, const ResolvedOperand& op, AssembledLine& out) {
  int width = DistanceWidth(kind);
  if (width == 0) return;
  uint32_t target = op.value.value;
  uint32_t end = g_state->location_counter + static_cast<uint32_t>(out.pattern_size()) + static_cast<uint32_t>(width);
  int32_t d = BranchDistance(target, end, width);
  if (g_state->writing) {
    if (const char* fault = DistanceFault(width, d, target)) DeferError(fault);
  }
  out.AppendValue(static_cast<uint32_t>(d), width);
}

RmEncoding EncodeRm(const ResolvedOperand& r, int address) {
  const Operand& op = *r.op;
  if (op.type == OperandType::kRegister) {
    if (op.reg.size() == 0) ReportError("Invalid arguments in memory operand");
    return EncodeRegister(op.reg.number);
  }
  if (op.type != OperandType::kMemory) ReportError("Invalid arguments in memory operand");
  AddressParts parts;
  parts.count = op.reg_count;
  for (int i = 0; i < op.reg_count; ++i) {
    parts.regs[i].size = op.regs[i].reg.size();
    parts.regs[i].number = op.regs[i].reg.number;
    parts.regs[i].scaled = op.regs[i].scaled;
    parts.regs[i].scale = r.scales[i];
    if (parts.regs[i].size == 8) ReportError("Invalid arguments in memory operand");
  }
  parts.disp = r.value.s();
  parts.disp_size = op.disp_size;
  // An address as the displacement has the full width, as NASM gives it
  // ([bx+msg] a disp16, whatever msg's value); so has one that reads a name
  // not defined yet in pass 1, which later passes may make shorter.
  if (parts.disp_size == 0 && parts.count != 0 && !op.value.empty() && (r.value.places != 0 || r.value.undefined))
    parts.disp_size = parts.regs[0].size == 32 || (parts.count == 2 && parts.regs[1].size == 32) ? 32 : 16;
  return EncodeMemory(parts, address);
}

// The counter register written after the target of loop: cx or ecx, which
// the address size chooses.
int CounterSize(uint32_t kind, const ResolvedOperand& r) {
  if (!IsGeneralRegisterKind(kind) || r.op->reg.number != 1 || r.op->reg.size() == 8)
    ReportError("The counter of a loop is cx or ecx");
  return r.op->reg.size();
}

int RegisterField(uint32_t kind, const ResolvedOperand& r) {
  if (IsGeneralRegisterKind(kind) || kind == KIND_SREG || kind == KIND_CR || kind == KIND_DR)
    return r.op->reg.number * 8;
  return 0;
}

}  // namespace

int DistanceWidth(uint32_t kind) {
  return kind == KIND_IMM8 ? 1 : kind == KIND_IMM16 ? 2 : kind == KIND_IMM32 ? 4 : 0;
}

int32_t BranchDistance(uint32_t target, uint32_t end, int width) {
  // In 16-bit code IP wraps at 64 KiB: a short or rel16 branch reaches its
  // target by its distance modulo 64 KiB, wherever the segment's base is.
  if (g_state->bits_mode == 16 && width != 4) return static_cast<int16_t>(static_cast<uint16_t>(target - end));
  return static_cast<int32_t>(target - end);
}

const char* DistanceFault(int width, int32_t distance, uint32_t target) {
  if (width == 1 && (distance < -128 || distance > 127)) return "Short jump out of range";
  // A rel16 branch in 32-bit code cuts EIP to 16 bits.
  if (width == 2 && g_state->bits_mode == 32 && target > 0xFFFF) return "Near jump out of range";
  return nullptr;
}

void EncodeInstruction(const InstructionForm& form, uint32_t kind1, uint32_t kind2, uint32_t kind3,
                       const ResolvedOperand& op1, const ResolvedOperand& op2, const ResolvedOperand& op3,
                       AssembledLine& out, SizePrefixes sizes) {
  const int mode = g_state->bits_mode;

  int size = OperandSize(form, op1);
  if (sizes.operand != 0) {
    if (size != 0 && size != sizes.operand) WarnOperandSizePrefix(size);
    size = sizes.operand;
  }
  if ((size == 16 || size == 32) && size != mode) out.Append(0x66);

  RmEncoding rm;
  bool has_rm = false;
  if (form.encoding & ENC_MODRM) {
    if (IsMemoryKind(kind1) && IsMemoryKind(kind2))
      ReportError("You cannot have two memory operands per instruction!");
    if (IsMemoryKind(kind1)) {
      rm = EncodeRm(op1, sizes.address);
      has_rm = true;
    } else if (IsMemoryKind(kind2)) {
      rm = EncodeRm(op2, sizes.address);
      has_rm = true;
    }
  } else if (form.encoding & ENC_MOFFS) {
    // mov al, [x]: the bare address's offset, as wide as its address.
    rm = EncodeRm(IsOffsetKind(kind1) ? op1 : op2, sizes.address);
    has_rm = true;
  }
  const bool memory = has_rm && rm.memory;
  if (memory && sizes.address != 0 && rm.address_size != sizes.address)
    ReportError("The address size prefix does not match the address");
  int address = memory ? rm.address_size : sizes.address;
  // loop with its counter written: cx or ecx, which the address size chooses.
  if ((form.encoding & ENC_RELATIVE) && kind2 != 0) {
    const int counter = CounterSize(kind2, op2);
    if (sizes.address != 0 && sizes.address != counter) ReportError("The address size prefix does not match the counter");
    address = counter;
  }
  if (address != 0 && address != mode) out.Append(0x67);
  // jcxz tests cx and jecxz ecx; the address size chooses the register.
  if (sizes.address == 0 && (form.encoding & ENC_RELATIVE) &&
      ((mode == 32 && form.name == "jcxz") || (mode == 16 && form.name == "jecxz")))
    out.Append(0x67);

  for (int i = 0; i < form.opcode_length; ++i) out.Append(form.opcode[i]);
  if (form.encoding & ENC_REG_IN_OPCODE) {
    int add = 0;
    if (IsGeneralRegisterKind(kind1) || IsFpuRegisterKind(kind1)) add += op1.op->reg.number;
    if (IsGeneralRegisterKind(kind2) || IsFpuRegisterKind(kind2)) add += op2.op->reg.number;
    out.AddToLast(static_cast<uint8_t>(add));
  }

  if (form.encoding & ENC_MODRM) {
    uint32_t m = has_rm ? rm.modrm : 0;
    m |= static_cast<uint32_t>(RegisterField(kind1, op1));
    m += static_cast<uint32_t>(RegisterField(kind2, op2));
    m += form.modrm_base & 0xFF;
    if (form.register_twice) m |= 0xC0u | op1.op->reg.number;  // imul r, imm: r/m is r
    out.Append(static_cast<uint8_t>(m));
    if (rm.has_sib) out.Append(rm.sib);
    out.AppendValue(static_cast<uint32_t>(rm.disp_value), rm.disp_size);
  } else if (form.encoding & ENC_MOFFS) {
    out.AppendValue(static_cast<uint32_t>(rm.disp_value), rm.disp_size);
  }

  if (form.encoding & ENC_RELATIVE) {
    AppendDistance(kind1, op1, out);
    AppendDistance(kind2, op2, out);
    return;
  }
  // push imm16 in 32-bit code without `word` pushes a doubleword.
  int width1 = (kind1 == KIND_IMM16 && size == 32 && form.name == "push") ? 4 : 0;
  if (sizes.operand == 16 && kind1 == KIND_IMM16 && form.name == "push") width1 = 0;
  AppendImmediate(kind1, op1, width1, CheckedImmediateBits(form, kind1, width1, op1.keyword), out);
  AppendImmediate(kind2, op2, 0, CheckedImmediateBits(form, kind2, 0, op2.keyword), out);
  AppendImmediate(kind3, op3, 0, CheckedImmediateBits(form, kind3, 0, op3.keyword), out);
}

namespace {

// Appends the instruction's bytes to `out`, which holds its override and
// prefix bytes. In pass 1 a name not defined yet stands for 1, which can make
// a sound operand fail to encode: the statement then counts as empty, and
// pass 2, which knows the value, decides.
void EncodeStatement(const InstructionForm& form, const uint32_t (&kinds)[3], const ResolvedOperand (&ops)[3],
                     AssembledLine& out, SizePrefixes sizes) {
  if (g_state->pass_number != 1) {
    EncodeInstruction(form, kinds[0], kinds[1], kinds[2], ops[0], ops[1], ops[2], out, sizes);
    return;
  }
  try {
    EncodeInstruction(form, kinds[0], kinds[1], kinds[2], ops[0], ops[1], ops[2], out, sizes);
  } catch (const AsmError&) {
    if (!g_state->saw_undefined) throw;
    out = AssembledLine{};
  }
}

// The rep prefixes, then lock (NASM's order, whatever the written one).
void AppendPrefixes(uint32_t flags, AssembledLine& out) {
  if (flags & PREFIX_REPNE) out.Append(0xF2);
  if (flags & PREFIX_REPE) out.Append(0xF3);
  if (flags & PREFIX_REP) out.Append(0xF3);
  if (flags & PREFIX_LOCK) out.Append(0xF0);
}

// The sizes that a16, a32, o16 and o32 ask for.
SizePrefixes SizesOf(uint32_t flags) {
  if ((flags & PREFIX_O16) && (flags & PREFIX_O32)) ReportError("Conflicting operand size prefixes");
  if ((flags & PREFIX_A16) && (flags & PREFIX_A32)) ReportError("Conflicting address size prefixes");
  SizePrefixes sizes;
  sizes.operand = (flags & PREFIX_O32) ? 32 : (flags & PREFIX_O16) ? 16 : 0;
  sizes.address = (flags & PREFIX_A32) ? 32 : (flags & PREFIX_A16) ? 16 : 0;
  return sizes;
}

void AppendSizePrefixes(SizePrefixes sizes, AssembledLine& out) {
  if (sizes.operand != 0 && sizes.operand != g_state->bits_mode) out.Append(0x66);
  if (sizes.address != 0 && sizes.address != g_state->bits_mode) out.Append(0x67);
}

uint32_t MemoryKindOfSize(int size) {
  return size == 8 ? KIND_RM8 : size == 16 ? KIND_RM16 : size == 32 ? KIND_RM32 : size == 64 ? KIND_RM64 : KIND_M80;
}

// A memory operand written without a size keyword whose size by the rule of
// its address registers finds no form: it takes the size of the register
// operand, else the one size that the mnemonic's forms allow.
const InstructionForm* SelectWithMemorySize(const MnemonicInfo& info, uint32_t& kind1, uint32_t& kind2,
                                            uint32_t& kind3, const ResolvedOperand& r1, const ResolvedOperand& r2,
                                            const ResolvedOperand& r3) {
  auto unsized = [](const ResolvedOperand& r) { return r.present && r.op->memory() && r.keyword == 0; };
  const int which = unsized(r1) && IsMemoryKind(kind1) ? 1 : unsized(r2) && IsMemoryKind(kind2) ? 2 : 0;
  if (which == 0) return nullptr;
  const uint32_t saved1 = kind1, saved2 = kind2;
  uint32_t& memory = which == 1 ? kind1 : kind2;
  const Operand& other = *(which == 1 ? r2 : r1).op;
  if (other.type == OperandType::kRegister && other.reg.size() != 0) {
    memory = MemoryKindOfSize(other.reg.size());
    if (const InstructionForm* f = SelectForm(info, kind1, kind2, kind3, r1, r2, r3)) return f;
  }
  const InstructionForm* only = nullptr;
  uint32_t only1 = 0, only2 = 0, only3 = 0;
  const uint32_t saved3 = kind3;
  for (int size : {8, 16, 32, 64, 80}) {
    kind1 = saved1;
    kind2 = saved2;
    kind3 = saved3;
    memory = MemoryKindOfSize(size);
    const InstructionForm* f = SelectForm(info, kind1, kind2, kind3, r1, r2, r3);
    if (f == nullptr) continue;
    if (only != nullptr) {
      only = nullptr;
      break;
    }
    only = f;
    only1 = kind1;
    only2 = kind2;
    only3 = kind3;
  }
  kind1 = only != nullptr ? only1 : saved1;
  kind2 = only != nullptr ? only2 : saved2;
  kind3 = only != nullptr ? only3 : saved3;
  return only;
}

// The segment overrides written before the instruction and with its
// operands.
void AppendOverrides(const Statement& s, bool string_operands, AssembledLine& out) {
  for (int i = 0; i < s.override_count; ++i) out.Append(s.overrides[i]);
  // A string instruction's operands name its implicit addresses: their
  // overrides are its business.
  for (int i = 0; i < s.op_count && !string_operands; ++i)
    if (s.ops[i].override_byte != 0) out.Append(s.ops[i].override_byte);
}

}  // namespace

namespace {
AssembledLine EncodeAnyInstruction(const Statement& s);
}  // namespace

AssembledLine AssembleInstruction(const Statement& s) {
  AssembledLine out = EncodeAnyInstruction(s);
  if (g_state->cpu_level != kCpuAny && out.pattern_size() != 0) {
    const int needed = RequiredCpu(out.pattern(), g_state->bits_mode);
    if (needed > g_state->cpu_level)
      ReportError("No instruction for this cpu level: this one needs a " + std::string(CpuName(needed)) + " or later");
  }
  return out;
}

namespace {

AssembledLine EncodeAnyInstruction(const Statement& s) {
  AssembledLine out;
  const bool string_operands = s.kind == StatementKind::kInstruction && s.info->has_string && s.op_count > 0;
  const SizePrefixes sizes = SizesOf(s.prefixes);
  if (s.kind == StatementKind::kPrefixOnly) {
    // Prefix words alone: their bytes in the order an instruction would
    // have them (rep, lock, the segment overrides, 66, 67), as NASM writes
    // them.
    AppendPrefixes(s.prefixes, out);
    AppendOverrides(s, string_operands, out);
    AppendSizePrefixes(sizes, out);
    return out;
  }
  // lock and rep stand before the segment overrides, as NASM writes them.
  AppendPrefixes(s.prefixes, out);
  AppendOverrides(s, string_operands, out);
  const uint32_t prefix_fill = static_cast<uint32_t>(out.pattern_size());
  const MnemonicInfo& info = *s.info;
  g_state->saw_undefined = false;

  // (Each built where it stands: no array cleared as a whole first.)
  static const Operand kNoOperand;
  static const ResolvedOperand kAbsent = Resolve(kNoOperand);
  const ResolvedOperand r[3] = {s.op_count > 0 ? Resolve(s.ops[0]) : kAbsent,
                                s.op_count > 1 ? Resolve(s.ops[1]) : kAbsent,
                                s.op_count > 2 ? Resolve(s.ops[2]) : kAbsent};
  if (string_operands) {
    AssembleStringInstruction(info, r, sizes.operand, sizes.address, out);
    return out;
  }
  const ResolvedOperand& r1 = r[0];
  const ResolvedOperand& r2 = r[1];
  uint32_t kinds[3] = {0, 0, 0};
  uint32_t& kind1 = kinds[0];
  uint32_t& kind2 = kinds[1];
  if (r1.present) {
    kind1 = ClassifyWithKeyword(r1, info.has_relative);
    if (info.has_relative && IsValueKind(kind1)) kind1 = BranchKind(info, r1, prefix_fill);
  }
  if (r2.present) kind2 = ClassifyWithKeyword(r2, info.has_relative);
  if (r[2].present) kinds[2] = ClassifyWithKeyword(r[2], info.has_relative);
  if (kind1 == KIND_IMM16 && info.has_relative && !r2.present && JumpsOver(info)) {
    for (const InstructionForm* f : info.forms)
      if (f->encoding & ENC_REL8) out.Append(static_cast<uint8_t>(f->opcode[0] ^ 1));
    out.Append(0x03);
    out.Append(0xE9);
    const uint32_t end = g_state->location_counter + static_cast<uint32_t>(out.pattern_size()) + 2;
    out.AppendValue(static_cast<uint32_t>(BranchDistance(r1.value.value, end, 2)), 2);
    return out;
  }
  if (r1.present && r1.op->branch != BranchKeyword::kNone && !IsValueKind(kind1)) {
    // jmp far [bx]: a pointer of the operand size; near before memory or a
    // far pointer says what the operand is anyway.
    const BranchKeyword b = r1.op->branch;
    if (b == BranchKeyword::kShort || !info.has_relative) ImpossibleOperands();
    if (b == BranchKeyword::kFar && r1.op->memory()) {
      const int size = r1.keyword != 0 ? r1.keyword : sizes.operand != 0 ? sizes.operand : g_state->bits_mode;
      if (size == 8) ImpossibleOperands();
      kind1 = size == 32 ? KIND_FARMEM32 : KIND_FARMEM16;
    } else if (b == BranchKeyword::kFar ? r1.op->type != OperandType::kFar : r1.op->type == OperandType::kFar) {
      ImpossibleOperands();
    }
  }
  if ((r2.present && r2.op->branch != BranchKeyword::kNone) || (r[2].present && r[2].op->branch != BranchKeyword::kNone))
    ImpossibleOperands();
  // A size keyword on an immediate sizes a memory operand written without
  // one (mov [bx], byte 5).
  if (r1.present && r1.op->memory() && r1.keyword == 0 && IsMemoryKind(kind1) && r2.present &&
      r2.op->type == OperandType::kImmediate && r2.keyword != 0)
    kind1 = MemoryKindOfSize(r2.keyword);

  if (kind1 == 0 && kind2 == 0 && kinds[2] == 0 && info.simple != nullptr) {
    const SimpleInstruction& simple = *info.simple;
    int size = simple.size;
    if (sizes.operand != 0) {
      if (size != 0 && size != sizes.operand) WarnOperandSizePrefix(size);
      size = sizes.operand;
    }
    if (size != 0 && size != g_state->bits_mode) out.Append(0x66);
    if (sizes.address != 0 && sizes.address != g_state->bits_mode) out.Append(0x67);
    for (int i = 0; i < simple.opcode_length; ++i) out.Append(simple.opcode[i]);
    return out;
  }
  if (!info.forms.empty() && (kind1 != 0 || kind2 != 0 || kinds[2] != 0)) {
    if (r1.op->memory() && r2.op->memory()) ReportError("You cannot have two memory operands per instruction!");
    const InstructionForm* form = SelectForm(info, kind1, kind2, kinds[2], r1, r2, r[2]);
    if (form == nullptr) form = SelectWithMemorySize(info, kind1, kind2, kinds[2], r1, r2, r[2]);
    if (form != nullptr) {
      if (form->wait) {
        // fwait, then the instruction with its prefixes.
        AssembledLine waited;
        waited.Append(0x9B);
        waited.Append(out.pattern());
        out = waited;
      }
      if (g_state->pass_number == 1 && g_state->recording && g_state->saw_undefined && !info.has_relative &&
          SizeHangsOnUndefined(*form, r))
        RecordGuess();
      EncodeStatement(*form, kinds, r, out, sizes);
      return out;
    }
  }
  if (kind1 == KIND_SREG && s.op_count == 1) {
    const std::string_view name = info.forms.empty() ? std::string_view{} : info.forms[0]->name;
    if (name == "pop" || name == "push") {
      // push dword fs: the keyword is the operand size.
      SizePrefixes push_sizes = sizes;
      if (push_sizes.operand == 0) push_sizes.operand = r1.keyword;
      AppendSizePrefixes(push_sizes, out);
      out.Append((name == "pop" ? PopSegmentRegister : PushSegmentRegister)(r1.op->reg.number).pattern());
      return out;
    }
  }
  // In pass 1 a name not defined yet stands for 1, which can make a sound
  // operand look wrong ([later] a word, [later-1] no address at all). Pass 1
  // only places labels: the statement counts as empty there, and pass 2,
  // which knows the value, decides.
  if (g_state->pass_number == 1 && g_state->saw_undefined) return AssembledLine{};
  ReportError("You have entered arguments not possible for the instruction");
}

}  // namespace

}  // namespace vesk
