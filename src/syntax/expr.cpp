#include "syntax/expr.h"

#include <algorithm>
#include <string>

#include "driver/error.h"
#include "driver/state.h"
#include "driver/warnings.h"
#include "symbols/symbol_table.h"

namespace vesk {

GrowingArray<ExprNode>& ExprPool() { return g_state->expr_nodes; }
std::vector<MixedExpr>& MixedExprs() { return g_state->mixed_exprs; }
std::vector<uint32_t>& BigConstants() { return g_state->big_constants; }

namespace {

// The operator's node and its level under precedence (higher binds tighter;
// 0: not a binary operator).
struct BinaryOp {
  uint8_t op;
  int level;
};
BinaryOp BinaryOf(const Token& t) {
  if (t.kind != TokenKind::kOperator) return {0, 0};
  switch (t.op) {
    case '|': return {EXPR_OR, 1};
    case '^': return {EXPR_XOR, 2};
    case '&': return {EXPR_AND, 3};
    case '<': return {EXPR_SHL, 4};
    case '>': return {EXPR_SHR, 4};
    case '+': return {EXPR_ADD, 5};
    case '-': return {EXPR_SUB, 5};
    case '*': return {EXPR_MUL, 6};
    case '/': return {EXPR_DIV, 6};
    case '%': return {EXPR_MOD, 6};
    default: return {0, 0};
  }
}

bool StartsTerm(const Token& t) {
  switch (t.kind) {
    case TokenKind::kNumber: case TokenKind::kFloat: case TokenKind::kString: case TokenKind::kName: case TokenKind::kHere:
    case TokenKind::kSectionStart: case TokenKind::kOpenParen:
      return true;
    case TokenKind::kOperator: return t.op == '-' || t.op == '+' || t.op == '~';
    default: return false;
  }
}

// The errors of an expression, apart from the parser's steps.
[[noreturn]] void SyntaxError(std::string_view rest) { ReportError("Expression syntax error: " + std::string(rest)); }
[[noreturn]] void FloatError(std::string_view number) {
  ReportError("A floating-point number is data of dw, dd, dq or dt only: " + std::string(number));
}
[[noreturn]] void LongStringError(std::string_view text) {
  ReportError("A quoted text of more than four characters is no number: " + std::string(text));
}

class Parser {
 public:
  Parser(const LexedLine& line, const Token* tokens, size_t p, bool precedence)
      : line_(line), tokens_(tokens), p_(p), precedence_(precedence) {}

  void Expression(int depth) { Binary(depth, 1); }
  size_t position() const { return p_; }
  uint8_t reads() const { return reads_; }
  bool mixed() const { return mixed_; }

 private:
  const Token& Peek() const { return tokens_[p_]; }

  void Emit(uint8_t op, uint32_t value = 0) {
    if (value > ExprNode::kMaxValue) Large(op, value);
    ExprPool().push_back(ExprNode{op, value});
  }
  // A value too large for a node: a constant stands in BigConstants(), the
  // node holds where; a symbol's entry is an error.
  static void Large(uint8_t& op, uint32_t& value) {
    if (op == EXPR_CONST) {
      BigConstants().push_back(value);
      op = EXPR_BIG_CONST;
      value = static_cast<uint32_t>(BigConstants().size() - 1);
    }
    if (value > ExprNode::kMaxValue) ReportError("Too many names and constants");
  }

  // Operators of at least `level`: with precedence, tighter ones first;
  // without, every operator at one level, from left to right.
  void Binary(int depth, int level) {
    Term(depth);
    int seen = 0;
    for (;;) {
      BinaryOp b = BinaryOf(Peek());
      if (b.op == 0) return;
      if (seen != 0 && seen != b.level) mixed_ = true;
      seen = b.level;
      if (precedence_ && b.level < level) return;
      ++p_;
      if (!StartsTerm(Peek())) SyntaxError(line_.text.substr(Peek().begin));
      if (precedence_) Binary(depth, b.level + 1);
      else Term(depth);
      Emit(b.op);
    }
  }

  // A term: a number or a name (most of them) at once, any other with its
  // unary operators.
  void Term(int depth) {
    const Token& t = Peek();
    if (t.kind == TokenKind::kNumber) return Number(t);
    if (t.kind == TokenKind::kName) return Name(t);
    Unary(depth);
  }

  void Number(const Token& t) {
    // Values are 32 bits wide; only a dq item takes a larger number.
    if (t.high != 0) ReportError("Number too large");
    Emit(EXPR_CONST, t.value);
    ++p_;
  }

  void Name(const Token& t) {
    Emit(EXPR_SYMBOL, t.hashed ? InternSymbol(line_.Name(t), t.value) : InternSymbol(FullName(line_.Name(t))));
    reads_ |= EXPR_READS_SYMBOLS;
    ++p_;
  }

  // (Out of line: the few terms that are neither a number nor a name.)
  [[gnu::noinline]] void Unary(int depth) {
    // The unary operators before a term, applied to it from the nearest out.
    const size_t first = p_;
    while (Peek().kind == TokenKind::kOperator && (Peek().op == '-' || Peek().op == '+' || Peek().op == '~')) {
      const Token& t = Peek();
      ++p_;
      if (!StartsTerm(Peek())) SyntaxError(line_.Text(t));
    }
    const size_t last = p_;
    Primary(depth);
    for (size_t i = last; i-- > first;) {
      const char op = tokens_[i].op;
      if (op == '-') Emit(EXPR_NEG);
      if (op == '~') Emit(EXPR_NOT);
    }
  }

  void Primary(int depth) {
    const Token& t = Peek();
    switch (t.kind) {
      case TokenKind::kNumber: return Number(t);
      case TokenKind::kFloat:
        FloatError(line_.Text(t));
      case TokenKind::kString: {
        std::string_view s = line_.String(t);
        if (s.size() > 4) LongStringError(line_.Text(t));
        uint32_t v = 0;
        for (size_t i = 0; i < s.size(); ++i) v |= static_cast<uint32_t>(static_cast<uint8_t>(s[i])) << (8 * i);
        Emit(EXPR_CONST, v);
        ++p_;
        return;
      }
      case TokenKind::kName: return Name(t);
      case TokenKind::kHere:
        Emit(EXPR_HERE);
        reads_ |= EXPR_READS_HERE;
        ++p_;
        return;
      case TokenKind::kSectionStart:
        Emit(EXPR_START);
        reads_ |= EXPR_READS_HERE | EXPR_READS_START;
        ++p_;
        return;
      case TokenKind::kOpenParen: {
        if (depth >= kMaxParenthesisDepth) ReportError("Parentheses nested too deeply");
        ++p_;
        if (!StartsTerm(Peek())) {
          if (Peek().kind == TokenKind::kCloseParen) SyntaxError("()");
          ReportError("Unbalanced parentheses in expression");
        }
        Expression(depth + 1);
        if (Peek().kind != TokenKind::kCloseParen) ReportError("Unbalanced parentheses in expression");
        ++p_;
        return;
      }
      default:
        SyntaxError(line_.text.substr(t.begin));
    }
  }

  const LexedLine& line_;
  const Token* tokens_;
  size_t p_;
  bool precedence_;
  uint8_t reads_ = 0;
  bool mixed_ = false;
};

// Enters the program with precedence of an expression that precedence would
// group otherwise: tokens [start, end) hold it.
void AddMixed(const LexedLine& line, const std::vector<Token>& tokens, size_t start, size_t end, uint32_t of) {
  GrowingArray<ExprNode>& pool = ExprPool();
  MixedExpr m;
  m.of = of;
  m.first = static_cast<uint32_t>(pool.size());
  Parser with_precedence(line, tokens.data(), start, true);
  with_precedence.Expression(0);
  m.count = static_cast<uint32_t>(pool.size() - m.first);
  m.text = std::string(line.Span(tokens, start, end - 1));
  MixedExprs().push_back(std::move(m));
}

// The deepest stack a program of the parser can need: each group holds at
// most one pending operand per precedence level.
constexpr size_t kStackSize = (kMaxParenthesisDepth + 2) * 8;

}  // namespace

uint32_t ValueAsRead(const SymbolEntry& e) {
  uint32_t v = static_cast<uint32_t>(e.value);
  if (e.label && e.defined_pass < g_state->pass_number) v += static_cast<uint32_t>(g_state->label_shift);
  return v;
}

uint32_t ReadName(SymbolEntry& e) {
  const uint32_t v = ValueAsRead(e);
  if (e.defined_pass < g_state->pass_number) NoteReadAhead(e, v, g_state->pass_number);
  return v;
}

namespace {

// The value of a name the program reads, and how often it counts a place.
uint32_t ReadSymbol(uint32_t entry, bool& undefined, int32_t& places) {
  SymbolEntry& e = g_state->symbols.entries[entry];
  if (e.in_use) {
    places = e.places;
    if (e.unknown && g_state->pass_number == 1) {
      undefined = true;
      g_state->saw_undefined = true;
    }
    return ReadName(e);
  }
  if (g_state->pass_number != 1) ReportError("Undefined label/identifier");
  undefined = true;
  g_state->saw_undefined = true;
  // (Most often a label further on.)
  places = 1;
  return 1;
}

// Runs the postfix program: its value, and how often it counts a place.
uint32_t Run(uint32_t first, uint32_t count, bool& undefined, int32_t& places_out) {
  const GrowingArray<ExprNode>& pool = ExprPool();
  // A lone number or name (most operands): without the stack.
  if (count == 1) {
    const ExprNode& n = pool[first];
    if (n.op() == EXPR_CONST) {
      places_out = 0;
      return n.value();
    }
    if (n.op() == EXPR_SYMBOL) return ReadSymbol(n.value(), undefined, places_out);
  }
  uint32_t stack[kStackSize];
  int32_t places[kStackSize];
  size_t sp = 0;
  for (uint32_t i = first; i < first + count; ++i) {
    const ExprNode& n = pool[i];
    switch (n.op()) {
      case EXPR_CONST: places[sp] = 0; stack[sp++] = n.value(); break;
      case EXPR_BIG_CONST: places[sp] = 0; stack[sp++] = g_state->big_constants[n.value()]; break;
      case EXPR_SYMBOL:
        stack[sp] = ReadSymbol(n.value(), undefined, places[sp]);
        ++sp;
        break;
      case EXPR_HERE: places[sp] = PlacesHere(); stack[sp++] = g_state->location_counter; break;
      case EXPR_START: places[sp] = PlacesHere(); stack[sp++] = g_state->origin; break;
      case EXPR_NEG:
        stack[sp - 1] = 0u - stack[sp - 1];
        places[sp - 1] = -places[sp - 1];
        break;
      case EXPR_NOT:
        stack[sp - 1] = ~stack[sp - 1];
        places[sp - 1] = 0;
        break;
      default: {
        --sp;
        const uint32_t b = stack[sp];
        uint32_t& a = stack[sp - 1];
        const int32_t pb = places[sp];
        int32_t& pa = places[sp - 1];
        switch (n.op()) {
          case EXPR_ADD: a += b; pa += pb; break;
          case EXPR_SUB: a -= b; pa -= pb; break;
          case EXPR_MUL:
            pa = static_cast<int32_t>(static_cast<uint32_t>(pa) * b + static_cast<uint32_t>(pb) * a);
            a *= b;
            break;
          case EXPR_DIV:
            if (b == 0) ReportError("Attempted divide by 0");
            a /= b;
            pa = 0;
            break;
          case EXPR_MOD:
            if (b == 0) ReportError("Attempted divide by 0");
            a %= b;
            pa = 0;
            break;
          case EXPR_AND: a &= b; pa = 0; break;
          case EXPR_OR: a |= b; pa = 0; break;
          case EXPR_XOR: a ^= b; pa = 0; break;
          case EXPR_SHL: a = b >= 32 ? 0 : a << b; pa = 0; break;
          case EXPR_SHR: a = b >= 32 ? 0 : a >> b; pa = 0; break;
          default: break;
        }
      }
    }
  }
  places_out = sp == 0 ? 0 : places[sp - 1];
  return sp == 0 ? 0 : stack[sp - 1];
}

}  // namespace

Expr ParseExpr(const LexedLine& line, const std::vector<Token>& tokens, size_t& p) {
  Expr e;
  if (!StartsTerm(tokens[p])) return e;
  GrowingArray<ExprNode>& pool = ExprPool();
  const size_t start = p;
  e.first = static_cast<uint32_t>(pool.size());
  Parser ltr(line, tokens.data(), p, false);
  ltr.Expression(0);
  p = ltr.position();
  const size_t size = pool.size() - e.first;
  if (size > Expr::kMaxSize) ReportError("Expression too long");
  e.Set(static_cast<uint32_t>(size), ltr.reads(), ltr.mixed());
  if (ltr.mixed()) AddMixed(line, tokens, start, p, e.first);
  return e;
}

Value Eval(const Expr& e) {
  Value v;
  if (e.empty()) return v;
  v.value = Run(e.first, e.size(), v.undefined, v.places);
  return v;
}

void WarnPrecedence(const Expr& e) {
  if (!e.mixed()) return;
  // Entered in the order of the pool: found by where the expression starts.
  const std::vector<MixedExpr>& all = MixedExprs();
  auto it = std::lower_bound(all.begin(), all.end(), e.first,
                             [](const MixedExpr& m, uint32_t first) { return m.of < first; });
  if (it == all.end() || it->of != e.first) return;
  const MixedExpr& m = *it;
  bool undefined = false;
  int32_t places;
  const uint32_t ltr = Run(e.first, e.size(), undefined, places);
  const uint32_t alt = Run(m.first, m.count, undefined, places);
  if (ltr == alt) return;
  Warn("`" + m.text + "` is " + std::to_string(static_cast<int32_t>(ltr)) +
       " here (left to right); with precedence it would be " + std::to_string(static_cast<int32_t>(alt)) +
       ": add parentheses");
}

}  // namespace vesk
