#include "tables/form_selection.h"

#include "driver/error.h"
#include "driver/state.h"
#include "driver/text.h"
#include "operands/classify.h"

namespace vesk {

namespace {

uint32_t SpecialRegisterKind(const ResolvedOperand& r) {
  if (r.op->type != OperandType::kRegister) return 0;
  const Reg reg = r.op->reg;
  if (reg.number == 0 && reg.cls == RegClass::kGeneral8) return KIND_AL;
  if (reg.number == 0 && reg.cls == RegClass::kGeneral16) return KIND_AX;
  if (reg.number == 0 && reg.cls == RegClass::kGeneral32) return KIND_EAX;
  if (reg.number == 2 && reg.cls == RegClass::kGeneral16) return KIND_DX;
  if (reg.number == 1 && reg.cls == RegClass::kGeneral8) return KIND_CL;
  if (reg.number == 0 && reg.cls == RegClass::kFpu) return KIND_ST0;
  return 0;
}

// Whether the CPU's sign extension of the value's low byte to `size` bits
// gives the value, cut to `size` bits, back.
bool SurvivesSignExtension(int32_t v, int size) {
  if (size == 32) return v >= -128 && v <= 127;
  uint32_t low = static_cast<uint32_t>(v) & 0xFFFF;
  return low <= 0x7F || low >= 0xFF80;
}

// Whether a value is a byte: 0 to 255, or -128 to 127.
bool FitsByte(int32_t v) { return v >= -128 && v <= 255; }

// The operand size of a row's sign-extended byte: that of its register or
// r/m operand; push's is the size keyword's, else the mode's.
int SignExtendedSize(const InstructionForm& f, const ResolvedOperand& imm) {
  if (f.kind1 == KIND_IMM8) return imm.keyword == 16 || imm.keyword == 32 ? imm.keyword : g_state->bits_mode;
  return f.kind1 == KIND_RM32 || f.kind1 == KIND_R32 ? 32 : 16;
}

uint32_t MemoryKindOfSize(int size) { return size == 8 ? KIND_RM8 : size == 16 ? KIND_RM16 : KIND_RM32; }

// Fits for an operand that is not of the very kind its row wants (or is
// the 1 of a shift, or a sign-extended byte, which its value decides).
bool FitsOtherwise(uint32_t want, uint32_t kind, const ResolvedOperand& op, const InstructionForm& f) {
  // (A value with places is an address: never the 1 of a shift, nor a
  // sign-extended byte. One that reads a name not defined yet, in pass 1,
  // takes the short forms: later passes may make it longer.)
  if (want == KIND_ONE)
    return IsValueKind(kind) && !(f.encoding & ENC_RELATIVE) &&
           (op.value.undefined || (op.value.value == 1 && op.value.places == 0));
  if (!op.present) return false;
  if (IsGeneralRegisterKind(kind)) {
    if (want == kind + (KIND_RM8 - KIND_R8)) return true;
    return want >= KIND_AL && SpecialRegisterKind(op) == want;
  }
  if (kind == KIND_ST) return want == KIND_ST0 && SpecialRegisterKind(op) == KIND_ST0;
  if (IsMemoryKind(kind) && op.op->memory()) {
    if (want == KIND_MEM) return op.keyword == 0;
    // (A displacement written as a byte, [byte 5], keeps the ModRM form, as
    // in NASM.)
    if (IsOffsetKind(want))
      return op.op->reg_count == 0 && op.op->disp_size != 8 && kind == MemoryKindOfSize(8 << (want - KIND_MOFFS8));
    return false;
  }
  // A branch's distance is the kind its reach chose.
  if (!IsValueKind(kind) || (f.encoding & ENC_RELATIVE)) return false;
  const int32_t v = op.value.s();
  switch (want) {
    case KIND_IMM8:
      if (f.sign_extended_imm) {
        // The byte the CPU sign-extends to the operand size: a value that
        // fits that size and comes back from its low byte, and a size
        // keyword, if any, of that size (cmp [x], word 0 is 83 /7 00).
        const int size = SignExtendedSize(f, op);
        if ((op.keyword == 16 || op.keyword == 32) && op.keyword != size) return false;
        if (size == 16 && kind == KIND_IMM32) return false;
        if (op.value.undefined) return true;
        return op.value.places == 0 && SurvivesSignExtension(v, size);
      }
      return kind == KIND_IMM8 || (kind == KIND_IMM16 && FitsByte(v));
    case KIND_IMM16: return kind == KIND_IMM8 || kind == KIND_IMM16;
    case KIND_IMM32: return true;
    default: return false;
  }
}

// Whether an operand, classified as `kind`, may stand where the row has
// `want`: as it is; a general register as r/m of its size, or as al, ax,
// eax, dx, cl when it is that one; st0 as itself; memory of no size keyword
// as memory of any size, a bare address of a size as the offset of that size;
// a value as an immediate of a size its value and size keyword allow. (The
// kind the row wants, most often, is told inline.)
inline bool Fits(uint32_t want, uint32_t kind, const ResolvedOperand& op, const InstructionForm& f) {
  if (want == kind && want != KIND_ONE && (want != KIND_IMM8 || !f.sign_extended_imm)) return true;
  return FitsOtherwise(want, kind, op, f);
}

// Whether the row's r/m operand may be what the statement wrote there.
bool AcceptsRmOperand(const InstructionForm& f, const ResolvedOperand& op1, const ResolvedOperand& op2) {
  if (f.rm_access == RmAccess::kAny) return true;
  const bool memory = (IsMemoryKind(f.kind1) ? op1 : op2).op->memory();
  return memory == (f.rm_access == RmAccess::kMemoryOnly);
}

}  // namespace

// What Fits lets stand beside the very kind a row wants.
bool KindMayStand(uint32_t want, uint32_t kind) {
  if (want == kind) return true;
  switch (want) {
    case KIND_ONE: case KIND_IMM8: case KIND_IMM16: case KIND_IMM32: return IsValueKind(kind);
    case KIND_RM8: case KIND_RM16: case KIND_RM32: return kind == want - (KIND_RM8 - KIND_R8);
    case KIND_AL: case KIND_AX: case KIND_EAX: case KIND_DX: case KIND_CL: return IsGeneralRegisterKind(kind);
    case KIND_ST0: return kind == KIND_ST;
    case KIND_MEM: case KIND_MOFFS8: case KIND_MOFFS16: case KIND_MOFFS32: return IsMemoryKind(kind);
    default: return false;
  }
}

const InstructionForm* SelectForm(const MnemonicInfo& info, uint32_t& k1, uint32_t& k2, uint32_t& k3,
                                  const ResolvedOperand& t1, const ResolvedOperand& t2, const ResolvedOperand& t3) {
  for (const InstructionForm* f : info.FormsForFirstKind(k1)) {
    if (!Fits(f->kind1, k1, t1, *f) || !Fits(f->kind2, k2, t2, *f) || !Fits(f->kind3, k3, t3, *f)) continue;
    if (!AcceptsRmOperand(*f, t1, t2)) continue;
    k1 = f->kind1;
    k2 = f->kind2;
    k3 = f->kind3;
    return f;
  }
  return nullptr;
}

namespace {

// Columns: segment register, bytes, how many of them.
struct SegmentStackRow {
  int number;  // es 0, cs 1, ss 2, ds 3, fs 4, gs 5
  uint8_t bytes[2];
  uint8_t length;
};
constexpr SegmentStackRow kPopSegment[] = {
    {3, {0x1F}, 1}, {0, {0x07}, 1}, {2, {0x17}, 1}, {4, {0x0F, 0xA1}, 2}, {5, {0x0F, 0xA9}, 2}};
constexpr SegmentStackRow kPushSegment[] = {{1, {0x0E}, 1}, {2, {0x16}, 1},       {3, {0x1E}, 1},
                                            {0, {0x06}, 1}, {4, {0x0F, 0xA0}, 2}, {5, {0x0F, 0xA8}, 2}};

// The bytes of the row that names the register; pop cs has none.
template <size_t N>
AssembledLine SegmentStackBytes(const SegmentStackRow (&rows)[N], int number) {
  AssembledLine r;
  for (const SegmentStackRow& row : rows) {
    if (row.number == number) {
      r.Append(std::span<const uint8_t>(row.bytes, row.length));
      return r;
    }
  }
  ReportError("Invalid segment register, internal error");
}

}  // namespace

AssembledLine PopSegmentRegister(int number) { return SegmentStackBytes(kPopSegment, number); }
AssembledLine PushSegmentRegister(int number) { return SegmentStackBytes(kPushSegment, number); }

}  // namespace vesk
