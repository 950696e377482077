// Expressions, parsed once from a line's tokens into a small postfix
// program and evaluated in every pass. Binary operators are applied from left
// to right without precedence; parentheses group; a unary operator takes its
// own term only (-5+3 is -2).
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/growing_array.h"

#include "syntax/lexer.h"

namespace vesk {

enum ExprOp : uint8_t {
  EXPR_CONST,   // value
  EXPR_SYMBOL,  // value: the symbol's entry
  EXPR_HERE,    // $
  EXPR_START,   // $$
  EXPR_NEG,
  EXPR_NOT,
  EXPR_ADD,
  EXPR_SUB,
  EXPR_MUL,
  EXPR_DIV,
  EXPR_MOD,
  EXPR_AND,
  EXPR_OR,
  EXPR_XOR,
  EXPR_SHL,
  EXPR_SHR,
  EXPR_BIG_CONST,  // value: where the constant stands in BigConstants()
};

// One node in four bytes: the operation in the low bits, its value (a
// constant that fits, a symbol's entry) above them.
class ExprNode {
 public:
  static constexpr uint32_t kValueBits = 27;
  static constexpr uint32_t kMaxValue = (1u << kValueBits) - 1;
  ExprNode(uint8_t op, uint32_t value) : word_(op | value << (32 - kValueBits)) {}
  uint8_t op() const { return static_cast<uint8_t>(word_ & 31); }
  uint32_t value() const { return word_ >> (32 - kValueBits); }

 private:
  uint32_t word_;
};

// What an expression reads, known when it is parsed.
constexpr uint8_t EXPR_READS_HERE = 1;     // $ or $$
constexpr uint8_t EXPR_READS_SYMBOLS = 2;  // a name
constexpr uint8_t EXPR_READS_START = 4;    // $$ (with EXPR_READS_HERE)

// A parsed expression: its nodes in the program's pool, and, where
// precedence would group it otherwise, the program with precedence too (for
// the warning).
class Expr {
 public:
  uint32_t first = 0;
  uint32_t size() const { return bits_ & kSizeMask; }  // nodes; 0: no expression
  uint8_t reads() const { return static_cast<uint8_t>(bits_ >> 24) & 7; }
  // Precedence would group it otherwise: MixedExprs() holds an entry for it.
  bool mixed() const { return (bits_ & kMixed) != 0; }
  bool empty() const { return size() == 0; }
  bool constant() const { return reads() == 0; }

  static constexpr uint32_t kMaxSize = (1u << 24) - 1;
  void Set(uint32_t size, uint8_t reads, bool mixed) {
    bits_ = size | static_cast<uint32_t>(reads & 7) << 24 | (mixed ? kMixed : 0);
  }

 private:
  static constexpr uint32_t kSizeMask = (1u << 24) - 1;
  static constexpr uint32_t kMixed = 1u << 27;
  uint32_t bits_ = 0;
};

// An expression whose value with precedence may differ: that program and
// the text as written.
struct MixedExpr {
  uint32_t of = 0;  // the `first` of the expression it belongs to
  uint32_t first = 0;
  uint32_t count = 0;
  std::string text;
};

// The value of an expression in this pass.
struct Value {
  uint32_t value = 0;
  bool undefined = false;  // it read a name not defined yet (pass 1 only: it stands for 1)
  // How often it counts a place of the program: labels and $ add one each,
  // a difference of two cancels them (lbl2-lbl1 and $-$$ are numbers). A
  // value with places is an address that NASM never takes as a byte
  // displacement or a sign-extended byte ([bx+msg] has a disp16 whatever
  // msg's value; push msg is 68).
  int32_t places = 0;
  int32_t s() const { return static_cast<int32_t>(value); }
};

// Where the nodes of every expression live (the program's), and the one
// expression of a constant value.
GrowingArray<ExprNode>& ExprPool();
std::vector<MixedExpr>& MixedExprs();
std::vector<uint32_t>& BigConstants();  // constants too large for a node

// Parses an expression from tokens[p]; p is left at the first token after
// it. Returns an empty Expr when tokens[p] starts no expression. Names are
// entered into the symbol table (not defined) as they are read.
// The same over tokens other than the line's own (some of them, a kEnd
// after them): their text and quoted texts are the line's.
Expr ParseExpr(const LexedLine& line, const std::vector<Token>& tokens, size_t& p);
inline Expr ParseExpr(const LexedLine& line, size_t& p) { return ParseExpr(line, line.tokens, p); }

struct SymbolEntry;
// A defined symbol's value as an expression of this pass reads it: a label
// further on stands where it stood in the pass before, moved as far as the
// last label of this pass moved (the code between them most often keeps its
// size).
uint32_t ValueAsRead(const SymbolEntry& e);
// The same for a statement that reads it: a read ahead of the name's
// definition in this pass is noted (NoteReadAhead).
uint32_t ReadName(SymbolEntry& e);

// Evaluates an expression: its value, and in pass 1 whether it read a name
// not defined yet (it stands for 1). From pass 2 on such a name is the error
// "Undefined label/identifier".
Value Eval(const Expr& e);

// Warns, in a writing pass, when the left-to-right value of the expression
// differs from the value that operator precedence would give.
void WarnPrecedence(const Expr& e);

// Nesting bound of parenthesised groups.
constexpr int kMaxParenthesisDepth = 64;

}  // namespace vesk
