// The lexer: the one place that reads the characters of a source line. One
// scan gives the line's tokens; everything after works on them.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vesk {

enum class TokenKind : uint8_t {
  kEnd,           // after the last token of the line
  kName,          // a name, a mnemonic, a register, a keyword; "%include" and the like
  kNumber,        // `value` holds it (`high` the bits above 32 of a larger one)
  kFloat,         // a floating-point number: LexedLine::floats[value]
  kString,        // a quoted text: its characters in LexedLine::strings
  kOperator,      // `op`: + - * / % & | ^ ~ = and '<' for <<, '>' for >>
  kOpenBracket,   // [
  kCloseBracket,  // ]
  kOpenParen,     // (
  kCloseParen,    // )
  kComma,
  kColon,
  kHere,          // $
  kSectionStart,  // $$
  // Only when lexing for the preprocessor (LexMode::kPreprocess):
  kPercent,       // %word, %1, %-1, %+1, %%name, %$name, %{...}, %+, %?, %??, %[
  kOther,         // any other character or operator (== != <= && || ! { } ...), or text that is no token
};

// How a line is lexed: for a statement (a character or number the parser
// cannot read is an error), or for the preprocessor, which reads its own
// words and operators and passes on whatever it does not know as kOther.
enum class LexMode : uint8_t { kStatement, kPreprocess };

struct Token {
  TokenKind kind = TokenKind::kEnd;
  char op = 0;
  bool hashed = false;  // a name: `value` holds the NameHash of its spelling (see kHashedName)
  uint32_t begin = 0;  // where the token stands in the line
  uint32_t size = 0;
  // A number; a string: the start of its characters in LexedLine::strings;
  // a hashed name: its hash.
  uint32_t value = 0;
  uint32_t high = 0;   // a number: its bits above the low 32 (only dq takes such a number)
  uint32_t length = 0;  // a string: how many characters it holds
  // A name: where its spelling stands (an escaped name, $eax, leaves out the $).
  uint32_t name_begin = 0;
};

// The names whose hash the lexer gives (in Token::value): those longer than
// this that are not local, the symbols' names (registers and most mnemonics
// are shorter).
constexpr uint32_t kHashedName = 3;

// A floating-point number, rounded once from its digits to each width.
struct FloatValue {
  float f = 0;
  double d = 0;
  long double x = 0;
};

// A line in tokens. The text is the caller's: the tokens point into it.
struct LexedLine {
  std::string_view text;
  std::vector<Token> tokens;  // the last is kEnd, at the line's end or its comment
  std::string strings;        // the characters of its quoted texts, escapes resolved
  std::vector<FloatValue> floats;  // its floating-point numbers
  // It holds a `%` operator or a name that begins with `__` (what the
  // preprocessor looks for in a line when no macro is defined).
  bool percent_or_dunder = false;

  // (A token lies within its line: no bounds to check.)
  std::string_view Text(const Token& t) const { return std::string_view(text.data() + t.begin, t.size); }
  std::string_view Name(const Token& t) const {
    return std::string_view(text.data() + t.name_begin, t.begin + t.size - t.name_begin);
  }
  std::string_view String(const Token& t) const { return std::string_view(strings).substr(t.value, t.length); }
  // The text from the start of token a up to the end of token b (inclusive),
  // of the line's tokens or of others made of them.
  std::string_view Span(size_t a, size_t b) const { return Span(tokens, a, b); }
  std::string_view Span(const std::vector<Token>& of, size_t a, size_t b) const {
    if (a > b || b >= of.size()) return {};
    return text.substr(of[a].begin, of[b].begin + of[b].size - of[a].begin);
  }
};

// Splits a line (without its line break) into tokens: blanks are spaces and
// tabs; a ";" outside quotes starts the comment. For a statement, raises the
// error of a number or a character it cannot read; for the preprocessor,
// never raises an error.
void Lex(std::string_view line, LexedLine& out, LexMode mode = LexMode::kStatement);

// The value of a number as written ("0FFh", "0b1010", "$1F", "1_000"); false
// when the text is no number.
bool ReadNumber(std::string_view text, uint64_t& value, bool& too_large);


}  // namespace vesk
