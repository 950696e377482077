/*
 * Builds the x86 system structures as data lines: segment or gate descriptors of 8 bytes and a
 * zeroed 32-bit task state segment. The descriptor values are split over the byte layout the
 * processor expects, while the task state also defines a label for each field at its offset from
 * the location counter.
 */
#include <string>

#include "assembler/assembler.h"
#include "directives/directives.h"
#include "driver/error.h"
#include "driver/listing.h"
#include "driver/state.h"
#include "driver/text.h"
#include "symbols/symbol_table.h"

namespace vesk {

AssembledLine HandleDesc(const Statement& s) {
  MarkListedDescriptor();
  const std::vector<DataItem>& fields = s.extra->items;
  const uint32_t base = Eval(fields[0].value).value;
  const uint32_t limit = Eval(fields[1].value).value;
  const uint32_t flags = Eval(fields[2].value).value;
  for (const DataItem& field : fields) WarnPrecedence(field.value);

  // The fields take the low bits of their values, on purpose.
  AssembledLine out;
  // Bit 0x1000 marks code and data segments; with it clear, 0x400 selects the gate layout, where
  // base is the handler's offset and limit its selector.
  const bool gate = (flags & 0x400) != 0 && (flags & 0x1000) == 0;
  if (gate) {
    out.AppendValue(base, 2);
    out.AppendValue(limit, 2);
    out.AppendValue(flags + 0x8000, 2);
    out.AppendValue(base >> 16, 2);
  } else {
    out.AppendValue(limit, 2);
    out.AppendValue(base, 2);
    out.Append(static_cast<uint8_t>(base >> 16));
    out.Append(static_cast<uint8_t>((flags + 0x8000) >> 8));
    // Added, not masked, so the low four bits of flags must be zero: limit 0xFFFFF with flags
    // 0x1AC0 gives 0xCF here and access byte 0x9A above.
    out.Append(static_cast<uint8_t>((limit >> 16) + flags));
    out.Append(static_cast<uint8_t>(base >> 24));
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

AssembledLine Handletss(const Statement& s) {
  const uint32_t at = g_state->location_counter;
  DefineEntry(s.label_entry, static_cast<int32_t>(at), PlacesHere());
  MarkListedTaskState(s.label_entry);
  std::string field(g_state->symbols.NameOf(g_state->symbols.entries[s.label_entry]));
  LowerCase(field);
  const size_t stem = field.size();
  for (const TssField& f : kTssFields) {
    // Cuts the previous suffix off, so each label is the lowercased name plus one suffix.
    field.resize(stem);
    field += f.suffix;
    DefineLabel(field, static_cast<int32_t>(at + f.offset), PlacesHere());
  }
  AssembledLine out;
  out.Append(0);
  out.set_repeat(104);
  return out;
}

}  // namespace vesk
