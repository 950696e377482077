#include "driver/line_cache.h"

#include <algorithm>
#include <cstring>

#include "assembler/assembled_line.h"
#include "assembler/assembler.h"
#include "driver/error.h"
#include "driver/large_pages.h"
#include "driver/source_lines.h"
#include "driver/state.h"
#include "driver/text.h"
#include "symbols/symbol_table.h"

namespace vesk {

namespace {

constexpr uint8_t kValid = 1;
constexpr uint8_t kMadeWhenWriting = 2;
constexpr uint8_t kCheckedWhenWriting = 4;
constexpr uint8_t kBits32 = 8;
constexpr uint8_t kSpilled = 16;  // the bytes are a record in LineCache::spill
constexpr size_t kMaxReads = 8;
constexpr uint8_t kLabel = 32;  // the line defines the label whose entry is in bytes
constexpr uint8_t kConstant = 128;  // bytes: the entry of the name the line defines, and its value
// bytes: the target's entry (UINT32_MAX: found by name), where the target
// stands in the line, its length, and the branch's mnemonic in branch_mnemonics
constexpr uint8_t kBranch = 64;
constexpr size_t kInlineBytes = sizeof(LineCacheEntry::bytes);
constexpr uint32_t kMemoMaxStatements = 1u << 13;
constexpr size_t kMemoMaxText = 255;
constexpr size_t kMemoRecordHead = sizeof(uint64_t) + 2;  // repeat, flags, size

// A hash of the statement text and the mode, eight bytes at a time.
uint32_t StatementHash(std::string_view text, bool bits32) {
  uint64_t h = 0x9E3779B97F4A7C15ull ^ (text.size() * 2 + (bits32 ? 1 : 0));
  size_t i = 0;
  for (; i + 8 <= text.size(); i += 8) {
    uint64_t w;
    std::memcpy(&w, text.data() + i, 8);
    h = (h ^ w) * 0xFF51AFD7ED558CCDull;
    h ^= h >> 32;
  }
  // The last bytes: the word that ends the text (overlapping the words
  // before), or for a short text its bytes one by one.
  uint64_t w = 0;
  if (text.size() >= 8) {
    if (i != text.size()) std::memcpy(&w, text.data() + text.size() - 8, 8);
  } else {
    for (size_t k = 0; k < text.size(); ++k) w |= uint64_t{static_cast<uint8_t>(text[k])} << (8 * k);
  }
  // A full mix at the end: the words' high bytes (the last characters of a
  // text, its numbers most often) must reach the low bits, which pick the slot.
  h ^= w;
  h ^= h >> 33;
  h *= 0xFF51AFD7ED558CCDull;
  h ^= h >> 33;
  h *= 0xC4CEB9FE1A85EC53ull;
  h ^= h >> 33;
  return static_cast<uint32_t>(h);
}

struct MemoRecord {
  uint64_t repeat;
  uint8_t flags;  // kBits32, kCheckedWhenWriting
  uint8_t size;
  std::string_view text;
  const uint8_t* bytes;
};

MemoRecord ReadMemoRecord(const StatementMemo& m, const StatementMemo::Slot& slot) {
  const uint8_t* r = m.records.data() + slot.at;
  MemoRecord rec;
  std::memcpy(&rec.repeat, r, sizeof rec.repeat);
  rec.flags = r[8];
  rec.size = r[9];
  rec.text = std::string_view(reinterpret_cast<const char*>(r + kMemoRecordHead), slot.length);
  rec.bytes = r + kMemoRecordHead + slot.length;
  return rec;
}

// The slot of the statement, or the free slot where it belongs.
StatementMemo::Slot& FindMemoSlot(StatementMemo& m, std::string_view text, bool bits32, uint32_t hash) {
  const size_t mask = m.slots.size() - 1;
  for (size_t i = hash & mask;; i = (i + 1) & mask) {
    StatementMemo::Slot& s = m.slots[i];
    if (s.length == 0) return s;
    if (s.hash != hash || s.length != text.size()) continue;
    MemoRecord rec = ReadMemoRecord(m, s);
    if (((rec.flags & kBits32) != 0) == bits32 && rec.text == text) return s;
  }
}

void GrowMemo(StatementMemo& m) {
  std::vector<StatementMemo::Slot> old = std::move(m.slots);
  m.slots.assign(old.empty() ? 4096 : old.size() * 2, StatementMemo::Slot{});
  const size_t mask = m.slots.size() - 1;
  for (const StatementMemo::Slot& s : old) {
    if (s.length == 0) continue;
    size_t i = s.hash & mask;
    while (m.slots[i].length != 0) i = (i + 1) & mask;
    m.slots[i] = s;
  }
}

// Enters the candidate statement with its result.
void Memorize(StatementMemo& m, const AssembledLine& result, uint8_t flags) {
  if (m.used >= kMemoMaxStatements) return;
  std::span<const uint8_t> bytes = result.pattern();
  if (bytes.size() > 255 || m.records.size() > UINT32_MAX - 1024) return;
  if ((m.used + 1) * 2 > m.slots.size()) GrowMemo(m);
  const bool bits32 = (flags & kBits32) != 0;
  StatementMemo::Slot& slot = FindMemoSlot(m, m.candidate_text, bits32, m.candidate_hash);
  if (slot.length != 0) return;
  slot.hash = m.candidate_hash;
  slot.at = static_cast<uint32_t>(m.records.size());
  slot.length = static_cast<uint32_t>(m.candidate_text.size());
  const uint64_t repeat = result.repeat();
  uint8_t head[kMemoRecordHead];
  std::memcpy(head, &repeat, sizeof repeat);
  head[8] = flags;
  head[9] = static_cast<uint8_t>(bytes.size());
  m.records.insert(m.records.end(), head, head + kMemoRecordHead);
  m.records.insert(m.records.end(), m.candidate_text.begin(), m.candidate_text.end());
  m.records.insert(m.records.end(), bytes.begin(), bytes.end());
  ++m.used;
}

// Makes the entry hold the line's bytes, with the symbols the line read; a
// record of the same length at old_at (the line's record of the pass before)
// takes the new one in its place.
void StoreBytes(LineCacheEntry& e, uint32_t length, std::span<const uint8_t> bytes, uint64_t repeat,
                std::span<const std::pair<uint32_t, int32_t>> reads, bool checked_when_writing, uint8_t mode,
                size_t old_at, size_t old_length) {
  LineCache& c = g_state->line_cache;
  e.length = length;
  e.size = static_cast<uint8_t>(bytes.size());
  const bool spilled = repeat != 1 || bytes.size() > kInlineBytes || !reads.empty();
  if (!spilled) {
    if (!bytes.empty()) std::memcpy(e.bytes, bytes.data(), bytes.size());
  } else {
    // The record: repeat count, the symbols read with their values, the pattern.
    const size_t record_length = sizeof repeat + 1 + 8 * reads.size() + bytes.size();
    const bool in_place = old_length == record_length;
    if (!in_place && c.spill.size() + record_length > UINT32_MAX) return;  // offsets are 32-bit: not kept
    const uint32_t at = static_cast<uint32_t>(in_place ? old_at : c.spill.size());
    if (!in_place) c.spill.resize(at + record_length);
    uint8_t* record = c.spill.data() + at;
    std::memcpy(record, &repeat, sizeof repeat);
    record += sizeof repeat;
    *record++ = static_cast<uint8_t>(reads.size());
    for (const auto& [entry, value] : reads) {
      std::memcpy(record, &entry, 4);
      std::memcpy(record + 4, &value, 4);
      record += 8;
    }
    if (!bytes.empty()) std::memcpy(record, bytes.data(), bytes.size());
    std::memcpy(e.bytes, &at, sizeof at);
  }
  e.flags = kValid | (g_state->writing ? kMadeWhenWriting : 0) | (checked_when_writing ? kCheckedWhenWriting : 0) |
            mode | (spilled ? kSpilled : 0);
}

// A kept branch's memo: its number from 1 in the entry's last three bytes (0:
// none).
uint32_t BranchMemoNumber(const LineCacheEntry& e) {
  return e.bytes[7] | uint32_t{e.bytes[8]} << 8 | uint32_t{e.bytes[9]} << 16;
}
void SetBranchMemoNumber(LineCacheEntry& e, uint32_t number) {
  e.bytes[7] = static_cast<uint8_t>(number);
  e.bytes[8] = static_cast<uint8_t>(number >> 8);
  e.bytes[9] = static_cast<uint8_t>(number >> 16);
}

// A label repeated from its entry, as the statement dispatcher defines one:
// its value is the location counter, which a recording pass enters into the
// layout.
void RepeatLabel(uint32_t entry) {
  const uint32_t address = g_state->location_counter;
  RedefineEntry(entry, static_cast<int32_t>(address));
  if (g_state->recording) {
    LayoutEvent event{LayoutEvent::kLabel};
    event.symbol = static_cast<int32_t>(entry);
    event.address = address;
    g_state->layout.events.push_back(event);
  }
}

// Whether RedefineEntry would take the label's entry in this pass (a second
// definition in one pass is an error, which assembling the line reports).
bool CanRepeatLabel(uint32_t entry) {
  const std::vector<SymbolEntry>& symbols = g_state->symbols.entries;
  return entry >= kPredefinedSymbolCount && entry < symbols.size() &&
         symbols[entry].defined_pass != g_state->pass_number;
}

// Tells the prefaulter how far the buffers it knows are filled: those the
// first pass fills, or the output and the layout of the first writing pass,
// in the order it knows them.
void TellPrefaulter(LineCache& c) {
  Prefaulter& p = *c.prefaulter;
  if (c.prefaulting_output) {
    p.Used(0, g_state->output.data(), g_state->output.size());
    p.Used(1, g_state->layout.events.data(), g_state->layout.events.size() * sizeof(LayoutEvent));
    return;
  }
  const SymbolTable& symbols = g_state->symbols;
  p.Used(0, c.entries.data(), c.entries.size() * sizeof(LineCacheEntry));
  p.Used(1, c.spill.data(), c.spill.size());
  p.Used(2, symbols.entries.data(), symbols.entries.size() * sizeof(SymbolEntry));
  p.Used(3, symbols.names.data(), symbols.names.size());
}

// The entry of the line with this ordinal, made when the line is new.
LineCacheEntry& EntryAt(LineCache& c, uint32_t ordinal) {
  if (c.entries.size() == ordinal) {
    if (ordinal % kPrefaultEvery == 0 && c.prefaulter != nullptr) TellPrefaulter(c);
    c.entries.emplace_back();
  } else if (c.entries.size() < ordinal) {
    c.entries.resize(ordinal + 1);
  }
  return c.entries[ordinal];
}

// The memo's record of the statement in this mode; false when it has none.
bool LookUpMemo(StatementMemo& m, std::string_view statement, bool bits32, uint32_t hash, MemoRecord& rec) {
  if (m.slots.empty()) return false;
  const StatementMemo::Slot& slot = FindMemoSlot(m, statement, bits32, hash);
  if (slot.length == 0) return false;
  rec = ReadMemoRecord(m, slot);
  return true;
}

// What a line did, as it starts: nothing yet.
void StartJudging(LineCache& c) {
  c.reusable = true;
  c.checked_when_writing = false;
  c.reads.clear();
  c.blockers = 0;
  c.label_entry = -1;
  c.equ_entry = -1;
  c.branch_info = nullptr;
}

}  // namespace

void NotReusable() {
  g_state->line_cache.reusable = false;
  ++g_state->line_cache.blockers;
}

void PureLabelLine(uint32_t entry) {
  LineCache& c = g_state->line_cache;
  c.label_entry = entry;
  c.label_blockers = c.blockers;
}
void ConstantLine(uint32_t entry, int32_t value) {
  LineCache& c = g_state->line_cache;
  c.equ_entry = entry;
  c.equ_value = value;
}

void BranchLine(const MnemonicInfo& info, std::string_view target, uint32_t symbol, const BranchMemo& memo) {
  LineCache& c = g_state->line_cache;
  c.branch_memo = memo;
  c.branch_info = &info;
  c.branch_target = target;
  c.branch_symbol = symbol;
  c.branch_blockers = c.blockers;
}

void CheckedWhenWriting() { g_state->line_cache.checked_when_writing = true; }

namespace {

// The entries of the names the first pass's kept branches went to before
// they were defined, found all at once: the next pass would otherwise look
// each up by name as it comes to it, among other work, with a trip to memory
// for each in a large table. One after the other here, and with the slots of
// those a little further on prefetched, the trips overlap. A name still not
// defined is left to the next pass, which reports it.
void ResolveBranchTargets(LineCache& c) {
  constexpr size_t kAhead = 16;
  const size_t n = c.unresolved.size();
  for (size_t i = 0; i < n; ++i) {
    if (i + kAhead < n) PrefetchSymbol(c.unresolved[i + kAhead].hash);
    const LineCache::Unresolved& u = c.unresolved[i];
    const std::string_view name(c.unresolved_names.data() + u.name_at, u.name_length);
    const uint32_t entry = FindEntry(name, u.hash);
    if (entry != UINT32_MAX && u.ordinal < c.entries.size() && (c.entries[u.ordinal].flags & kBranch))
      std::memcpy(c.entries[u.ordinal].bytes, &entry, sizeof entry);
  }
  std::vector<LineCache::Unresolved>().swap(c.unresolved);
  std::string().swap(c.unresolved_names);
}

}  // namespace

void BeginLineCachePass(size_t estimated_lines) {
  LineCache& c = g_state->line_cache;
  c.next = 0;
  if (c.entries.empty()) {
    // Room, at once, for what a source of that many lines most often needs:
    // growing by doubling copies every record again and again. (Room never
    // used is never touched either, but for the rest of a large page.)
    c.entries.reserve(estimated_lines);
    c.spill.reserve(estimated_lines * 4);
    g_state->symbols.entries.reserve(estimated_lines / 4);
    g_state->symbols.names.reserve(estimated_lines * 2);
    AdviseLargePages(c.entries);
    AdviseLargePages(c.spill);
    AdviseLargePages(g_state->symbols.entries);
    AdviseLargePages(g_state->symbols.names);
    if (c.entries.capacity() * sizeof(LineCacheEntry) >= Prefaulter::kLead) {
      const SymbolTable& symbols = g_state->symbols;
      const Prefaulter::Buffer buffers[] = {
          {c.entries.data(), c.entries.capacity() * sizeof(LineCacheEntry)},
          {c.spill.data(), c.spill.capacity()},
          {symbols.entries.data(), symbols.entries.capacity() * sizeof(SymbolEntry)},
          {symbols.names.data(), symbols.names.capacity()},
      };
      c.prefaulter = std::make_unique<Prefaulter>(buffers);
    }
  }
  // A writing pass makes as many bytes as the pass before, most often: room
  // for them at once, rather than doubling the buffer after a large `times`.
  std::vector<uint8_t>& output = g_state->output;
  const bool new_output = g_state->writing && output.capacity() < c.pass_bytes;
  if (g_state->writing && output.empty() && c.pass_bytes <= g_state->max_output_bytes) {
    output.reserve(c.pass_bytes);
    AdviseLargePages(output);
  }
  // The layout records the labels and branches, a few lines in ten.
  std::vector<LayoutEvent>& events = g_state->layout.events;
  const bool new_layout = g_state->recording && events.capacity() == 0;
  if (new_layout) {
    events.reserve(estimated_lines / 4);
    AdviseLargePages(events);
  }
  // The pages of new room for these, too, are made present ahead of the pass.
  if (c.prefaulter == nullptr && (new_output || new_layout) &&
      output.capacity() + events.capacity() * sizeof(LayoutEvent) >= 2 * Prefaulter::kLead) {
    const Prefaulter::Buffer buffers[] = {
        {output.data(), new_output ? output.capacity() : 0},
        {events.data(), new_layout ? events.capacity() * sizeof(LayoutEvent) : 0},
    };
    c.prefaulter = std::make_unique<Prefaulter>(buffers);
    c.prefaulting_output = true;
    c.prefault_told = 0;
  }
}

void EndLineCachePass() {
  LineCache& c = g_state->line_cache;
  c.pass_bytes = g_state->location_counter - g_state->origin;
  c.prefaulter.reset();  // the buffers are as full as they get
  c.prefaulting_output = false;
  ResolveBranchTargets(c);
}

size_t ExpectedLineLength() {
  const LineCache& c = g_state->line_cache;
  if (c.next >= c.entries.size() || !(c.entries[c.next].flags & kValid)) return std::string_view::npos;
  return c.entries[c.next].length;
}

void TakeKeptLines(SourceLines& lines) {
  AssemblerState& s = *g_state;
  LineCache& c = s.line_cache;
  const LineCacheEntry* const entries = c.entries.data();
  const size_t count = c.entries.size();
  const uint8_t mode = s.bits_mode == 32 ? kBits32 : 0;
  const bool writing = s.writing;
  std::vector<uint8_t>& out = s.output;
  if (c.prefaulter != nullptr && c.next >= c.prefault_told + kPrefaultEvery) {
    TellPrefaulter(c);
    c.prefault_told = c.next;
  }
  std::string_view line;
  for (size_t next = c.next; next < count; next = ++c.next) {
    const LineCacheEntry& e = entries[next];
    const uint8_t flags = e.flags;
    if ((flags & (kValid | kConstant | kBranch | kSpilled | kBits32)) != (kValid | mode)) return;
    // Bytes of a pass that did not write skip the checks of a writing pass.
    if (writing && !(flags & kMadeWhenWriting) && (flags & kCheckedWhenWriting)) return;
    if (flags & kLabel) {
      uint32_t entry;
      std::memcpy(&entry, e.bytes, sizeof entry);
      if (!CanRepeatLabel(entry) || !lines.NextOfLength(line, e.length)) return;
      ++s.line_number;
      RepeatLabel(entry);
      s.PrefixFlags = 0;
      continue;
    }
    if (!lines.NextOfLength(line, e.length)) return;
    ++s.line_number;
    if (writing && e.size != 0) {
      if (out.size() + e.size > s.max_output_bytes) ReportError("Output file too large");
      if (e.size == 1) out.push_back(e.bytes[0]);
      else out.insert(out.end(), e.bytes, e.bytes + e.size);
    }
    s.location_counter += e.size;
  }
}

namespace {

bool IsDecimal(std::string_view t) {
  if (t.empty()) return false;
  for (char c : t)
    if (!IsDigit(c)) return false;
  return true;
}

// A `dd` line of plain names and decimal numbers, whose names have other
// values than when it was assembled: its doublewords are the names' values
// and the numbers, as the data directive makes them, written over those of
// its record (`bytes`, of `size` bytes), and the values it read are now
// these (`read_list`, `reads` pairs of entry and value). False, with nothing
// changed, for any other line: it is assembled again.
bool RefreshDoublewords(std::string_view line, uint8_t reads, uint8_t* read_list, uint8_t* bytes, size_t size) {
  // The statement, as the pass cuts it from the line.
  const std::string_view statement = TrimLeadingBlanks(line.substr(0, StatementLength(line)));
  if (statement.size() < 3 || ToLowerAscii(statement[0]) != 'd' || ToLowerAscii(statement[1]) != 'd' ||
      !IsBlank(statement[2]))
    return false;
  const std::string_view list = TrimLeadingBlanks(statement.substr(3));
  // (An equ or tss statement is read otherwise.)
  if (CompareNoCaseN(list, "equ", 3) == 0 || CompareNoCaseN(list, "tss", 3) == 0) return false;
  const std::vector<SymbolEntry>& symbols = g_state->symbols.entries;
  const SymbolTable& table = g_state->symbols;
  uint8_t fields[256];
  size_t count = 0;
  // Items as the data directive splits them: at commas, up to the first
  // empty one.
  for (size_t p = 0; p < list.size();) {
    size_t end = p;
    while (end < list.size() && list[end] != ',') ++end;
    const std::string_view item = list.substr(p, end - p);
    if (item.empty()) break;
    if (count * 4 + 4 > size || count * 4 + 4 > sizeof fields) return false;
    const std::string_view term = TrimBlanks(item);
    uint32_t value;
    if (IsDecimal(term)) {
      std::memcpy(&value, bytes + count * 4, 4);  // a number: as it was
    } else {
      // A name the line read, and nothing else.
      uint8_t k = 0;
      for (; k < reads; ++k) {
        uint32_t entry;
        std::memcpy(&entry, read_list + 8 * k, 4);
        if (entry < symbols.size() && EqualsNoCase(table.NameOf(symbols[entry]), term)) break;
      }
      if (k == reads || !IsValidLabelName(term)) return false;
      uint32_t entry;
      std::memcpy(&entry, read_list + 8 * k, 4);
      value = static_cast<uint32_t>(symbols[entry].value);
    }
    std::memcpy(fields + count * 4, &value, 4);
    ++count;
    if (end == list.size()) break;
    p = end + 1;
    while (p < list.size() && IsBlank(list[p])) ++p;
  }
  if (count * 4 != size) return false;
  std::memcpy(bytes, fields, size);
  for (uint8_t k = 0; k < reads; ++k) {
    uint32_t entry;
    std::memcpy(&entry, read_list + 8 * k, 4);
    std::memcpy(read_list + 8 * k + 4, &symbols[entry].value, 4);
  }
  return true;
}

}  // namespace

bool ReuseLine(std::string_view statement, AssembledLine& result) {
  LineCache& c = g_state->line_cache;
  if (c.next >= c.entries.size()) return false;
  const LineCacheEntry& e = c.entries[c.next];
  if (!(e.flags & kValid) || e.length != statement.size()) return false;
  if (((e.flags & kBits32) != 0) != (g_state->bits_mode == 32)) return false;
  // Bytes of a pass that did not write skip the checks of a writing pass.
  if (g_state->writing && !(e.flags & kMadeWhenWriting) && (e.flags & kCheckedWhenWriting)) return false;
  if (e.flags & kLabel) {
    uint32_t entry;
    std::memcpy(&entry, e.bytes, sizeof entry);
    if (!CanRepeatLabel(entry)) return false;
    RepeatLabel(entry);
    ++c.next;
    return true;
  }
  if (e.flags & kConstant) {
    uint32_t entry;
    int32_t value;
    std::memcpy(&entry, e.bytes, sizeof entry);
    std::memcpy(&value, e.bytes + sizeof entry, sizeof value);
    if (!RedefineEntry(entry, value)) return false;
    ++c.next;
    return true;
  }
  if (e.flags & kBranch) {
    uint32_t symbol;
    std::memcpy(&symbol, e.bytes, sizeof symbol);
    const std::string_view target = statement.substr(e.bytes[4], e.bytes[5]);
    const MnemonicInfo& info = *c.branch_mnemonics[e.bytes[6]];
    const std::vector<SymbolEntry>& symbols = g_state->symbols.entries;
    if (symbol >= symbols.size()) {
      // A name not defined when the line was first read: its entry, once found.
      if (const SymbolEntry* found = LookupSymbol(target); found != nullptr) {
        symbol = static_cast<uint32_t>(found - symbols.data());
        std::memcpy(c.entries[c.next].bytes, &symbol, sizeof symbol);
      }
    }
    const uint32_t memo = BranchMemoNumber(e);
    ++c.next;
    result = AssembleBranch(info, target, symbol < symbols.size() ? &symbols[symbol] : nullptr,
                            memo != 0 ? &c.branch_memos[memo - 1] : nullptr);
    return true;
  }
  if (!(e.flags & kSpilled)) {
    ++c.next;
    result.SetInline(e.bytes, e.size);
    return true;
  }
  uint32_t at;
  std::memcpy(&at, e.bytes, sizeof at);
  uint8_t* record = c.spill.data() + at;
  uint64_t repeat;
  std::memcpy(&repeat, record, sizeof repeat);
  record += sizeof repeat;
  const uint8_t reads = *record++;
  uint8_t* const read_list = record;  // (entry, value) pairs
  // The bytes hold while every symbol the line read has the value it had.
  SymbolTable& table = g_state->symbols;
  const std::vector<SymbolEntry>& symbols = table.entries;
  for (uint8_t i = 0; i < reads; ++i, record += 8) {
    uint32_t entry;
    int32_t value;
    std::memcpy(&entry, record, 4);
    std::memcpy(&value, record + 4, 4);
    if (entry >= symbols.size() || symbols[entry].value != value) {
      if (repeat == 1 && !(e.flags & kCheckedWhenWriting) &&
          RefreshDoublewords(statement, reads, read_list, read_list + 8 * reads, e.size))
        break;
      // Assembled again, the line most likely reads these names again.
      table.hint_count = 0;
      for (uint8_t k = 0; k < reads && k < SymbolTable::kHints; ++k)
        std::memcpy(&table.hints[table.hint_count++], read_list + 8 * k, 4);
      return false;
    }
  }
  record = read_list + 8 * reads;
  ++c.next;
  result.Append(std::span<const uint8_t>(record, e.size));
  result.set_repeat(repeat);
  return true;
}

bool RecallStatement(std::string_view statement, std::string_view written, AssembledLine& result) {
  LineCache& c = g_state->line_cache;
  StatementMemo& m = c.memo;
  m.candidate = false;
  if (g_state->writing || c.next < c.entries.size() || statement.empty() || statement.size() > kMemoMaxText ||
      written.size() > UINT32_MAX)
    return false;
  const bool bits32 = g_state->bits_mode == 32;
  const uint32_t hash = StatementHash(statement, bits32);
  if (MemoRecord rec; LookUpMemo(m, statement, bits32, hash, rec))
    return RecallBytes(std::span<const uint8_t>(rec.bytes, rec.size), rec.repeat,
                       (rec.flags & kCheckedWhenWriting) != 0, written, result);
  m.candidate = true;
  m.candidate_hash = hash;
  m.candidate_text = statement;
  return false;
}

bool RecallBytes(std::span<const uint8_t> bytes, uint64_t repeat, bool checked_when_writing, std::string_view written,
                 AssembledLine& result) {
  LineCache& c = g_state->line_cache;
  if (g_state->writing || c.next < c.entries.size() || written.size() > UINT32_MAX || bytes.size() > 255) return false;
  result.Append(bytes);
  result.set_repeat(repeat);
  // The line's entry, as EndLine makes it for a line that read no symbol.
  LineCacheEntry& e = EntryAt(c, c.next++);
  c.memo.candidate = false;
  g_state->symbols.hint_count = 0;
  StoreBytes(e, static_cast<uint32_t>(written.size()), bytes, repeat, {}, checked_when_writing,
             g_state->bits_mode == 32 ? kBits32 : 0, 0, 0);
  return true;
}

bool RecallAhead(std::string_view statement, AssembledLine& result, bool& checked_when_writing) {
  StatementMemo& m = g_state->line_cache.memo;
  if (statement.empty() || statement.size() > kMemoMaxText) return false;
  const bool bits32 = g_state->bits_mode == 32;
  MemoRecord rec;
  if (!LookUpMemo(m, statement, bits32, StatementHash(statement, bits32), rec)) return false;
  result.Append(std::span<const uint8_t>(rec.bytes, rec.size));
  result.set_repeat(rec.repeat);
  checked_when_writing = (rec.flags & kCheckedWhenWriting) != 0;
  return true;
}

bool AssembleAhead(std::string_view statement, AssembledLine& result, bool& checked_when_writing) {
  LineCache& c = g_state->line_cache;
  StatementMemo& m = c.memo;
  const bool bits32 = g_state->bits_mode == 32;
  const bool remembered = !statement.empty() && statement.size() <= kMemoMaxText;
  // As BeginLine and EndLine judge a line, without its entry.
  StartJudging(c);
  m.candidate = false;
  const size_t warnings = g_state->warnings.size();
  const size_t deferred = g_state->deferred_error.size();
  result = AssembleLine(statement);
  g_state->symbols.hint_count = 0;
  if (!c.reusable || !c.reads.empty() || g_state->warnings.size() != warnings ||
      g_state->deferred_error.size() != deferred || result.pattern_size() > 255)
    return false;
  checked_when_writing = c.checked_when_writing;
  if (remembered) {
    m.candidate_hash = StatementHash(statement, bits32);
    m.candidate_text = statement;
    Memorize(m, result, static_cast<uint8_t>((checked_when_writing ? kCheckedWhenWriting : 0) | (bits32 ? kBits32 : 0)));
  }
  return true;
}

void SymbolRead(uint32_t entry, int32_t value) {
  LineCache& c = g_state->line_cache;
  if (!c.reusable) return;
  for (const auto& [e, v] : c.reads)
    if (e == entry) return;
  if (c.reads.size() >= kMaxReads) {
    c.reusable = false;
    return;
  }
  c.reads.emplace_back(entry, value);
}

LineCacheMark BeginLine() {
  LineCache& c = g_state->line_cache;
  StartJudging(c);
  return LineCacheMark{c.next++, g_state->warnings.size(), g_state->deferred_error.size()};
}

void EndLine(const LineCacheMark& mark, std::string_view statement, const AssembledLine& result) {
  LineCache& c = g_state->line_cache;
  g_state->symbols.hint_count = 0;
  LineCacheEntry& e = EntryAt(c, mark.ordinal);
  // The line's record of the pass before, whose place a record of the same
  // length takes again (a line assembled anew in every pass would otherwise
  // add a record per pass).
  size_t old_at = 0, old_length = 0;
  if ((e.flags & (kValid | kSpilled)) == (kValid | kSpilled)) {
    uint32_t at;
    std::memcpy(&at, e.bytes, sizeof at);
    old_at = at;
    old_length = sizeof(uint64_t) + 1 + 8 * size_t{c.spill[at + sizeof(uint64_t)]} + e.size;
  }
  // A branch's memo, kept for it when it is made again.
  uint32_t old_memo = 0;
  if ((e.flags & (kValid | kBranch)) == (kValid | kBranch)) old_memo = BranchMemoNumber(e);
  e.flags = 0;
  StatementMemo& memo = c.memo;
  const bool candidate = memo.candidate;
  memo.candidate = false;
  // A line that warned or deferred an error must give its reports again.
  const bool quiet = g_state->warnings.size() == mark.warnings && g_state->deferred_error.size() == mark.deferred &&
                     statement.size() <= UINT32_MAX;
  if (!quiet) return;
  const uint8_t mode = g_state->bits_mode == 32 ? kBits32 : 0;
  // An entry that holds no bytes but what a later pass repeats the line from.
  auto keep_as = [&](uint8_t kind) {
    e.length = static_cast<uint32_t>(statement.size());
    e.size = 0;
    e.flags = kValid | kind | mode;
  };
  if (c.label_entry >= 0 && c.blockers == 1 && c.label_blockers == 1 && result.count() == 0) {
    const uint32_t entry = static_cast<uint32_t>(c.label_entry);
    std::memcpy(e.bytes, &entry, sizeof entry);
    keep_as(kLabel);
    return;
  }
  if (c.equ_entry >= 0 && c.blockers == 1 && c.reads.empty() && result.count() == 0) {
    const uint32_t entry = static_cast<uint32_t>(c.equ_entry);
    std::memcpy(e.bytes, &entry, sizeof entry);
    std::memcpy(e.bytes + sizeof entry, &c.equ_value, sizeof c.equ_value);
    keep_as(kConstant);
    return;
  }
  if (c.branch_info != nullptr && c.blockers == c.branch_blockers && result.count() != 0 &&
      c.branch_target.data() >= statement.data() &&
      c.branch_target.data() + c.branch_target.size() <= statement.data() + statement.size()) {
    const size_t at = static_cast<size_t>(c.branch_target.data() - statement.data());
    size_t mnemonic = 0;
    while (mnemonic < c.branch_mnemonics.size() && c.branch_mnemonics[mnemonic] != c.branch_info) ++mnemonic;
    if (mnemonic == c.branch_mnemonics.size() && mnemonic < 256) c.branch_mnemonics.push_back(c.branch_info);
    if (at <= 255 && c.branch_target.size() <= 255 && mnemonic < 256) {
      std::memcpy(e.bytes, &c.branch_symbol, sizeof c.branch_symbol);
      if (c.branch_symbol == UINT32_MAX && g_state->pass_number == 1 &&
          c.unresolved_names.size() + c.branch_target.size() <= UINT32_MAX) {
        c.unresolved.push_back({mark.ordinal, NameHash(c.branch_target),
                                static_cast<uint32_t>(c.unresolved_names.size()),
                                static_cast<uint32_t>(c.branch_target.size())});
        c.unresolved_names.append(c.branch_target);
      }
      e.bytes[4] = static_cast<uint8_t>(at);
      e.bytes[5] = static_cast<uint8_t>(c.branch_target.size());
      e.bytes[6] = static_cast<uint8_t>(mnemonic);
      uint32_t memo = old_memo;
      if (memo != 0) {
        c.branch_memos[memo - 1] = c.branch_memo;
      } else if (c.branch_memos.size() < 0xFFFFFF) {
        c.branch_memos.push_back(c.branch_memo);
        memo = static_cast<uint32_t>(c.branch_memos.size());
      }
      SetBranchMemoNumber(e, memo);
      keep_as(kBranch);
      return;
    }
  }
  if (!c.reusable || result.pattern_size() > 255) return;
  if (candidate && c.reads.empty())
    Memorize(memo, result, static_cast<uint8_t>((c.checked_when_writing ? kCheckedWhenWriting : 0) | mode));
  StoreBytes(e, static_cast<uint32_t>(statement.size()), result.pattern(), result.repeat(), c.reads,
             c.checked_when_writing, mode, old_at, old_length);
}

}  // namespace vesk
