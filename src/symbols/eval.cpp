#include "symbols/eval.h"

#include "driver/error.h"
#include "driver/line_cache.h"
#include "driver/state.h"
#include "driver/text.h"
#include "symbols/symbol_table.h"

namespace vesk {

namespace {

uint32_t Arithmetic(std::string_view t, int depth);

// An operator, or with `parens` a parenthesis: the text is arithmetic.
bool HasOperatorOrParenthesis(std::string_view t, bool parens) {
  const uint8_t wanted = parens ? chars::kOperator | chars::kParen : chars::kOperator;
  for (char c : t)
    if (chars::ClassOf(c) & wanted) return true;
  return false;
}

int DigitValue(char c) {
  if (IsDigit(c)) return c - '0';
  return ToLowerAscii(c) - 'a' + 10;
}

// Converts a run of digits; a value beyond 32 bits is an error.
uint32_t ConvertNumber(std::string_view digits, int base) {
  uint64_t v = 0;
  for (char c : digits) {
    v = v * static_cast<uint64_t>(base) + static_cast<uint64_t>(DigitValue(c));
    if (v > 0xFFFFFFFFull) ReportError("Number too large");
  }
  return static_cast<uint32_t>(v);
}

// One evaluation of Eval16 (parens_route false) or Eval32 (true).
int32_t Evaluate(std::string_view t, bool parens_route, int depth) {
  bool negate = false;
  for (;;) {
    t = TrimBlanks(t);
    if (t.empty()) return 0;
    if (t[0] != '-' || t == "$") break;
    // A leading minus negates the whole rest of the text.
    negate = !negate;
    t.remove_prefix(1);
  }
  uint32_t v;
  if (t == "$") {
    NotReusable();
    v = g_state->location_counter;
  } else if (t == "$$") {
    NotReusable();
    v = g_state->origin;
  } else if (HasOperatorOrParenthesis(t, parens_route)) {
    v = Arithmetic(t, depth);
  } else if (t.size() >= 2 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X')) {
    size_t n = 2;
    while (n < t.size() && IsHexDigit(t[n])) ++n;
    v = ConvertNumber(t.substr(2, n - 2), 16);
  } else if (t.back() == 'h' && IsHexNumber(t)) {
    v = ConvertNumber(t.substr(0, t.size() - 1), 16);
  } else if (t.size() >= 3 && t[0] == '\'' && t[2] == '\'') {
    v = static_cast<uint32_t>(static_cast<int32_t>(static_cast<int8_t>(t[1])));
  } else if (IsDigit(t[0])) {
    size_t n = 0;
    while (n < t.size() && IsDigit(t[n])) ++n;
    v = ConvertNumber(t.substr(0, n), 10);
  } else {
    const SymbolEntry* e = LookupSymbol(t);
    if (e != nullptr) {
      v = static_cast<uint32_t>(e->value);
    } else if (g_state->pass_number == 1) {
      g_state->saw_undefined = true;
      ++g_state->undefined_reads;
      v = 1;
    } else {
      ReportError("Undefined label/identifier");
    }
  }
  if (negate) v = 0u - v;
  return static_cast<int32_t>(v);
}

// The inside of the group that opens at t[0], or an error when it is not closed.
std::string_view Group(std::string_view t) {
  int level = 0;
  for (size_t i = 0; i < t.size(); ++i) {
    if (t[i] == '(') ++level;
    if (t[i] == ')' && --level == 0) return t.substr(1, i - 1);
  }
  ReportError("Unbalanced parentheses in expression");
}

// Reads one operand at p: a parenthesised group or the run up to the next operator.
uint32_t ReadOperand(std::string_view t, size_t& p, int depth) {
  if (p < t.size() && t[p] == '(') {
    if (depth >= kMaxParenthesisDepth) ReportError("Parentheses nested too deeply");
    std::string_view inside = Group(t.substr(p));
    p += inside.size() + 2;
    return Arithmetic(inside, depth + 1);
  }
  size_t end = p;
  while (end < t.size() && t[end] != '+' && t[end] != '-' && t[end] != '*' && t[end] != '/') ++end;
  std::string_view run = t.substr(p, end - p);
  p = end;
  if (ContainsChar(run, '(') || ContainsChar(run, ')')) {
    if (ContainsChar(run, ')') && !ContainsChar(run, '('))
      ReportError("Unbalanced parentheses in expression");
    ReportError("A parenthesis must open a term of an expression");
  }
  return static_cast<uint32_t>(Evaluate(run, true, depth));
}

void SkipBlanks(std::string_view t, size_t& p) {
  while (p < t.size() && IsBlank(t[p])) ++p;
}

uint32_t Arithmetic(std::string_view t, int depth) {
  t = TrimLeadingBlanks(t);
  if (t.empty()) return 0;
  size_t p = 0;
  uint32_t acc = ReadOperand(t, p, depth);
  while (p < t.size()) {
    size_t before = p;
    if (p < t.size() && t[p] == '+') {
      ++p;
      SkipBlanks(t, p);
      acc += ReadOperand(t, p, depth);
    }
    if (p < t.size() && t[p] == '-') {
      ++p;
      SkipBlanks(t, p);
      acc -= ReadOperand(t, p, depth);
    }
    if (p < t.size() && t[p] == '*') {
      ++p;
      SkipBlanks(t, p);
      acc *= ReadOperand(t, p, depth);
    }
    if (p < t.size() && t[p] == '/') {
      ++p;
      SkipBlanks(t, p);
      uint32_t v = ReadOperand(t, p, depth);
      if (v == 0) ReportError("Attempted divide by 0");
      acc /= v;
    }
    if (p < t.size() && IsBlank(t[p])) ++p;
    if (p == before) {
      // Only text after a closing parenthesis can stop the walk here.
      ReportError("Unexpected text after a parenthesis in expression");
    }
  }
  return acc;
}

}  // namespace

bool IsHexNumber(std::string_view text) {
  for (size_t i = 0; i + 1 < text.size(); ++i)
    if (!IsHexDigit(text[i])) return false;
  return true;
}

namespace {

// An evaluation of a whole text, remembered while the memo is on. A text
// evaluated again gives the same value and does to the line what it did the
// first time (a statement defines nothing while its operands are read).
int32_t EvaluateText(std::string_view text, bool parens_route) {
  AssemblerState::ValueMemo& memo = g_state->value_memo;
  if (!memo.on) return Evaluate(text, parens_route, 0);
  for (size_t i = 0; i < memo.count; ++i) {
    const AssemblerState::ValueMemo::Value& m = memo.values[i];
    if (m.text != text.data() || m.size != text.size() || m.parens_route != parens_route) continue;
    for (uint32_t k = 0; k < m.blockers; ++k) NotReusable();
    if (m.undefined) g_state->saw_undefined = true;
    return m.value;
  }
  const uint32_t blockers = g_state->line_cache.blockers;
  const uint32_t undefined = g_state->undefined_reads;
  const int32_t value = Evaluate(text, parens_route, 0);
  if (memo.count < AssemblerState::ValueMemo::kValues) {
    AssemblerState::ValueMemo::Value& m = memo.values[memo.count++];
    m.text = text.data();
    m.size = text.size();
    m.parens_route = parens_route;
    m.undefined = g_state->undefined_reads != undefined;
    m.blockers = g_state->line_cache.blockers - blockers;
    m.value = value;
  }
  return value;
}

}  // namespace

int32_t Eval32(std::string_view text) { return EvaluateText(text, true); }
int32_t Eval16(std::string_view text) { return EvaluateText(text, false); }
uint8_t Eval8(std::string_view text) { return static_cast<uint8_t>(EvaluateText(text, false)); }

ValueMemoScope::ValueMemoScope() {
  g_state->value_memo.on = true;
  g_state->value_memo.count = 0;
}
void ForgetValues() { g_state->value_memo.count = 0; }

ValueMemoScope::~ValueMemoScope() {
  g_state->value_memo.on = false;
  g_state->value_memo.count = 0;
}
uint32_t EvalArithmetic(std::string_view text) { return Arithmetic(text, 0); }

}  // namespace vesk
