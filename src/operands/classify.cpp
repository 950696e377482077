#include "operands/classify.h"

#include "driver/text.h"
#include "operands/memory.h"
#include "symbols/eval.h"
#include "symbols/symbol_table.h"

namespace vesk {

bool IsNumericLooking(std::string_view t) {
  if (t.empty()) return false;
  if (t.size() >= 2 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X')) return true;
  if (t.back() == 'h') return true;
  if (t.size() >= 3 && t[0] == '\'' && t[2] == '\'') return true;
  return IsDigit(t[0]);
}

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

// A plain loop: find_first_of searches the set once per character of t.
bool HasAny(std::string_view t, std::string_view chars) {
  for (char c : t)
    for (char s : chars)
      if (c == s) return true;
  return false;
}

bool HasOperator(std::string_view t) {
  for (char c : t)
    if (chars::ClassOf(c) & chars::kOperator) return true;
  return false;
}

// A text that begins with "[" or holds a colon classifies as a memory operand,
// a far pointer or nothing: never as a register or a value. Where a caller
// only asks for a register or a value (a component of a bracketed operand,
// the text after a colon), such a text is not classified at all; this also
// keeps "[[[[..." and "x:x:x:..." from nesting the classifier without end.
bool CannotBeRegisterOrValue(std::string_view text) {
  std::string_view t = TrimBlanks(text);
  return !t.empty() && (t[0] == '[' || HasAny(t, ":"));
}

}  // namespace

OperandKind ClassifyOperand(std::string_view text) {
  std::string_view t = TrimBlanks(text);
  if (t.empty()) return KIND_NONE;

  GeneralRegister reg = FindGeneralRegister(t);
  if (reg.size == 16) return KIND_R16;
  if (reg.size == 8) return KIND_R8;
  if (reg.size == 32) return KIND_R32;
  if (IsSegmentRegister(t)) return KIND_SREG;
  if (IsControlRegister(t)) return KIND_CR;
  if (IsDebugRegister(t)) return KIND_DR;

  bool numeric = IsNumericLooking(t);
  bool location = (t == "$" || t == "$$");
  if ((t[0] == '{' || numeric || location || HasOperator(t)) && !HasAny(t, ":[]"))
    return SizeBySignedValue(Eval32(t));

  if (t[0] == '[') {
    OperandKind last = KIND_NONE;
    bool decided = false;
    OperandKind result = KIND_NONE;
    ForEachComponent(t, [&](std::string_view component, char) {
      if (decided) return;
      OperandKind k = CannotBeRegisterOrValue(component) ? KIND_NONE : ClassifyOperand(component);
      if (k == KIND_R8 || k == KIND_R16 || k == KIND_R32) {
        result = static_cast<OperandKind>(k + 3);
        decided = true;
        return;
      }
      last = k;
    });
    if (decided) return result;
    if (last == KIND_IMM8 || last == KIND_IMM16) return KIND_RM16;
    if (last == KIND_IMM32) return KIND_RM32;
  }

  size_t colon = t.find(':');
  if (colon != std::string_view::npos) {
    std::string_view after = t.substr(colon + 1);
    OperandKind k = CannotBeRegisterOrValue(after) ? KIND_NONE : ClassifyOperand(after);
    if (t[0] == '[') {
      if (k == KIND_R8 || k == KIND_IMM8) return KIND_RM8;
      if (k == KIND_R16 || k == KIND_IMM16) return KIND_RM16;
      if (k == KIND_R32 || k == KIND_IMM32) return KIND_RM32;
      return KIND_NONE;
    }
    // The offset of a far pointer is an address: sized by its value.
    if (IsValueKind(k)) {
      uint32_t v = static_cast<uint32_t>(Eval32(after));
      return v <= 0xFFFF ? KIND_FAR16 : KIND_FAR32;
    }
    if (k == KIND_R8 || k == KIND_R16) return KIND_FAR16;
    if (k == KIND_R32) return KIND_FAR32;
    return KIND_NONE;
  }

  if (IsValidLabelName(t)) {
    // A name is sized like the number it stands for: a negative value by the
    // signed bands, so that a name worth -1 is the byte -1 (push 6A FF, not
    // a doubleword push), as the number -1 is.
    int32_t v = Eval32(t);
    return v < 0 ? SizeBySignedValue(v) : SizeByUnsignedValue(static_cast<uint32_t>(v));
  }
  return KIND_NONE;
}

}  // namespace vesk
