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

bool IsDx(const ResolvedOperand& r) { return SpecialRegisterKind(r) == KIND_DX; }

// Whether the CPU's sign extension of the value's low byte to `size` bits
// gives the value back.
bool SurvivesSignExtension(int32_t v, int size) {
  if (size == 32) return v >= -128 && v <= 127;
  uint32_t low = static_cast<uint32_t>(v) & 0xFFFF;
  return low <= 0x7F || low >= 0xFF80;
}

// Whether the row's r/m operand may be what the statement wrote there.
bool AcceptsRmOperand(const InstructionForm& f, const ResolvedOperand& op1, const ResolvedOperand& op2) {
  if (f.rm_access == RmAccess::kAny) return true;
  const bool memory = (IsMemoryKind(f.kind1) ? op1 : op2).op->memory();
  return memory == (f.rm_access == RmAccess::kMemoryOnly);
}

// Whether a word-sized value is a byte: 0 to 255, or -128, which the value
// bands of classification put among the words.
bool FitsByte(int32_t v) { return v == -128 || static_cast<uint32_t>(v) <= 255; }

// The third operand of a row (imul r, rm, imm; shld and shrd): its kind,
// fixed while the first two are reinterpreted, and the operand.
struct Third {
  uint32_t kind = 0;
  const ResolvedOperand* op = nullptr;
};

bool AcceptsValue(const InstructionForm& f, const ResolvedOperand& op1, const ResolvedOperand& op2, const Third& op3) {
  if (!f.sign_extended_imm) return true;
  if (f.kind1 == KIND_IMM8) return SurvivesSignExtension(op1.value.s(), g_state->bits_mode);  // push
  const ResolvedOperand& imm = f.kind3 == KIND_IMM8 ? *op3.op : op2;
  return SurvivesSignExtension(imm.value.s(), f.kind1 == KIND_RM32 || f.kind1 == KIND_R32 ? 32 : 16);
}

// The first row of the mnemonic with exactly these kinds, or null. A row
// with a sign-extended byte immediate is taken only when the value survives
// the sign extension.
const InstructionForm* FindExactRow(const MnemonicInfo& info, uint32_t kind1, uint32_t kind2,
                                    const ResolvedOperand& text1, const ResolvedOperand& text2, const Third& third) {
  // The first row of these kinds decides.
  const uint64_t key = KindsKey(kind1, kind2, third.kind);
  const size_t n = info.kind_keys.size();
  for (size_t i = 0; i < n; ++i) {
    if (info.kind_keys[i] != key) continue;
    const InstructionForm& f = *info.first_of_kinds[i];
    if (!AcceptsValue(f, text1, text2, third) || !AcceptsRmOperand(f, text1, text2)) return nullptr;
    return &f;
  }
  return nullptr;
}

template <bool kFirst>
const InstructionForm* Adjust(const MnemonicInfo& info, uint32_t& k1, uint32_t& k2, const ResolvedOperand& t1,
                              const ResolvedOperand& t2, const Third& third) {
  uint32_t& kx = kFirst ? k1 : k2;
  uint32_t& ky = kFirst ? k2 : k1;
  const ResolvedOperand& tx = kFirst ? t1 : t2;
  const ResolvedOperand& ty = kFirst ? t2 : t1;
  const InstructionForm* result = nullptr;
  bool found = false;
  auto lookup = [&] {
    result = FindExactRow(info, k1, k2, t1, t2, third);
    found = result != nullptr;
  };

  const uint32_t remembered = ky;
  if (kx != 0) {
    if (uint32_t special = SpecialRegisterKind(tx)) {
      kx = special;
      lookup();
    }
    // dx as the other operand: the port of in and out (unless a row of
    // this operand's special register took it already: shl dx, cl).
    if (!found && IsDx(ty)) {
      ky = KIND_DX;
      lookup();
    }
  }
  if (!found) {
    if (kx == KIND_AL) kx = KIND_R8;
    else if (kx == KIND_AX) kx = KIND_R16;
    else if (kx == KIND_EAX) kx = KIND_R32;
    else if (kx == KIND_DX) kx = KIND_R16;
    else if (kx == KIND_ST0) kx = KIND_ST;
  }
  if (!found && ky == KIND_DX) ky = remembered;
  if (!found && kx == KIND_CL) kx = KIND_R8;
  if (!found && kx == KIND_IMM16 && FitsByte(tx.value.s())) {
    kx = KIND_IMM8;
    lookup();
    if (!found) kx = KIND_IMM16;
  }
  if (!found && kx == KIND_IMM32 && tx.value.value <= 65535) {
    kx = KIND_IMM16;
    lookup();
    if (!found) kx = KIND_IMM32;
  }
  if (!found && (kx == KIND_IMM8 || kx == KIND_IMM16)) {
    kx = KIND_IMM16;
    lookup();
    if (!found) {
      kx = KIND_IMM32;
      lookup();
    }
  }
  if (!found && kx == KIND_R8) {
    kx = KIND_RM8;
    lookup();
  }
  if (!found && kx == KIND_R16) {
    kx = KIND_RM16;
    lookup();
  }
  if (!found && kx == KIND_R32) {
    kx = KIND_RM32;
    lookup();
  }
  return found ? result : nullptr;
}

}  // namespace

namespace {

const InstructionForm* SelectWithThird(const MnemonicInfo& info, uint32_t& k1, uint32_t& k2, const ResolvedOperand& t1,
                                       const ResolvedOperand& t2, const Third& third) {
  const uint32_t rem1 = k1, rem2 = k2;
  if (const InstructionForm* f = FindExactRow(info, k1, k2, t1, t2, third)) return f;
  if (const InstructionForm* f = Adjust<true>(info, k1, k2, t1, t2, third)) return f;
  k1 = rem1;
  if (const InstructionForm* f = Adjust<false>(info, k1, k2, t1, t2, third)) return f;
  k2 = rem2;
  Adjust<true>(info, k1, k2, t1, t2, third);
  if (const InstructionForm* f = Adjust<false>(info, k1, k2, t1, t2, third)) return f;
  k1 = rem1;
  k2 = rem2;
  Adjust<false>(info, k1, k2, t1, t2, third);
  if (const InstructionForm* f = Adjust<true>(info, k1, k2, t1, t2, third)) return f;
  k1 = rem1;
  k2 = rem2;
  return nullptr;
}

// The kinds a third operand is tried as, in order: cl as the count register;
// a value as classified, then one size smaller where its value allows, then
// wider, as the first two operands' immediates are.
int ThirdKinds(uint32_t kind, const ResolvedOperand& op, uint32_t (&out)[4]) {
  int n = 0;
  auto add = [&](uint32_t k) {
    for (int i = 0; i < n; ++i)
      if (out[i] == k) return;
    out[n++] = k;
  };
  if (SpecialRegisterKind(op) == KIND_CL) {
    add(KIND_CL);
    return n;
  }
  add(kind);
  if (kind == KIND_IMM16 && FitsByte(op.value.s())) add(KIND_IMM8);
  if (kind == KIND_IMM32 && op.value.value <= 65535) add(KIND_IMM16);
  if (kind == KIND_IMM8 || kind == KIND_IMM16) {
    add(KIND_IMM16);
    add(KIND_IMM32);
  }
  return n;
}

// An unsized memory operand as the "any memory" operand of invlpg, fxsave,
// fstenv and the like.
const InstructionForm* SelectAnyMemory(const MnemonicInfo& info, uint32_t& k1, uint32_t& k2, const ResolvedOperand& t1,
                                       const ResolvedOperand& t2, const Third& third) {
  uint32_t a = k1, b = k2;
  if (t1.present && t1.op->memory() && t1.keyword == 0) a = KIND_MEM;
  else if (t2.present && t2.op->memory() && t2.keyword == 0) b = KIND_MEM;
  else return nullptr;
  const InstructionForm* f = SelectWithThird(info, a, b, t1, t2, third);
  if (f != nullptr) {
    k1 = a;
    k2 = b;
  }
  return f;
}

}  // namespace

const InstructionForm* SelectForm(const MnemonicInfo& info, uint32_t& k1, uint32_t& k2, uint32_t& k3,
                                  const ResolvedOperand& t1, const ResolvedOperand& t2, const ResolvedOperand& t3) {
  const uint32_t rem1 = k1, rem2 = k2;
  if (k3 != 0) {
    uint32_t kinds[4];
    const int n = ThirdKinds(k3, t3, kinds);
    for (int i = 0; i < n; ++i) {
      if (const InstructionForm* f = SelectWithThird(info, k1, k2, t1, t2, Third{kinds[i], &t3})) {
        k3 = kinds[i];
        return f;
      }
    }
    return nullptr;
  }
  const Third none;
  if (const InstructionForm* f = SelectWithThird(info, k1, k2, t1, t2, none)) return f;
  if (info.has_any_memory) {
    if (const InstructionForm* f = SelectAnyMemory(info, k1, k2, t1, t2, none)) return f;
  }

  // A port number of 128 to 255 with the accumulator: classified as a word
  // value, it pairs with no row above, yet in and out take any port byte.
  bool in = !info.forms.empty() && info.forms[0]->name == "in";
  bool out = !info.forms.empty() && info.forms[0]->name == "out";
  if (in || out) {
    const ResolvedOperand& acc = in ? t1 : t2;
    const ResolvedOperand& port = in ? t2 : t1;
    uint32_t acc_kind = SpecialRegisterKind(acc);
    if ((acc_kind == KIND_AL || acc_kind == KIND_AX || acc_kind == KIND_EAX) &&
        port.op->type == OperandType::kImmediate && port.value.value <= 255) {
      uint32_t a = in ? acc_kind : KIND_IMM8;
      uint32_t b = in ? KIND_IMM8 : acc_kind;
      if (const InstructionForm* f = FindExactRow(info, a, b, t1, t2, none)) {
        k1 = a;
        k2 = b;
        return f;
      }
    }
  }
  k1 = rem1;
  k2 = rem2;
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
