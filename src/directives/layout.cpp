// Where bytes go: reserved space, alignment, included binary files, the
// sections of a flat binary, space without output (absolute, struc) and
// structure instances (istruc, at, iend).
#include <algorithm>
#include <string>

#include "assembler/assembler.h"
#include "assembler/cpu_level.h"
#include "directives/directives.h"
#include "driver/driver.h"
#include "driver/error.h"
#include "driver/state.h"
#include "driver/warnings.h"
#include "symbols/symbol_table.h"

namespace vesk {

namespace {

// An undefined name does not stop evaluation: the value is used as it stands and saw_undefined
// records that this pass relied on it.
uint32_t Evaluate(const Expr& e) {
  const Value v = Eval(e);
  if (v.undefined) g_state->saw_undefined = true;
  WarnPrecedence(e);
  return v.value;
}

// The sections, with .text made for what came before the first section
// directive.
std::vector<OutputSection>& Sections() {
  std::vector<OutputSection>& sections = g_state->sections;
  if (sections.empty()) {
    OutputSection text;
    text.name = ".text";
    // Marked as entered because its place is the running counter; otherwise Enter would reset it
    // to lc_base.
    text.entered = true;
    sections.push_back(std::move(text));
  }
  return sections;
}

// Answers .text while the list is still empty, without creating the section as Sections() would.
const std::string& CurrentSectionName() {
  static const std::string kText = ".text";
  return g_state->sections.empty() ? kText : g_state->sections[g_state->current_section].name;
}

// Leaves the current section: its place and bytes are kept for its return.
void SaveCurrent() {
  // Must be paired with RestoreCurrent: a second save without a restore between would swap the
  // bytes back out and store a foreign counter as the section's place. Callers therefore skip it
  // while absolute is set.
  OutputSection& s = Sections()[g_state->current_section];
  s.saved_lc = g_state->location_counter;
  s.saved_origin = g_state->origin;
  // The highest counter seen in the pass is kept, so the section's end does not shrink when it is
  // left again at a lower address.
  s.end_lc = std::max(s.end_lc, g_state->location_counter);
  std::swap(g_state->output, s.bytes);
}

void RestoreCurrent() {
  OutputSection& s = Sections()[g_state->current_section];
  g_state->location_counter = s.saved_lc;
  g_state->origin = s.saved_origin;
  g_state->no_output = s.nobits;
  std::swap(g_state->output, s.bytes);
}

// The section being left must already be saved. On the first entry in a pass the counter and
// origin both start at lc_base, the address EndSections worked out in the pass before; later
// entries go on from the saved place.
void Enter(size_t index) {
  OutputSection& s = Sections()[index];
  g_state->current_section = static_cast<uint32_t>(index);
  if (!s.entered) {
    s.entered = true;
    s.saved_lc = s.lc_base;
    s.saved_origin = s.lc_base;
  }
  RestoreCurrent();
}

bool IsPowerOfTwo(uint32_t v) { return v != 0 && (v & (v - 1)) == 0; }

// Holds for powers of two only, since the mask clears the low bits: 0x1F3 aligned to 4 is 0x1F6 &
// ~3 = 0x1F4.
uint32_t AlignUp(uint32_t v, uint32_t align) { return (v + align - 1) & ~(align - 1); }

// A section's alignment: the larger of align= and what align, alignb and
// sectalign asked in it; 4 where none of them says one (NASM's).
uint32_t SectionAlignment(const OutputSection& s) {
  // Zero means not asked, so an explicit alignment of 1 does count and packs the section with no
  // gap.
  if (s.align == 0 && s.asked_align == 0) return 4;
  return std::max(s.align, s.asked_align);
}

// A line of `count` zeros (counted, and written only where there is output).
AssembledLine Zeros(uint64_t count) {
  if (count >= kMaxTimesBytes) ReportError("Reserved space too large: " + std::to_string(count) + " bytes");
  AssembledLine line;
  if (count == 0) return line;
  // One zero byte with a repeat count stands for the whole space, so a large reservation needs no
  // buffer here.
  line.Append(0);
  line.set_repeat(count);
  return line;
}

// A value left from an earlier pass is usable but is noted as read ahead, together with the value
// that was read. A name without a definition counts as 0 in pass 1 and is an error from pass 2 on.
uint32_t SymbolValue(uint32_t entry) {
  SymbolEntry& e = g_state->symbols.entries[entry];
  if (e.in_use) {
    if (e.defined_pass < g_state->pass_number) NoteReadAhead(e, static_cast<uint32_t>(e.value), g_state->pass_number);
    return static_cast<uint32_t>(e.value);
  }
  if (g_state->pass_number == 1) {
    g_state->saw_undefined = true;
    return 0;
  }
  ReportError("Undefined label/identifier: " + std::string(g_state->symbols.NameOf(e)));
}

// The entry of the structure an istruc names.
uint32_t StructureOf(const Expr& e) {
  // The expression must be a single symbol node, whose value is the index of its symbol entry; a
  // sum such as NAME+4 is refused.
  const GrowingArray<ExprNode>& pool = ExprPool();
  if (e.size() != 1 || pool[e.first].op() != EXPR_SYMBOL) ReportError("istruc needs the name of a structure");
  return pool[e.first].value();
}

// struc and istruc both reach the size through this interned name, so they share one entry
// whichever of them comes first.
uint32_t SizeEntryOf(uint32_t structure) {
  return InternSymbol(std::string(g_state->symbols.NameOf(g_state->symbols.entries[structure])) + "_size");
}

}  // namespace

void WarnUninitializedSpace() {
  if (!g_state->no_output) Warn("uninitialized space declared in " + CurrentSectionName() + " section: zeroing");
}

AssembledLine HandleReserve(const Statement& s) {
  // Read as signed, so a count of 0xFFFFFFFF is refused as -1 instead of reserving 4 GiB.
  const int32_t count = static_cast<int32_t>(Evaluate(s.count()));
  if (count < 0) ReportError("Reserved space with a negative count (" + std::to_string(count) + ")");
  // Multiplied in 64 bits: 0x40000000 units of 4 bytes give 2^32, which Zeros refuses, where 32
  // bits would wrap to 0.
  const uint64_t bytes = uint64_t(static_cast<uint32_t>(count)) * s.unit;
  if (bytes != 0) WarnUninitializedSpace();
  return Zeros(bytes);
}

// The current section is to start at a multiple of `boundary` (align,
// alignb and sectalign ask it, as in NASM).
void AskSectionAlignment(uint32_t boundary) {
  // Absolute space belongs to no section, and with no section made yet there is nothing to record
  // the request in.
  if (g_state->absolute || g_state->sections.empty()) return;
  OutputSection& section = g_state->sections[g_state->current_section];
  // The strictest request of the pass wins: 16 followed by 4 stays 16. BeginSections clears it for
  // the next pass.
  section.asked_align = std::max(section.asked_align, boundary);
}

void HandleSectalign(const Statement& s) {
  if (s.extra && !s.extra->text.empty()) {
    // The switch governs align and alignb; a numeric sectalign below raises the section's
    // alignment even while it is off.
    g_state->sectalign = s.extra->text == "on";
    return;
  }
  const uint32_t boundary = Evaluate(s.count());
  if (!IsPowerOfTwo(boundary)) ReportError("The alignment must be a power of two: " + std::to_string(boundary));
  AskSectionAlignment(boundary);
}

AssembledLine HandleAlign(const Statement& s) {
  const uint32_t boundary = Evaluate(s.count());
  if (!IsPowerOfTwo(boundary)) ReportError("The alignment must be a power of two: " + std::to_string(boundary));
  if (g_state->sectalign) AskSectionAlignment(boundary);
  // As in NASM, relative to the start of the section ($$).
  const uint32_t offset = g_state->location_counter - g_state->origin;
  // The outer remainder turns a full boundary into no padding: for boundary 4, offset 5 gives 3
  // and offset 8 gives 4 % 4 = 0.
  const uint32_t pad = (boundary - offset % boundary) % boundary;
  if (s.unit == 1 || g_state->no_output) {  // alignb, or space without output
    if (pad != 0) WarnUninitializedSpace();
    return Zeros(pad);
  }
  if (s.extra && s.extra->inner) {
    // The statement, pad times (NASM's meaning: a one-byte filler).
    AssembledLine fill = AssembleStatement(*s.extra->inner);
    if (pad == 0 || fill.count() == 0) return AssembledLine{};
    if (fill.count() * pad >= kMaxTimesBytes) ReportError("Alignment filler too large");
    // Multiplied rather than set, because the filler may carry a repeat of its own: repeat 2 with
    // pad 3 becomes 6.
    fill.set_repeat(fill.repeat() * pad);
    return fill;
  }
  AssembledLine nops;
  if (pad == 0) return nops;
  nops.Append(0x90);
  nops.set_repeat(pad);
  return nops;
}

AssembledLine HandleIncbin(const Statement& s) {
  const std::string& name = s.extra->text;
  // The bytes come from the cache in the state, so later passes and repeated inclusions do not
  // read the file again.
  const std::vector<uint8_t>& data = LoadBinary(ResolveInclude(name));
  size_t skip = 0, length = data.size();
  if (!s.extra->items.empty()) skip = Evaluate(s.extra->items[0].value);
  if (s.extra->items.size() > 1) length = Evaluate(s.extra->items[1].value);
  AssembledLine line;
  // Has to precede the subtraction below, which would wrap for a skip past the end. With 512
  // bytes, skip 500 and length 100, 12 bytes are taken.
  if (skip >= data.size()) return line;
  length = std::min(length, data.size() - skip);
  line.Append(std::span<const uint8_t>(data.data() + skip, length));
  return line;
}

// Finds or creates the named section, updates the attributes given and switches to it. Attributes
// left out keep what an earlier directive or pass set. New sections are appended, and EndSections
// relies on that order.
void HandleSection(const Statement& s) {
  const SectionAttributes attributes = SectionOf(s);
  std::vector<OutputSection>& sections = Sections();
  size_t index = 0;
  while (index < sections.size() && sections[index].name != attributes.name) ++index;
  if (index == sections.size()) {
    OutputSection fresh;
    fresh.name = attributes.name;
    // .bss starts as nobits by its name; an explicit progbits below still overrides this.
    fresh.nobits = attributes.name == ".bss";
    sections.push_back(std::move(fresh));
  }
  // Taken only after the push_back above, which may move the elements and leave an earlier
  // reference dangling.
  OutputSection& section = sections[index];
  if (attributes.flags & SectionAttributes::kNobits) section.nobits = true;
  if (attributes.flags & SectionAttributes::kProgbits) section.nobits = false;
  if (attributes.flags & SectionAttributes::kAlign) {
    section.align = Evaluate(attributes.align);
    if (!IsPowerOfTwo(section.align)) ReportError("The alignment must be a power of two: " + std::to_string(section.align));
  }
  if (attributes.flags & SectionAttributes::kStart) {
    section.has_start = true;
    section.start = Evaluate(attributes.start);
  }
  if (attributes.flags & SectionAttributes::kVstart) {
    section.has_vstart = true;
    section.vstart = Evaluate(attributes.vstart);
  }
  if (!attributes.follows.empty()) section.follows = attributes.follows;
  if (!attributes.vfollows.empty()) ReportError("Unsupported section attribute: vfollows");
  // The first section's base comes from where its own bytes begin, and the others are placed after
  // it.
  if (index == 0 && (section.has_start || section.has_vstart || !section.follows.empty()))
    ReportError("The first section (" + section.name + ") starts the output: it takes no start, vstart or follows");
  // In absolute space the section was saved when that space began, and the counter now holds an
  // absolute address that must not become its place.
  if (!g_state->absolute) SaveCurrent();
  g_state->absolute = false;
  Enter(index);
}

// The current section is set aside, not changed: a later section directive picks up its saved
// place and turns output back on as that section's nobits says.
void HandleAbsolute(const Statement& s) {
  const uint32_t address = Evaluate(s.count());
  if (!g_state->absolute) SaveCurrent();
  g_state->absolute = true;
  g_state->no_output = true;
  g_state->location_counter = address;
  g_state->origin = address;
}

// Counts from 0 without output, so labels inside become field offsets and the final counter is the
// structure's size. The frame keeps the surrounding state for a struc opened in absolute space or
// inside another struc; otherwise the section's own saved place serves for the return.
void HandleStruc(const Statement& s) {
  StrucFrame frame;
  frame.entry = s.label_entry;
  frame.absolute = g_state->absolute;
  frame.no_output = g_state->no_output;
  frame.lc = g_state->location_counter;
  frame.origin = g_state->origin;
  if (!g_state->absolute) SaveCurrent();
  g_state->strucs.push_back(frame);
  g_state->absolute = true;
  g_state->no_output = true;
  g_state->location_counter = 0;
  g_state->origin = 0;
}

void HandleEndStruc(const Statement&) {
  if (g_state->strucs.empty()) ReportError("endstruc without struc");
  const StrucFrame frame = g_state->strucs.back();
  g_state->strucs.pop_back();
  // The size is the counter itself, so it must be defined before the counter is restored below.
  DefineEntry(SizeEntryOf(frame.entry), static_cast<int32_t>(g_state->location_counter), 0);
  if (frame.absolute) {
    g_state->location_counter = frame.lc;
    g_state->origin = frame.origin;
    g_state->no_output = frame.no_output;
    return;
  }
  g_state->absolute = false;
  RestoreCurrent();
}

void HandleIstruc(const Statement& s) {
  // Remembers where the instance starts and which entry holds its size; at and iend measure from
  // there. The stack lets instances nest.
  g_state->istrucs.push_back({g_state->location_counter, SizeEntryOf(StructureOf(s.count()))});
}

AssembledLine HandleAt(const Statement& s) {
  if (g_state->istrucs.empty()) ReportError("at outside istruc");
  const Value v = Eval(s.count());
  WarnPrecedence(s.count());
  // (In pass 1 a field that reads a name not defined yet is not known: no
  // filler there.)
  if (v.undefined) {
    g_state->saw_undefined = true;
    return AssembledLine{};
  }
  const uint32_t field = v.value;
  // Bytes already placed in this instance. With 4 placed and a field at 12, the loop below adds 8
  // zeros.
  const uint32_t placed = g_state->location_counter - g_state->istrucs.back().first;
  if (field < placed) ReportError("at: the field lies before what this istruc placed already");
  if (field > SymbolValue(g_state->istrucs.back().second)) ReportError("at: the field lies beyond the structure");
  AssembledLine line;
  for (uint32_t i = placed; i < field; ++i) line.Append(0);
  if (s.extra && s.extra->inner) {
    const AssembledLine data = AssembleStatement(*s.extra->inner);
    if (data.count() > 0xFFFF) ReportError("at: the data is too large");
    // The repetition is written out byte by byte, since a repeat count on the line would repeat
    // the filler too. The size check comes first to bound this loop.
    for (uint64_t r = 0; r < data.repeat(); ++r) line.Append(data.pattern());
  }
  return line;
}

// Closes the innermost instance and pads it to the structure's size: 8 bytes placed of 12 leave 4
// zeros.
AssembledLine HandleIend(const Statement&) {
  if (g_state->istrucs.empty()) ReportError("iend without istruc");
  const auto [start, size_entry] = g_state->istrucs.back();
  g_state->istrucs.pop_back();
  const uint32_t size = SymbolValue(size_entry);
  const uint32_t placed = g_state->location_counter - start;
  if (size < placed) ReportError("iend: the instance is larger than its structure");
  return Zeros(size - placed);
}

void HandleCpu(const Statement& s) {
  const int level = CpuLevelOf(s.extra->text);
  if (level < 0) ReportError("Unknown processor: cpu " + s.extra->text);
  // Holds for the statements that follow, until another cpu directive or the next pass resets it.
  g_state->cpu_level = level;
}

// Clears what belongs to one pass but keeps the section list with its attributes, base and
// lc_base, since the new pass assembles at the places the last one worked out.
void BeginSections() {
  g_state->current_section = 0;
  g_state->absolute = false;
  g_state->no_output = false;
  g_state->layout_moved = false;
  g_state->strucs.clear();
  g_state->istrucs.clear();
  g_state->cpu_level = kCpuAny;
  g_state->sectalign = true;
  for (OutputSection& s : g_state->sections) {
    s.entered = false;
    s.asked_align = 0;
    s.any = false;
    s.first_lc = s.end_lc = 0;
    s.bytes.clear();
  }
  if (!g_state->sections.empty()) g_state->sections[0].entered = true;
}

void NoteFirstByte() {
  // Indexes the list directly, so a section must exist before this is called.
  OutputSection& s = g_state->sections[g_state->current_section];
  if (s.any) return;
  s.any = true;
  // For .text this becomes the base of the output: after an org of 0x7C00 at its start, first_lc
  // is 0x7C00.
  s.first_lc = g_state->location_counter;
}

// Saves the open section, orders all sections, then gives each a base (its place in the output)
// and an lc_base (the address its labels count from). These differ where vstart is given.
void EndSections() {
  std::vector<OutputSection>& sections = g_state->sections;
  if (sections.empty()) return;
  if (!g_state->absolute) SaveCurrent();
  if (!g_state->strucs.empty()) ReportError("struc without endstruc");
  // The size of each section, from its first byte ($ at its start where
  // it has none before) to its end.
  auto start_of = [&](const OutputSection& s, size_t i) {
    if (i == 0) return s.any ? s.first_lc : s.end_lc;
    return s.lc_base;
  };
  // The min keeps the unsigned difference from wrapping: a section not entered in this pass has
  // end_lc 0 but an old lc_base, and gets size 0.
  auto size_of = [&](const OutputSection& s, size_t i) { return s.end_lc - std::min(s.end_lc, start_of(s, i)); };
  // The order: .text, the other sections in the order they were named,
  // each follows= right after the section it names; the nobits ones last.
  std::vector<size_t> order{0};
  for (size_t i = 1; i < sections.size(); ++i)
    if (!sections[i].nobits && sections[i].follows.empty()) order.push_back(i);
  for (size_t i = 1; i < sections.size(); ++i) {
    if (sections[i].nobits || sections[i].follows.empty()) continue;
    // Searches only what is already placed, so follows must name a section put in order before
    // this one. When two follow the same section, the later one lands directly after it.
    auto after = std::find_if(order.begin(), order.end(), [&](size_t k) { return sections[k].name == sections[i].follows; });
    if (after == order.end()) ReportError("follows=" + sections[i].follows + ": no such section before it");
    order.insert(after + 1, i);
  }
  for (size_t i = 1; i < sections.size(); ++i)
    if (sections[i].nobits) order.push_back(i);
  uint32_t at = start_of(sections[0], 0);
  for (size_t k : order) {
    OutputSection& s = sections[k];
    // A given start is taken without alignment, and the next section continues from its end.
    // Otherwise, .text at 0x7C00 with 0x1F3 bytes ends at 0x7DF3, and a section aligned to 4 gets
    // 0x7DF4.
    const uint32_t base = k == 0 ? start_of(s, 0) : s.has_start ? s.start : AlignUp(at, SectionAlignment(s));
    const uint32_t lc_base = s.has_vstart ? s.vstart : base;
    // The pass just done used the old addresses, so a change here means its label values no longer
    // fit the layout.
    if (k != 0 && (lc_base != s.lc_base || base != s.base)) g_state->layout_moved = true;
    s.base = base;
    if (k != 0) s.lc_base = lc_base;
    at = base + size_of(s, k);
  }
}

// EndSections must have run first: it moves the open section's bytes out of the shared output
// buffer and sets the bases used here.
std::vector<uint8_t> TakeOutput() {
  std::vector<OutputSection>& sections = g_state->sections;
  if (sections.empty()) return std::move(g_state->output);
  std::vector<size_t> order;
  for (size_t i = 0; i < sections.size(); ++i)
    if (!sections[i].nobits) order.push_back(i);
  // Sorted by address because start may place a section anywhere; equal bases keep the order in
  // which they were named.
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return sections[a].base < sections[b].base; });
  std::vector<uint8_t> out;
  const uint32_t origin = sections[0].base;
  for (size_t k : order) {
    OutputSection& s = sections[k];
    // An empty section takes no part, so it neither adds padding nor counts as an overlap.
    if (s.bytes.empty()) continue;
    const uint64_t offset = uint64_t{s.base} - origin;
    if (s.base < origin || offset < out.size())
      ReportError("Sections overlap: " + s.name + " starts inside the one before it");
    // Checked before the resize, so a distant start is refused without allocating the gap. With
    // origin 0x7C00 and 0x1F3 bytes so far, a base of 0x7DF4 gives offset 0x1F4 and one zero of
    // padding.
    if (offset + s.bytes.size() > g_state->max_output_bytes) ReportError("Output file too large");
    out.resize(offset, 0);
    out.insert(out.end(), s.bytes.begin(), s.bytes.end());
  }
  return out;
}

}  // namespace vesk
