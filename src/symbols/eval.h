// Evaluation of numbers, symbols and expressions. Expressions are computed
// from left to right with no operator precedence; parentheses group.
#pragma once
#include <cstdint>
#include <string_view>

namespace vesk {

// Value of a text for 32-bit fields (and for every use that is not a field).
int32_t Eval32(std::string_view text);
// Value of a text for 16-bit fields; callers keep the low 16 bits. Unlike
// Eval32, a parenthesis alone does not make the text an expression.
int32_t Eval16(std::string_view text);
// Low 8 bits of Eval16.
uint8_t Eval8(std::string_view text);
// Left-to-right arithmetic over a text with operators.
uint32_t EvalArithmetic(std::string_view text);

bool IsHexNumber(std::string_view text);  // text ends in a lower-case h

// While one lives, Eval32, Eval16 and Eval8 remember the values of the texts
// they evaluate (by where the text stands, not what it says): for the
// operands of one instruction statement, which nothing changes while they are
// read, and whose text stays in place.
class ValueMemoScope {
 public:
  ValueMemoScope();
  ~ValueMemoScope();
  ValueMemoScope(const ValueMemoScope&) = delete;
  ValueMemoScope& operator=(const ValueMemoScope&) = delete;
};
// Forgets the remembered values: the texts they were read from were edited.
void ForgetValues();

// Nesting bound of parenthesised groups.
constexpr int kMaxParenthesisDepth = 64;

}  // namespace vesk
