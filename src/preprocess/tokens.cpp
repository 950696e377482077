/*
 * Turns a line into tokens that own copies of their text, and turns tokens back into text. The
 * tokens' `space` flags carry the gaps from Tokenize to Join, which writes a gap of whatever width
 * as one blank. SplitArgs copies nothing: its ranges are indices into the line it was given, so
 * they hold only until that line's tokens are moved.
 */
#include "preprocess/tokens.h"

namespace vesk {

void Tokenize(std::string_view text, PLine& out, LexedLine& scratch) {
  Lex(text, scratch, LexMode::kPreprocess);
  out.clear();
  out.reserve(scratch.tokens.size());
  uint32_t last_end = 0;
  for (const Token& t : scratch.tokens) {
    if (t.kind == TokenKind::kEnd) break;
    PToken p;
    p.kind = t.kind;
    p.op = t.op;
    // Blanks before the first token count too, as last_end starts at 0; Join skips the flag of the
    // first token it writes.
    p.space = t.begin > last_end;
    p.value = t.kind == TokenKind::kNumber ? (uint64_t{t.high} << 32 | t.value) : 0;
    p.text = std::string(scratch.Text(t));
    if (t.kind == TokenKind::kString) p.str = std::string(scratch.String(t));
    last_end = t.begin + t.size;
    out.push_back(std::move(p));
  }
}

std::string Join(const PLine& line, size_t from, size_t to) {
  std::string s;
  // The clamp lets the default SIZE_MAX mean the end of the line.
  to = std::min(to, line.size());
  for (size_t i = from; i < to; ++i) {
    if (i > from && line[i].space) s += ' ';
    s += line[i].text;
  }
  return s;
}

// Tries ' first, then ", so it's becomes "it's"; only a text with both kinds needs backquotes and
// escapes.
std::string Quote(std::string_view characters) {
  if (characters.find('\'') == std::string_view::npos) return "'" + std::string(characters) + "'";
  if (characters.find('"') == std::string_view::npos) return "\"" + std::string(characters) + "\"";
  std::string s = "`";
  for (char c : characters) {
    if (c == '`' || c == '\\') s += '\\';
    s += c;
  }
  return s + "`";
}

std::vector<ArgRange> SplitArgs(const PLine& line, size_t from, size_t to, bool parens) {
  std::vector<ArgRange> args;
  int braces = 0, depth = 0;
  size_t start = from;
  auto close = [&](size_t end) {
    ArgRange a{start, end};
    // An argument in braces: {a, b} is the one argument a, b.
    if (a.end - a.begin >= 2 && line[a.begin].IsOther("{") && line[a.end - 1].IsOther("}")) {
      // The first brace must close at the last token: {a} {b} reaches depth 0 early and keeps its
      // braces.
      int d = 0;
      bool whole = true;
      for (size_t i = a.begin; i < a.end; ++i) {
        if (line[i].IsOther("{")) ++d;
        if (line[i].IsOther("}") && --d == 0 && i + 1 != a.end) whole = false;
      }
      if (whole) ++a.begin, --a.end;
    }
    args.push_back(a);
  };
  for (size_t i = from; i < to; ++i) {
    const PToken& t = line[i];
    if (t.IsOther("{")) ++braces;
    else if (t.IsOther("}") && braces > 0) --braces;
    else if (parens && t.Is(TokenKind::kOpenParen)) ++depth;
    else if (parens && t.Is(TokenKind::kCloseParen) && depth > 0) --depth;
    else if (t.IsComma() && braces == 0 && depth == 0) {
      close(i);
      start = i + 1;
    }
  }
  // No comma ends the last argument, so "a," gives two, the second empty, and an empty range gives
  // one empty argument.
  close(to);
  return args;
}

}  // namespace vesk
