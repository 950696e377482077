#include <string>

#include "assembler/assembler.h"
#include "directives/directives.h"
#include "driver/error.h"
#include "driver/listing.h"
#include "driver/state.h"
#include "driver/text.h"
#include "driver/warnings.h"
#include "symbols/eval.h"
#include "symbols/symbol_table.h"

namespace vesk {

namespace {

bool IsWordDelimiter(char c) { return c == ' ' || c == '\t' || c == '\n'; }

// Appends the bytes of a generated data statement.
void AssembleGenerated(const char* directive, uint32_t value, AssembledLine& out) {
  std::string text = directive;
  text += ' ';
  text += std::to_string(static_cast<int32_t>(value));
  AssembledLine part = AssembleLine(text);
  for (uint64_t r = 0; r < part.repeat(); ++r) out.Append(part.pattern());
}

// The next comma-separated field, skipping leading commas; empty when none is left.
std::string_view NextField(std::string_view text, size_t& p) {
  while (p < text.size() && text[p] == ',') ++p;
  if (p >= text.size()) return {};
  size_t end = text.find(',', p);
  if (end == std::string_view::npos) end = text.size();
  std::string_view field = text.substr(p, end - p);
  p = end < text.size() ? end + 1 : end;
  return field;
}

}  // namespace

AssembledLine HandleDesc(std::string_view statement) {
  // The data statements below cut their values to their fields on purpose.
  GeneratedStatements generated;
  MarkListedDescriptor();
  size_t p = 0;
  while (p < statement.size() && IsWordDelimiter(statement[p])) ++p;
  size_t keyword_end = p;
  while (keyword_end < statement.size() && !IsWordDelimiter(statement[keyword_end])) ++keyword_end;
  if (keyword_end == p || keyword_end >= statement.size()) ReportError("Invalid format");
  std::string_view rest = statement.substr(keyword_end + 1);
  if (size_t nl = rest.find('\n'); nl != std::string_view::npos) rest = rest.substr(0, nl);

  size_t q = 0;
  std::string_view base_text = NextField(rest, q);
  std::string_view limit_text = NextField(rest, q);
  std::string_view flags_text = q < rest.size() ? rest.substr(q) : std::string_view{};
  if (base_text.empty() || limit_text.empty() || flags_text.empty()) ReportError("Invalid format");

  uint32_t base = static_cast<uint32_t>(Eval32(base_text));
  uint32_t limit = static_cast<uint32_t>(Eval32(limit_text));
  uint32_t flags = static_cast<uint32_t>(Eval32(flags_text));

  AssembledLine out;
  const bool gate = (flags & 0x400) != 0 && (flags & 0x1000) == 0;
  if (gate) {
    AssembleGenerated("dw", base, out);
    AssembleGenerated("dw", limit, out);
    AssembleGenerated("dw", flags + 0x8000, out);
    AssembleGenerated("dw", base >> 16, out);
  } else {
    AssembleGenerated("dw", limit, out);
    AssembleGenerated("dw", base, out);
    AssembleGenerated("db", base >> 16, out);
    AssembleGenerated("db", (flags + 0x8000) >> 8, out);
    AssembleGenerated("db", (limit >> 16) + flags, out);
    AssembleGenerated("db", base >> 24, out);
  }
  return out;
}

namespace {

struct TssField {
  std::string_view suffix;
  uint32_t offset;
};
constexpr TssField kTssFields[] = {
    {".back", 0},    {".esp0", 4},  {".ss0", 8},   {".esp1", 12}, {".ss1", 16},  {".esp2", 20}, {".ss2", 24},
    {".cr3", 28},    {".eip", 32},  {".eflags", 36}, {".eax", 40}, {".ecx", 44}, {".edx", 48},  {".ebx", 52},
    {".esp", 56},    {".ebp", 60},  {".esi", 64},  {".edi", 68},  {".es", 72},   {".cs", 76},   {".ss", 80},
    {".ds", 84},     {".fs", 88},   {".gs", 92},   {".ldt", 96},  {".trap", 100}, {".io", 102},
};

}  // namespace

AssembledLine Handletss(std::string_view statement) {
  size_t p = 0;
  while (p < statement.size() && IsWordDelimiter(statement[p])) ++p;
  size_t name_end = p;
  while (name_end < statement.size() && !IsWordDelimiter(statement[name_end])) ++name_end;
  std::string_view rest;
  if (name_end < statement.size()) {
    rest = statement.substr(name_end + 1);
    size_t s = 0;
    while (s < rest.size() && rest[s] == '\n') ++s;
    rest = rest.substr(s);
    if (size_t nl = rest.find('\n'); nl != std::string_view::npos) rest = rest.substr(0, nl);
  }
  if (name_end == p || rest.empty()) ReportError("Unable to split the line up into two parts, label, tss");
  if (!EqualsNoCase(rest, "tss")) ReportError("Internal error.. Handletss()\n");

  std::string name(statement.substr(p, name_end - p));
  LowerCase(name);
  const uint32_t at = g_state->location_counter;
  MarkListedTaskState(DefineLabel(name, static_cast<int32_t>(at)));
  std::string field;
  for (const TssField& f : kTssFields) {
    field = name;
    field += f.suffix;
    DefineLabel(field, static_cast<int32_t>(at + f.offset));
  }
  return AssembleLine("times 104 db 0");
}

}  // namespace vesk
