/*
 * Evaluates one preprocessor expression while parsing it, by recursive descent over a range of
 * tokens. Each precedence level is a method that calls the next tighter one for its operands; the
 * binary levels loop over their own operators, so these group from the left. Primary goes back to
 * Conditional inside parentheses. The methods share the position p_ and return 64-bit values.
 * Nothing is skipped: both sides of && and || and both branches of ?: are evaluated, so an error
 * in an unused part still ends the evaluation through Fail.
 */
#include "preprocess/expression.h"

#include <string>

#include "driver/error.h"
#include "driver/state.h"
#include "symbols/symbol_table.h"
#include "syntax/expr.h"

namespace vesk {

namespace {

// One object serves one Run, as p_ only moves forward. line_ and what_ refer to the caller's data,
// which must outlive the object.
class Evaluator {
 public:
  Evaluator(const PLine& line, size_t from, size_t to, std::string_view what)
      : line_(line), p_(from), to_(to), what_(what) {}

  int64_t Run() {
    if (p_ >= to_) Fail("needs an expression");
    const int64_t v = Conditional();
    // Tokens left over mean that the text is not one expression: 1 2 stops at the 2.
    if (p_ < to_) Fail("cannot read " + line_[p_].text + " in its expression");
    return v;
  }

 private:
  [[noreturn]] void Fail(const std::string& message) { ReportError(std::string(what_) + " " + message); }

  bool AtOther(std::string_view t) const { return p_ < to_ && line_[p_].IsOther(t); }
  bool AtOp(char op) const { return p_ < to_ && line_[p_].Is(TokenKind::kOperator) && line_[p_].op == op; }
  bool AtQuestion() const { return p_ < to_ && line_[p_].Is(TokenKind::kName) && line_[p_].text == "?"; }

  // Bounds the recursion, so that deep nesting gives an error and not a stack overflow.
  // Conditional and Unary both count, so a pair of parentheses takes two levels: in (1) the depth
  // reaches 4.
  void Enter() {
    if (++depth_ > kMaxParenthesisDepth) Fail("has its parentheses or operators nested too deeply");
  }

  int64_t Conditional() {
    Enter();
    int64_t c = LogicalOr();
    if (AtQuestion()) {
      ++p_;
      // The middle and last parts are full conditionals, so a ? b : c ? d : e groups as a ? b : (c
      // ? d : e).
      const int64_t a = Conditional();
      if (p_ >= to_ || !line_[p_].Is(TokenKind::kColon)) Fail("needs a : after the ? of its expression");
      ++p_;
      const int64_t b = Conditional();
      c = c != 0 ? a : b;
    }
    --depth_;
    return c;
  }
  int64_t LogicalOr() {
    int64_t v = LogicalXor();
    while (AtOther("||")) {
      ++p_;
      const int64_t r = LogicalXor();
      v = (v != 0 || r != 0) ? 1 : 0;
    }
    return v;
  }
  int64_t LogicalXor() {
    int64_t v = LogicalAnd();
    while (AtOther("^^")) {
      ++p_;
      const int64_t r = LogicalAnd();
      v = ((v != 0) != (r != 0)) ? 1 : 0;
    }
    return v;
  }
  int64_t LogicalAnd() {
    int64_t v = Comparison();
    while (AtOther("&&")) {
      ++p_;
      const int64_t r = Comparison();
      v = (v != 0 && r != 0) ? 1 : 0;
    }
    return v;
  }
  // Results are 0 or 1 and chains run from the left: 3 > 2 > 1 is (3 > 2) > 1, so 1 > 1, which is
  // 0.
  int64_t Comparison() {
    int64_t v = BitOr();
    for (;;) {
      if (AtOther("==") || AtOther("=")) {
        ++p_;
        v = v == BitOr();
      } else if (AtOther("!=") || AtOther("<>")) {
        ++p_;
        v = v != BitOr();
      } else if (AtOther("<")) {
        ++p_;
        v = v < BitOr();
      } else if (AtOther("<=")) {
        ++p_;
        v = v <= BitOr();
      } else if (AtOther(">")) {
        ++p_;
        v = v > BitOr();
      } else if (AtOther(">=")) {
        ++p_;
        v = v >= BitOr();
      } else {
        return v;
      }
    }
  }
  int64_t BitOr() {
    int64_t v = BitXor();
    while (AtOp('|')) ++p_, v |= BitXor();
    return v;
  }
  int64_t BitXor() {
    int64_t v = BitAnd();
    while (AtOp('^')) ++p_, v ^= BitAnd();
    return v;
  }
  int64_t BitAnd() {
    int64_t v = Shift();
    while (AtOp('&')) ++p_, v &= Shift();
    return v;
  }
  int64_t Shift() {
    int64_t v = Sum();
    for (;;) {
      // An operator token with < or > is a shift; the comparisons arrive as kOther text and are
      // taken in Comparison.
      const bool left = AtOp('<') || AtOther("<<<");
      const bool logical = AtOp('>');
      const bool arithmetic = AtOther(">>>");
      if (!left && !logical && !arithmetic) return v;
      ++p_;
      // The count is read as unsigned, so a negative one falls into the case of 64 or more. C++
      // leaves such shifts undefined, so they are answered apart: 0, or -1 for >>> of a negative
      // value.
      const uint64_t n = static_cast<uint64_t>(Sum());
      const uint64_t u = static_cast<uint64_t>(v);
      if (left) v = n >= 64 ? 0 : static_cast<int64_t>(u << n);
      else if (logical) v = n >= 64 ? 0 : static_cast<int64_t>(u >> n);
      else v = n >= 64 ? (v < 0 ? -1 : 0) : v >> n;
    }
  }
  int64_t Sum() {
    int64_t v = Product();
    for (;;) {
      if (AtOp('+')) {
        ++p_;
        // Unsigned arithmetic wraps at 64 bits, where signed overflow would be undefined.
        v = static_cast<int64_t>(static_cast<uint64_t>(v) + static_cast<uint64_t>(Product()));
      } else if (AtOp('-')) {
        ++p_;
        v = static_cast<int64_t>(static_cast<uint64_t>(v) - static_cast<uint64_t>(Product()));
      } else {
        return v;
      }
    }
  }
  int64_t Product() {
    int64_t v = Unary();
    for (;;) {
      if (AtOp('*')) {
        ++p_;
        v = static_cast<int64_t>(static_cast<uint64_t>(v) * static_cast<uint64_t>(Unary()));
        continue;
      }
      // / and % divide without sign, // and %% with it.
      const bool unsigned_div = AtOp('/'), unsigned_mod = AtOp('%');
      const bool signed_div = AtOther("//"), signed_mod = AtOther("%%");
      if (!unsigned_div && !unsigned_mod && !signed_div && !signed_mod) return v;
      ++p_;
      const int64_t r = Unary();
      if (r == 0) Fail("divides by zero");
      // A signed divisor of -1 has its own branch below, since the smallest int64_t divided by -1
      // overflows: the quotient is a wrapping negation and the remainder is 0.
      if (unsigned_div) v = static_cast<int64_t>(static_cast<uint64_t>(v) / static_cast<uint64_t>(r));
      else if (unsigned_mod) v = static_cast<int64_t>(static_cast<uint64_t>(v) % static_cast<uint64_t>(r));
      else if (r == -1) v = signed_div ? static_cast<int64_t>(0 - static_cast<uint64_t>(v)) : 0;
      else v = signed_div ? v / r : v % r;
    }
  }
  // An operator applies to another Unary, so - ~ 1 works from the right: ~1 is -2, and its
  // negation is 2.
  int64_t Unary() {
    Enter();
    int64_t v;
    if (AtOp('-')) {
      ++p_;
      v = static_cast<int64_t>(0 - static_cast<uint64_t>(Unary()));
    } else if (AtOp('+')) {
      ++p_;
      v = Unary();
    } else if (AtOp('~')) {
      ++p_;
      v = ~Unary();
    } else if (AtOther("!")) {
      ++p_;
      v = Unary() == 0 ? 1 : 0;
    } else {
      v = Primary();
    }
    --depth_;
    return v;
  }
  int64_t Primary() {
    if (p_ >= to_) Fail("needs a value at the end of its expression");
    const PToken& t = line_[p_];
    switch (t.kind) {
      case TokenKind::kNumber: ++p_; return static_cast<int64_t>(t.value);
      case TokenKind::kString: {
        if (t.str.size() > 8) Fail("cannot read the text " + t.text + " as a number: it has more than 8 characters");
        uint64_t v = 0;
        // Runs from the last character to the first, so the first ends up in the lowest byte: 'ab'
        // becomes 0x6261. An empty text gives 0.
        for (size_t i = t.str.size(); i-- > 0;) v = v << 8 | static_cast<uint8_t>(t.str[i]);
        ++p_;
        return static_cast<int64_t>(v);
      }
      case TokenKind::kOpenParen: {
        ++p_;
        const int64_t v = Conditional();
        if (p_ >= to_ || !line_[p_].Is(TokenKind::kCloseParen)) Fail("is missing a ) in its expression");
        ++p_;
        return v;
      }
      case TokenKind::kName: {
        // A name that is no macro: a label or an equ defined above this
        // line, with its value as the first pass has it (NASM's critical
        // expressions: what they read must be known where they stand).
        const std::string_view name = !t.text.empty() && t.text[0] == '$' ? std::string_view(t.text).substr(1) : t.text;
        const SymbolEntry& e = g_state->symbols.entries[InternSymbol(FullName(name))];
        if (!e.in_use || e.defined_pass != g_state->pass_number)
          Fail("reads " + t.text + ", which is no macro, nor a label or equ defined above it");
        ++p_;
        return e.value;
      }
      case TokenKind::kHere: ++p_; return g_state->location_counter;
      case TokenKind::kSectionStart: ++p_; return g_state->origin;
      case TokenKind::kOther:
        if (!t.text.empty() && t.text[0] >= '0' && t.text[0] <= '9') Fail("cannot read the number " + t.text);
        [[fallthrough]];
      default:
        Fail("cannot read " + t.text + " in its expression");
    }
  }

  const PLine& line_;
  size_t p_;
  size_t to_;
  std::string_view what_;
  int depth_ = 0;
};

}  // namespace

int64_t EvaluatePreprocessorExpression(const PLine& line, size_t from, size_t to, std::string_view what) {
  return Evaluator(line, from, to, what).Run();
}

}  // namespace vesk
