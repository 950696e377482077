#include <string>

#include "directives/directives.h"
#include "driver/error.h"
#include "driver/state.h"
#include "driver/text.h"
#include "symbols/eval.h"
#include "symbols/symbol_table.h"

namespace vesk {

namespace {

bool IsDelimiter(char c) { return c == ' ' || c == '\t' || c == '\n'; }

}  // namespace

void HandleEQU(std::string_view statement) {
  const size_t n = statement.size();
  std::string_view name, keyword, value;
  size_t p = 0;
  while (p < n && IsDelimiter(statement[p])) ++p;
  size_t end = p;
  while (end < n && !IsDelimiter(statement[end])) ++end;
  name = statement.substr(p, end - p);
  if (!name.empty() && end < n) {
    p = end + 1;
    while (p < n && IsDelimiter(statement[p])) ++p;
    end = p;
    while (end < n && !IsDelimiter(statement[end])) ++end;
    keyword = statement.substr(p, end - p);
    if (!keyword.empty() && end < n) {
      p = end + 1;
      while (p < n && statement[p] == '\n') ++p;
      end = statement.find('\n', p);
      if (end == std::string_view::npos) end = n;
      value = statement.substr(p, end - p);
    }
  }
  if (name.empty() || keyword.empty() || value.empty())
    ReportError("Unable to split the line up into three parts, label, equ, value");
  if (!EqualsNoCase(keyword, "equ")) ReportError("Internal error.. HandleEQU()\n");
  std::string lowered(name);
  LowerCase(lowered);
  const int32_t v = Eval32(value);
  const uint32_t entry = DefineLabel(lowered, v);
  if (g_state->statement_depth == 1) ConstantLine(entry, v);
}

}  // namespace vesk
