#include <ostream>
#include <string>

#include "assembler/assembler.h"
#include "directives/directives.h"
#include "driver/error.h"
#include "driver/state.h"
#include "driver/text.h"
#include "driver/warnings.h"
#include "symbols/eval.h"

namespace vesk {

namespace {

bool IsQuote(char c) { return c == '\'' || c == '"'; }
bool IsOperatorChar(char c) { return c == '+' || c == '-' || c == '*' || c == '/'; }

}  // namespace

AssembledLine DefineData(std::string_view statement) {
  AssembledLine out;
  size_t split = statement.find_first_of(" \t");
  if (split == std::string_view::npos) return out;
  std::string_view word = statement.substr(0, split);
  const char unit = ToLowerAscii(word.size() >= 2 ? word[1] : 'b');  // b, w or d
  std::string_view list = TrimLeadingBlanks(statement.substr(split + 1));

  size_t p = 0;
  while (p < list.size()) {
    std::string_view item;
    size_t comma;  // the comma after the item
    if (IsQuote(list[p])) {
      size_t close = list.find(list[p], p + 1);
      if (close == std::string_view::npos) {
        item = list.substr(p);
        p = list.size();
      } else {
        item = list.substr(p, close - p + 1);
        p = close + 1;
      }
      // On to the next comma: text after a closing quote is ignored. Say so
      // when there is any: db "Hello" 0 lacks a comma, db 'a'+1 gives 'a'.
      comma = list.find(',', p);
      if (std::string_view rest = TrimBlanks(list.substr(p, comma == std::string_view::npos ? comma : comma - p));
          !rest.empty())
        Warn("text after the closing quote is ignored: " + std::string(rest));
    } else {
      // Items are short: a plain scan finds their end.
      size_t end = p;
      while (end < list.size() && list[end] != ',') ++end;
      item = list.substr(p, end - p);
      p = end;
      comma = end < list.size() ? end : std::string_view::npos;
    }
    // Past the comma and the blanks.
    if (comma == std::string_view::npos) {
      p = list.size();
    } else {
      p = comma + 1;
      while (p < list.size() && IsBlank(list[p])) ++p;
    }
    if (item.empty()) break;

    if (unit == 'b' && IsQuote(item[0])) {
      for (size_t i = 1; i < item.size() && item[i] != item[0]; ++i) out.Append(static_cast<uint8_t>(item[i]));
    } else if (unit == 'b') {
      // The byte is the low 8 bits of the item's value (Eval8 of it).
      int32_t v = Eval16(item);
      WarnIfTruncated(v, 8, "byte value");
      out.Append(static_cast<uint8_t>(v));
    } else if (unit == 'w') {
      int32_t v = Eval16(item);
      WarnIfTruncated(v, 16, "word value");
      out.AppendValue(static_cast<uint32_t>(v), 2);
    } else {
      out.AppendValue(static_cast<uint32_t>(Eval32(item)), 4);
    }
    if (comma == std::string_view::npos) break;
  }
  return out;
}

AssembledLine HandleTimes(std::string_view statement) {
  // The first word, the count, and the statement to repeat. The count ends at
  // the first blank that stands neither inside parentheses nor next to an
  // operator, so "times 510 - ($ - $$) db 0" has the count 510 - ($ - $$).
  size_t p = 0;
  while (p < statement.size() && IsBlank(statement[p])) ++p;
  while (p < statement.size() && !IsBlank(statement[p])) ++p;
  while (p < statement.size() && IsBlank(statement[p])) ++p;
  size_t count_start = p;
  int depth = 0;
  char last = 0;
  while (p < statement.size()) {
    char c = statement[p];
    if (IsBlank(c)) {
      size_t q = p;
      while (q < statement.size() && IsBlank(statement[q])) ++q;
      char next = q < statement.size() ? statement[q] : 0;
      bool joined = depth > 0 || IsOperatorChar(last) || last == '(' || IsOperatorChar(next) || next == ')';
      if (!joined || next == 0) break;
      p = q;
      continue;
    }
    if (c == '(') ++depth;
    if (c == ')') --depth;
    last = c;
    ++p;
  }
  std::string_view count_text = statement.substr(count_start, p - count_start);
  while (p < statement.size() && IsBlank(statement[p])) ++p;
  std::string_view rest = statement.substr(p);
  if (count_text.empty() || rest.empty()) ReportError("3 parameters not supplied");

  AssembledLine line = AssembleLine(rest);
  uint32_t count = static_cast<uint32_t>(Eval32(count_text));
  uint64_t size = line.count() * count;
  if (size >= kMaxTimesBytes) {
    bool fits = size <= 0xFFFFFFFFull;
    long long shown = fits ? static_cast<long long>(static_cast<int32_t>(static_cast<uint32_t>(size)))
                           : static_cast<long long>(size);
    std::string note = "Unable to allocate " + std::to_string(shown) + " bytes of memory\n";
    // A count may come from label values that still move: it counts as 0
    // until a writing pass whose values settled reports it.
    if (g_state->writing) DeferError("Out of memory", note);
    CheckedWhenWriting();  // bytes of a pass that does not write leave the report to one that does
    count = 0;
  }
  line.set_repeat(count == 0 || line.pattern_size() == 0 ? 0 : line.repeat() * count);
  return line;
}

}  // namespace vesk
