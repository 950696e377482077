#include "syntax/lexer.h"

#include <bit>
#include <cstdlib>
#include <cstring>
#include <string>

#include "driver/error.h"
#include "driver/text.h"
#include "symbols/symbol_table.h"

namespace vesk {

namespace {

int RadixOfLetter(char c) {
  switch (ToLowerAscii(c)) {
    case 'b': case 'y': return 2;
    case 'o': case 'q': return 8;
    case 'd': case 't': return 10;
    case 'h': case 'x': return 16;
    default: return 0;
  }
}

int DigitValue(char c) {
  if (IsDigit(c)) return c - '0';
  char l = ToLowerAscii(c);
  if (l >= 'a' && l <= 'z') return l - 'a' + 10;
  return 99;
}

}  // namespace

bool ReadNumber(std::string_view t, uint64_t& value, bool& too_large) {
  too_large = false;
  int radix = 10;
  if (!t.empty() && t[0] == '$') {
    t.remove_prefix(1);
    radix = 16;
    if (t.empty() || !IsDigit(t[0])) return false;
  } else {
    if (t.empty() || !IsDigit(t[0])) return false;
    // A prefix (0x, 0b, ...) or a suffix (h, b, ...) gives the radix; where
    // a text has both, the larger radix wins: 0bh is the hexadecimal 0B.
    const int prefix = t.size() > 2 && t[0] == '0' ? RadixOfLetter(t[1]) : 0;
    const int suffix = t.size() > 1 ? RadixOfLetter(t.back()) : 0;
    if (prefix > suffix) {
      radix = prefix;
      t.remove_prefix(2);
    } else if (suffix > prefix) {
      radix = suffix;
      t.remove_suffix(1);
    }
  }
  uint64_t v = 0;
  bool any = false;
  for (char c : t) {
    if (c == '_') continue;
    int d = DigitValue(c);
    if (d >= radix) return false;
    if (v > (UINT64_MAX - static_cast<uint64_t>(d)) / static_cast<uint64_t>(radix)) too_large = true;
    v = v * static_cast<uint64_t>(radix) + static_cast<uint64_t>(d);
    any = true;
  }
  if (!any) return false;
  value = v;
  return true;
}

namespace {

// The length of a decimal floating-point number at the start of t (digits,
// a point and digits, an exponent; a point or an exponent is needed), or 0.
size_t FloatLength(std::string_view t) {
  size_t i = 0;
  auto digits = [&] {
    const size_t from = i;
    while (i < t.size() && (IsDigit(t[i]) || (t[i] == '_' && i > from))) ++i;
    return i > from;
  };
  if (!digits()) return 0;
  bool point = false, exponent = false;
  if (i < t.size() && t[i] == '.') {
    point = true;
    ++i;
    digits();
  }
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    size_t at = i++;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
    if (digits()) exponent = true;
    else i = at;
  }
  return point || exponent ? i : 0;
}

FloatValue ReadFloat(std::string_view t) {
  std::string digits;
  for (char c : t)
    if (c != '_') digits += c;
  FloatValue v;
  v.f = std::strtof(digits.c_str(), nullptr);
  v.d = std::strtod(digits.c_str(), nullptr);
  v.x = std::strtold(digits.c_str(), nullptr);
  return v;
}

}  // namespace

namespace {

// Whether the quoted text at line[p] has its closing quote.
bool Terminated(std::string_view line, size_t p) {
  const char quote = line[p];
  for (size_t i = p + 1; i < line.size(); ++i) {
    if (line[i] == quote) return true;
    if (quote == '`' && line[i] == '\\') ++i;
  }
  return false;
}

// Reads a quoted text from line[p] (the opening quote); returns the position
// after the closing quote.
size_t ReadString(std::string_view line, size_t p, LexedLine& out, Token& token) {
  const char quote = line[p];
  size_t i = p + 1;
  token.value = static_cast<uint32_t>(out.strings.size());
  for (;;) {
    if (i >= line.size()) ReportError("Unterminated string: " + std::string(line.substr(p)));
    char c = line[i];
    if (c == quote) {
      ++i;
      break;
    }
    if (quote == '`' && c == '\\' && i + 1 < line.size()) {
      char e = line[i + 1];
      i += 2;
      switch (e) {
        case 'n': out.strings += '\n'; break;
        case 't': out.strings += '\t'; break;
        case 'r': out.strings += '\r'; break;
        case 'a': out.strings += '\a'; break;
        case 'b': out.strings += '\b'; break;
        case 'f': out.strings += '\f'; break;
        case 'v': out.strings += '\v'; break;
        case 'e': out.strings += '\x1B'; break;
        case 'x': {
          int v = 0, n = 0;
          while (n < 2 && i < line.size() && IsHexDigit(line[i])) v = v * 16 + DigitValue(line[i++]), ++n;
          if (n == 0) ReportError("Invalid escape in string: \\x needs a hexadecimal digit");
          out.strings += static_cast<char>(v);
          break;
        }
        default:
          if (e >= '0' && e <= '7') {
            int v = e - '0', n = 1;
            while (n < 3 && i < line.size() && line[i] >= '0' && line[i] <= '7') v = v * 8 + (line[i++] - '0'), ++n;
            out.strings += static_cast<char>(v);
          } else {
            out.strings += e;  // \\ \` \' \" and any other character stand for themselves
          }
      }
      continue;
    }
    out.strings += c;
    ++i;
  }
  token.length = static_cast<uint32_t>(out.strings.size() - token.value);
  return i;
}

// The end of a preprocessor token at line[p] (a "%"), or 0 when the "%" is
// the operator.
size_t PercentTokenEnd(std::string_view line, size_t p) {
  const size_t n = line.size();
  size_t q = p + 1;
  if (q >= n) return 0;
  const char c = line[q];
  auto name_end = [&](size_t from) {
    while (from < n && IsNameChar(line[from])) ++from;
    return from;
  };
  if (IsNameStart(c)) return name_end(q);  // %define, %ifdef ...
  if (IsDigit(c)) {                        // %1, %12
    while (q < n && IsDigit(line[q])) ++q;
    return q;
  }
  if ((c == '-' || c == '+') && q + 1 < n && IsDigit(line[q + 1])) {  // %-1, %+1
    q += 1;
    while (q < n && IsDigit(line[q])) ++q;
    return q;
  }
  if (c == '+') return q + 1;  // %+ pastes
  if (c == '%' && q + 1 < n && IsNameStart(line[q + 1])) return name_end(q + 1);  // %%local
  if (c == '$') {  // %$name, %$$name
    while (q < n && line[q] == '$') ++q;
    return q < n && IsNameStart(line[q]) ? name_end(q) : 0;
  }
  if (c == '{') {  // %{1}, %{1:-1}: up to the closing brace
    size_t close = line.find('}', q);
    return close == std::string_view::npos ? 0 : close + 1;
  }
  if (c == '?') return q + 1 < n && line[q + 1] == '?' ? q + 2 : q + 1;  // %?, %??
  if (c == '[' || c == '!') return q + 1;                                 // %[ %!
  return 0;
}

// The operators and characters only the preprocessor reads: how many
// characters the one at line[p] takes.
size_t OtherTokenSize(std::string_view line, size_t p) {
  static constexpr std::string_view kLong[] = {"<<<", ">>>", "==", "!=", "<=", ">=", "<>", "&&", "||", "^^", "//", "%%"};
  for (std::string_view op : kLong)
    if (line.substr(p, op.size()) == op) return op.size();
  return 1;
}

}  // namespace

// The kind of a character that is a token of its own in a statement (0 for
// the others: the preprocessor reads some of them otherwise, and `%`, `<`
// and `>` may begin longer ones).
struct SingleTable {
  uint8_t kind[256] = {};
};
constexpr SingleTable MakeSingleTable() {
  SingleTable t;
  auto set = [&](char c, TokenKind k) { t.kind[static_cast<uint8_t>(c)] = static_cast<uint8_t>(k); };
  set('[', TokenKind::kOpenBracket);
  set(']', TokenKind::kCloseBracket);
  set('(', TokenKind::kOpenParen);
  set(')', TokenKind::kCloseParen);
  set(',', TokenKind::kComma);
  set(':', TokenKind::kColon);
  for (char c : {'+', '-', '*', '/', '&', '|', '^', '~', '='}) set(c, TokenKind::kOperator);
  return t;
}
constexpr SingleTable kSingle = MakeSingleTable();

namespace {

// The position after the name characters from `from` on (four are tested
// while four remain, with no test of the line's end between them).
inline size_t NameEnd(std::string_view line, size_t from) {
  const size_t n = line.size();
  for (; from + 4 <= n; from += 4) {
    if (!IsNameChar(line[from])) return from;
    if (!IsNameChar(line[from + 1])) return from + 1;
    if (!IsNameChar(line[from + 2])) return from + 2;
    if (!IsNameChar(line[from + 3])) return from + 3;
  }
  while (from < n && IsNameChar(line[from])) ++from;
  return from;
}

// Reads the token at line[p] that is neither a name nor, in a statement, a
// character of its own: a number, a quoted text, $, % and the rest. Returns
// the position after it.
size_t LexOtherToken(std::string_view line, size_t p, LexedLine& out, Token& t, bool pre) {
  const size_t n = line.size();
  const char c = line[p];
  size_t end = p + 1;
  if (IsDigit(c)) {
    // The digits (and _) it starts with: only a point or an exponent after
    // them may make a floating-point number.
    while (end < n && (IsDigit(line[end]) || line[end] == '_')) ++end;
    if (end < n && (line[end] == '.' || line[end] == 'e' || line[end] == 'E')) {
      const size_t float_length = FloatLength(line.substr(p));
      if (float_length != 0 && !(p + float_length < n && IsNameChar(line[p + float_length]))) {
        t.kind = TokenKind::kFloat;
        t.value = static_cast<uint32_t>(out.floats.size());
        out.floats.push_back(ReadFloat(line.substr(p, float_length)));
        return p + float_length;
      }
    }
  }
  if (IsDigit(c) || (c == '$' && p + 1 < n && IsDigit(line[p + 1]))) {
    while (end < n && IsNumberChar(line[end])) ++end;
    std::string_view text = line.substr(p, end - p);
    bool too_large = false;
    uint64_t value = 0;
    t.kind = TokenKind::kNumber;
    if (!ReadNumber(text, value, too_large) ||
        (end < n && (IsNameChar(line[end]) || (line[end] == '.' && end + 1 < n && IsDigit(line[end + 1]))))) {
      while (end < n && (IsNameChar(line[end]) || line[end] == '.')) ++end;
      if (!pre) ReportError("Invalid number: " + std::string(line.substr(p, end - p)));
      t.kind = TokenKind::kOther;
    }
    if (too_large) {
      if (!pre) ReportError("Number too large");
      t.kind = TokenKind::kOther;
    }
    t.value = static_cast<uint32_t>(value);
    t.high = static_cast<uint32_t>(value >> 32);
  } else if (c == '$') {
    if (p + 1 < n && line[p + 1] == '$') {
      t.kind = TokenKind::kSectionStart;
      end = p + 2;
    } else if (p + 1 < n && IsNameStart(line[p + 1])) {
      // $name: a name that would otherwise be a keyword or a register.
      end = NameEnd(line, p + 1);
      t.kind = TokenKind::kName;
      t.name_begin = static_cast<uint32_t>(p + 1);
    } else {
      t.kind = TokenKind::kHere;
    }
  } else if (size_t percent_end = 0; pre && c == '%' && (percent_end = PercentTokenEnd(line, p)) != 0) {
    t.kind = TokenKind::kPercent;
    end = percent_end;
  } else if (pre && (c == '=' || c == '!' || c == '{' || c == '}' ||
                     ((c == '<' || c == '>' || c == '&' || c == '|' || c == '^' || c == '/' || c == '%') &&
                      OtherTokenSize(line, p) > (c == '<' || c == '>' ? 2u : 1u)) ||
                     ((c == '<' || c == '>') && OtherTokenSize(line, p) == 2 && line[p + 1] != c))) {
    t.kind = TokenKind::kOther;
    end = p + OtherTokenSize(line, p);
  } else if (c == '%' && out.tokens.empty() && p + 1 < n && IsNameStart(line[p + 1])) {
    end = NameEnd(line, end);
    t.kind = TokenKind::kName;
    t.name_begin = static_cast<uint32_t>(p);
  } else if (c == '\'' || c == '"' || c == '`') {
    t.kind = TokenKind::kString;
    if (pre && !Terminated(line, p)) {
      t.kind = TokenKind::kOther;  // an unterminated text: the rest of the line
      end = n;
    } else {
      end = ReadString(line, p, out, t);
    }
  } else if (const uint8_t single = kSingle.kind[static_cast<uint8_t>(c)]; single != 0) {
    // (In a statement such a character is taken at once, in Lex.)
    t.kind = static_cast<TokenKind>(single);
    if (t.kind == TokenKind::kOperator) t.op = c;
  } else {
    switch (c) {
      case '%':
        t.kind = TokenKind::kOperator;
        t.op = c;
        out.percent_or_dunder = true;
        break;
      case '<': case '>':
        if (p + 1 < n && line[p + 1] == c) {
          t.kind = TokenKind::kOperator;
          t.op = c;
          end = p + 2;
          break;
        }
        [[fallthrough]];
      default: {
        if (pre) {
          t.kind = TokenKind::kOther;
          break;
        }
        std::string shown = c >= 0x20 && c < 0x7F ? std::string(1, c) : "\\x" + std::string(1, "0123456789ABCDEF"[(c >> 4) & 15]) + "0123456789ABCDEF"[c & 15];
        ReportError("Invalid character in statement: " + shown);
      }
    }
  }
  return end;
}

}  // namespace

void Lex(std::string_view line, LexedLine& out, LexMode mode) {
  const bool pre = mode == LexMode::kPreprocess;
  out.text = line;
  out.tokens.clear();
  out.strings.clear();
  out.floats.clear();
  out.percent_or_dunder = false;
  const size_t n = line.size();
  size_t p = SkipBlanks(line, 0);  // the indentation
  // A token at p up to `end`, made where it stays in the line's tokens.
  auto add = [&](TokenKind kind, size_t end) -> Token& {
    Token& t = out.tokens.emplace_back();
    t.kind = kind;
    t.begin = static_cast<uint32_t>(p);
    t.size = static_cast<uint32_t>(end - p);
    return t;
  };
  for (;;) {
    while (p < n && IsBlank(line[p])) ++p;
    const uint8_t cls = p < n ? chars::ClassOf(line[p]) : chars::kLineEnd;
    if (cls & chars::kLineEnd) {
      add(TokenKind::kEnd, p);
      return;
    }
    const char c = line[p];
    size_t end = p + 1;
    if (cls & chars::kNameStart) {
      // A name (the most frequent token; nothing else starts so).
      end = NameEnd(line, end);
      Token& t = add(TokenKind::kName, end);
      t.name_begin = static_cast<uint32_t>(p);
      if (c == '_' && end - p > 2 && line[p + 1] == '_') out.percent_or_dunder = true;
      if (end - p > kHashedName && c != '.') {
        const size_t size = end - p;
        if (std::endian::native == std::endian::little && size <= 8 && end >= 8) {
          // A name of up to eight characters: one load of the eight bytes
          // of the line that end with it, shifted down to its characters.
          uint64_t w;
          std::memcpy(&w, line.data() + end - 8, 8);
          t.value = ShortNameHash(w >> (8 * (8 - size)), size);
        } else {
          t.value = NameHash(std::string_view(line.data() + p, size));
        }
        t.hashed = true;
        // The index slot the parser will look the name up in, asked for as
        // early as it is known (most are far apart in a large table).
        PrefetchSymbolSlot(t.value);
      }
      p = end;
      continue;
    }
    if (const uint8_t single = kSingle.kind[static_cast<uint8_t>(c)]; single != 0 && !pre) {
      // A character that is a token of its own in a statement: at once.
      Token& t = add(static_cast<TokenKind>(single), end);
      if (t.kind == TokenKind::kOperator) t.op = c;
      p = end;
      continue;
    }
    if (IsDigit(c)) {
      // A decimal number of digits (and _) alone, the most frequent number,
      // takes its value as it is read (up to 19 digits: no overflow); any
      // other, or a floating-point number, is read as LexOtherToken reads it.
      uint64_t value = static_cast<uint64_t>(c - '0');
      size_t digits = 1;
      for (; end < n && (IsDigit(line[end]) || line[end] == '_'); ++end) {
        if (line[end] == '_') continue;
        value = value * 10 + static_cast<uint64_t>(line[end] - '0');
        ++digits;
      }
      if (digits <= 19 && (end == n || !IsNameChar(line[end]))) {
        Token& t = add(TokenKind::kNumber, end);
        t.value = static_cast<uint32_t>(value);
        t.high = static_cast<uint32_t>(value >> 32);
        p = end;
        continue;
      }
    }
    // Any other token (which may raise an error: it joins the tokens once read).
    Token t;
    t.begin = static_cast<uint32_t>(p);
    end = LexOtherToken(line, p, out, t, pre);
    t.size = static_cast<uint32_t>(end - p);
    out.tokens.push_back(t);
    p = end;
  }
}

}  // namespace vesk
