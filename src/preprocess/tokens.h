// The preprocessor's tokens: a line lexed for the preprocessor, held as
// tokens that own their text so that they can be substituted, pasted and
// spliced, and joined back into a line for the statement parser.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "syntax/lexer.h"

namespace vesk {

struct PToken {
  TokenKind kind = TokenKind::kEnd;
  char op = 0;         // kOperator: as the lexer gives it
  bool space = false;  // blanks stood before it
  uint64_t value = 0;  // kNumber: its value; a name in a single-line macro's body: its parameter (1-based), or 0
  uint32_t hide = 0;   // while single-line macros expand: the set of macros that may not expand in it
  std::string text;    // as written
  std::string str;     // kString: its characters

  bool Is(TokenKind k) const { return kind == k; }
  bool IsOther(std::string_view t) const { return kind == TokenKind::kOther && text == t; }
  bool IsComma() const { return kind == TokenKind::kComma; }
};
using PLine = std::vector<PToken>;

// Lexes a line for the preprocessor (the closing kEnd is left out).
void Tokenize(std::string_view text, PLine& out, LexedLine& scratch);

// The tokens [from, to) as text: each as written, one blank where blanks stood.
std::string Join(const PLine& line, size_t from = 0, size_t to = SIZE_MAX);

// A text in quotes, as the preprocessor writes a string it made.
std::string Quote(std::string_view characters);

// Splits tokens [from, to) at the commas outside braces and (when `parens`)
// parentheses; an argument wholly in braces loses them. Gives [begin, end)
// of each argument, braces taken off.
struct ArgRange {
  size_t begin = 0;
  size_t end = 0;
};
std::vector<ArgRange> SplitArgs(const PLine& line, size_t from, size_t to, bool parens);

}  // namespace vesk
