/*
 * Records the lines of a pass as they are assembled and later prints them as text, together with a
 * symbol map and a make rule. BeginListedLine appends a record with the state before the line,
 * EndListedLine fills in its bytes by slot, and in between the Mark functions tag the newest
 * record as a descriptor or a task state. All of this lives in g_state->listing, where records
 * point into one shared byte pool by offset. WriteListing walks the records, wraps or shortens
 * their bytes, and adds the notes that the tags call for.
 */
#include "driver/listing.h"

#include <algorithm>
#include <cstdio>
#include <ostream>
#include <vector>

#include "driver/state.h"
#include "driver/text.h"
#include "symbols/symbol_table.h"

namespace vesk {

namespace {

constexpr size_t kBytesPerRow = 8;
constexpr size_t kBytesColumn = 24;  // eight bytes as "XX " less the last blank, and one more
// An upper bound: ListTssFields stops sooner at the first name that lacks the segment's prefix.
constexpr size_t kTssFieldCount = 27;

// `digits` is a minimum width: smaller values get leading zeros, larger ones are printed in full
// and not cut.
std::string Hex(uint32_t v, int digits) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%0*X", digits, v);
  return buf;
}

// One row: line number, include depth, address, bytes, text. Empty fields are blank.
void Row(std::ostream& out, std::string_view line, std::string_view depth, std::string_view address,
         std::string_view bytes, std::string_view text) {
  std::string row;
  // The size tests keep the unsigned subtraction from wrapping when a field is wider than its
  // column; such a field pushes the rest of the row to the right. With fields that fit, the bytes
  // start after 6 + 1 + 6 + 8 + 2 = 23 characters and the text after 48.
  row.append(line.size() < 6 ? 6 - line.size() : 0, ' ').append(line);
  row += ' ';
  row.append(depth).append(depth.size() < 6 ? 6 - depth.size() : 0, ' ');
  row.append(address).append(address.size() < 8 ? 8 - address.size() : 0, ' ');
  row += "  ";
  row.append(bytes);
  if (!text.empty()) {
    row.append(bytes.size() < kBytesColumn ? kBytesColumn - bytes.size() : 0, ' ');
    row += ' ';
    row.append(text);
  }
  while (!row.empty() && row.back() == ' ') row.pop_back();
  out << row << '\n';
}

// A note below a line (a decoded descriptor, a field label), in the bytes column.
void NoteRow(std::ostream& out, std::string_view note) { Row(out, "", "", "", note, ""); }

std::string BytesText(const uint8_t* bytes, size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    if (i != 0) s += ' ';
    s += Hex(bytes[i], 2);
  }
  return s;
}

// The field labels that follow the entry of a task-state segment's name.
void ListTssFields(std::ostream& out, uint32_t name_entry) {
  const GrowingArray<SymbolEntry>& entries = g_state->symbols.entries;
  if (name_entry >= entries.size()) return;
  std::string prefix(g_state->symbols.NameOf(entries[name_entry]));
  // Both names are lowered for the comparison, so case does not matter; the note prints the label
  // as the symbol table spells it.
  LowerCase(prefix);
  prefix += '.';
  // Relies on the field labels being entered right after the segment's name, without another
  // symbol between them.
  size_t i = name_entry + 1;
  for (size_t n = 0; n < kTssFieldCount && i < entries.size(); ++n, ++i) {
    std::string lowered(g_state->symbols.NameOf(entries[i]));
    LowerCase(lowered);
    if (lowered.compare(0, prefix.size(), prefix) != 0) break;
    NoteRow(out, "; " + Hex(static_cast<uint32_t>(entries[i].value), 8) + " " + std::string(g_state->symbols.NameOf(entries[i])));
  }
}

// "<1>" for a line of a file included once, "+1" for a line a macro or
// %rep brought in, "<1>+2" for both.
std::string DepthMark(uint32_t depth, uint32_t macro_depth) {
  std::string mark;
  if (depth != 0) {
    mark = std::to_string(depth);
    mark.insert(mark.begin(), '<');
    mark += '>';
  }
  if (macro_depth != 0) mark += "+" + std::to_string(macro_depth);
  return mark;
}

std::string MakeEscaped(std::string_view name) {
  std::string s;
  for (char c : name) {
    if (c == ' ' || c == '#' || c == '\\') s += '\\';
    if (c == '$') s += '$';
    s += c;
  }
  return s;
}

}  // namespace

size_t BeginListedLine(std::string_view text) {
  ListedLine line;
  if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
  line.text = text;
  line.line = g_state->line_number;
  // The main source alone on the stack gives depth 0, which DepthMark leaves blank.
  line.depth = g_state->include_stack.empty() ? 0 : static_cast<uint32_t>(g_state->include_stack.size() - 1);
  line.macro_depth = g_state->macro_depth;
  line.address = g_state->location_counter;
  g_state->listing.lines.push_back(line);
  // An index, not a reference: an %include adds further records before EndListedLine comes back to
  // this one, and the vector may move as it grows.
  return g_state->listing.lines.size() - 1;
}

void EndListedLine(size_t slot, const AssembledLine& result) {
  ListingRecords& l = g_state->listing;
  ListedLine& line = l.lines[slot];
  line.first_byte = static_cast<uint32_t>(l.bytes.size());
  line.repeat = result.repeat();
  // A result with a count of zero records no bytes, so its bytes column stays blank.
  line.pattern_size = result.count() != 0 ? static_cast<uint32_t>(result.pattern_size()) : 0;
  if (line.pattern_size != 0) {
    std::span<const uint8_t> p = result.pattern();
    // The pattern is stored once however often it repeats; WriteListing multiplies it out from
    // `repeat`.
    l.bytes.insert(l.bytes.end(), p.begin(), p.end());
  }
}

// Tags the newest record, so it must run after BeginListedLine for the line and before another
// line begins.
void MarkListedDescriptor() {
  if (g_state->listing.enabled && !g_state->listing.lines.empty()) g_state->listing.lines.back().descriptor = true;
}

void MarkListedTaskState(uint32_t name_entry) {
  if (g_state->listing.enabled && !g_state->listing.lines.empty())
    g_state->listing.lines.back().task_state = static_cast<int32_t>(name_entry);
}

// Both go together, since the records' first_byte offsets have meaning only within the byte pool
// they were made with.
void ClearListing() {
  g_state->listing.lines.clear();
  g_state->listing.bytes.clear();
}

// Reads exactly eight bytes. For example FF FF 00 00 00 9A CF 00 has access byte 9A: present, DPL
// 0, type A, an execute/read code segment; base 0 and limit FFFFF in 4 KiB units put its last byte
// at FFFFFFFF.
std::string DecodeDescriptor(const uint8_t b[8]) {
  const uint8_t access = b[5];
  const int type = access & 0x0F;
  const bool system = (access & 0x10) == 0;
  std::string tail = ", DPL " + std::to_string((access >> 5) & 3) + ((access & 0x80) ? ", present" : ", not present");
  if (system && (type & 4) != 0) {
    const uint32_t selector = b[2] | (b[3] << 8);
    const uint32_t offset = b[0] | (b[1] << 8) | (b[6] << 16) | (static_cast<uint32_t>(b[7]) << 24);
    static const char* const kGates[] = {"16-bit call gate", "task gate", "16-bit interrupt gate", "16-bit trap gate",
                                         "call gate", "reserved gate type", "interrupt gate", "trap gate"};
    std::string s = "; ";
    // Bit 2 is set in all gate types, so it is dropped and bit 3 moves into its place: type E
    // gives 4 | 2 = 6, the interrupt gate, and type 5 gives 1, the task gate.
    s += kGates[(type & 8) >> 1 | (type & 3)];
    s += " (type " + Hex(static_cast<uint32_t>(type), 1) + "): selector " + Hex(selector, 4);
    // A task gate names a TSS by its selector and has no entry offset to show.
    if (type != 5) s += ", offset " + Hex(offset, 8);
    // Types 4 and C, the call gates, carry a parameter count in the low five bits of byte 4.
    if ((type & 3) == 0) s += ", " + std::to_string(b[4] & 0x1F) + " parameters";
    return s + tail;
  }
  // The cast of b[7] keeps the shift by 24 out of the sign bit of an int.
  const uint32_t base = b[2] | (b[3] << 8) | (b[4] << 16) | (static_cast<uint32_t>(b[7]) << 24);
  const uint32_t limit = b[0] | (b[1] << 8) | ((b[6] & 0x0F) << 16);
  const bool granular = (b[6] & 0x80) != 0;
  const bool big = (b[6] & 0x40) != 0;
  std::string kind;
  if (system) {
    // Types 4 to 7 and 12 to 15 are gates, decoded above.
    static const char* const kSystem[] = {"reserved system type", "16-bit TSS, available", "LDT", "16-bit TSS, busy",
                                          "", "", "", "",
                                          "reserved system type", "32-bit TSS, available", "reserved system type",
                                          "32-bit TSS, busy"};
    kind = type < 12 ? kSystem[type] : "reserved system type";
  } else if (type & 8) {
    kind = std::string("code segment, ") + ((type & 2) ? "execute/read" : "execute-only") +
           ((type & 4) ? ", conforming" : "") + ((type & 1) ? ", accessed" : "");
  } else {
    kind = std::string("data segment, ") + ((type & 2) ? "read/write" : "read-only") +
           ((type & 4) ? ", expand-down" : "") + ((type & 1) ? ", accessed" : "");
  }
  // In 4 KiB units the low twelve bits of the last offset are all ones: limit 0 reaches offset
  // FFF, limit FFFFF reaches FFFFFFFF.
  const uint32_t span = granular ? (limit << 12) | 0xFFF : limit;
  std::string s = "; " + kind + " (type " + Hex(static_cast<uint32_t>(type), 1) + ")" + tail;
  if (!system) s += big ? ", default size 32-bit" : ", default size 16-bit";
  s += "\n; base " + Hex(base, 8) + ", limit " + Hex(limit, 5) + (granular ? " in 4 KiB units" : " in bytes");
  // Expand-down data segments are left out because their valid offsets lie above the limit, so
  // base plus limit is not their last byte.
  if (system || (type & 0xC) != 4) s += ": last byte at " + Hex(base + span, 8);
  return s;
}

void WriteListing(std::ostream& out, const std::string& source) {
  const ListingRecords& l = g_state->listing;
  out << "; vesk listing of " << source << "\n";
  Row(out, "line", "depth", "address", "bytes", "source");
  for (const ListedLine& line : l.lines) {
    const uint8_t* pattern = l.bytes.data() + line.first_byte;
    const uint64_t total = line.pattern_size * line.repeat;
    // Three times a two-byte pattern is 6 bytes and is spelled out; sixteen times one byte exceeds
    // a row, so the pattern is shown once with a note of the count and total.
    const bool shortened = line.repeat > 1 && total > kBytesPerRow;
    std::vector<uint8_t> spelled;
    const uint8_t* bytes = pattern;
    size_t n = line.pattern_size;
    if (!shortened && line.repeat > 1) {
      for (uint64_t r = 0; r < line.repeat; ++r) spelled.insert(spelled.end(), pattern, pattern + line.pattern_size);
      bytes = spelled.data();
      n = spelled.size();
    }
    const std::string number = std::to_string(line.line);
    const std::string depth = DepthMark(line.depth, line.macro_depth);
    size_t row_bytes = std::min(n, kBytesPerRow);
    Row(out, number, depth, Hex(line.address, 8), BytesText(bytes, row_bytes), line.text);
    // The first row is printed even without bytes; the rest follow with their own addresses, so 20
    // bytes give rows of 8, 8 and 4 at offsets 0, 8 and 16.
    for (size_t at = row_bytes; at < n; at += kBytesPerRow) {
      size_t k = std::min(n - at, kBytesPerRow);
      Row(out, "", "", Hex(line.address + static_cast<uint32_t>(at), 8), BytesText(bytes + at, k), "");
    }
    if (shortened) {
      NoteRow(out, "(repeated " + std::to_string(line.repeat) + " times: " + std::to_string(total) + " bytes)");
    }
    // The size test matters because DecodeDescriptor reads eight bytes from the pool whatever the
    // record holds.
    if (line.descriptor && line.pattern_size == 8) {
      std::string decoded = DecodeDescriptor(pattern);
      size_t p = 0;
      while (p <= decoded.size()) {
        size_t nl = decoded.find('\n', p);
        if (nl == std::string::npos) nl = decoded.size();
        NoteRow(out, std::string_view(decoded).substr(p, nl - p));
        p = nl + 1;
      }
    } else if (line.task_state >= 0) {
      ListTssFields(out, static_cast<uint32_t>(line.task_state));
    }
  }
}

void WriteMap(std::ostream& out) {
  const GrowingArray<SymbolEntry>& entries = g_state->symbols.entries;
  // The minimum keeps the reserve below from wrapping if the table holds fewer entries than the
  // predefined ones.
  const size_t first = std::min(entries.size(), kPredefinedSymbolCount);
  std::vector<const SymbolEntry*> symbols;
  symbols.reserve(entries.size() - first);
  for (size_t i = first; i < entries.size(); ++i)
    if (entries[i].in_use) symbols.push_back(&entries[i]);
  // Values compare as unsigned, so addresses from 80000000 up come last; symbols of equal value
  // keep their table order.
  std::stable_sort(symbols.begin(), symbols.end(), [](const SymbolEntry* a, const SymbolEntry* b) {
    return static_cast<uint32_t>(a->value) < static_cast<uint32_t>(b->value);
  });
  for (const SymbolEntry* e : symbols) out << Hex(static_cast<uint32_t>(e->value), 8) << ' ' << g_state->symbols.NameOf(*e) << '\n';
}

void WriteDependencies(std::ostream& out, const std::string& output) {
  out << MakeEscaped(output) << ":";
  for (const std::string& file : g_state->files_read) out << ' ' << MakeEscaped(file);
  out << '\n';
}

}  // namespace vesk
