#include "symbols/symbol_table.h"

#include <cstdlib>
#include <new>
#include <span>

#include "driver/error.h"
#include "driver/large_pages.h"
#include "driver/state.h"
#include "driver/text.h"

namespace vesk {

// Bits of the descriptor attribute word that `desc` reads: the high byte is the
// access byte, the low byte holds granularity and default size.
const PredefinedSymbol predefined_symbols[kPredefinedSymbolCount] = {
    {"D_LDT", 0x200},      {"D_TASK", 0x500},    {"D_TSS", 0x900},    {"D_CALL", 0xC00},
    {"D_INT", 0xE00},      {"D_TRAP", 0xF00},    {"D_DATA", 0x1000},  {"D_CODE", 0x1800},
    {"D_DPL3", 0x6000},    {"D_DPL2", 0x4000},   {"D_DPL1", 0x2000},  {"D_PRESENT", 0x8000},
    {"D_NOT_PRESENT", 0x8000}, {"D_ACC", 0x100}, {"D_WRITE", 0x200},  {"D_READ", 0x200},
    {"D_BUSY", 0x200},     {"D_EXDOWN", 0x400},  {"D_CONFORM", 0x400}, {"D_BIG", 0x40},
    {"D_BIG_LIM", 0x80},
};

namespace {

// The slot that holds the name, or the free slot where it belongs.
SymbolSlot& FindSlot(SymbolTable& t, std::string_view name, uint32_t hash) {
  const size_t mask = t.slots.size() - 1;
  for (size_t i = hash & mask;; i = (i + 1) & mask) {
    SymbolSlot& s = t.slots[i];
    if (s.entry == 0) return s;
    if (s.hash == hash && EqualsNoCase(t.NameOf(t.entries[s.entry - 1]), name)) return s;
  }
}

// The first free slot from a hash: where a name known to be absent goes.
SymbolSlot& FreeSlot(SymbolTable& t, uint32_t hash) {
  const size_t mask = t.slots.size() - 1;
  size_t i = hash & mask;
  while (t.slots[i].entry != 0) i = (i + 1) & mask;
  return t.slots[i];
}

// A block of the index's size from which growing into a block made ready is
// worth a thread; and how full the index is (in eighths of the largest load)
// when that block is made.
constexpr size_t kReadyFromBytes = size_t{2} << 20;
constexpr size_t kReadyAtEighths = 7;

void Grow(SymbolTable& t) {
  SlotArray old = std::move(t.slots);
  const size_t size = old.empty() ? 1024 : old.size() * 2;  // a power of two
  t.next_prefaulter.reset();  // done or not: the pages not yet present come as they are used
  if (t.next_slots.size() == size) {
    t.slots = std::move(t.next_slots);
  } else {
    t.slots = SlotArray(size);
    AdviseLargePages(t.slots.data(), size * sizeof(SymbolSlot));
  }
  t.next_slots.clear();
  for (size_t i = 0; i < old.size(); ++i)
    if (old[i].entry != 0) FreeSlot(t, old[i].hash) = old[i];
}

// Once a large index is nearly as full as it may be, the block it grows into
// is made, and a thread makes its pages present: clearing tens of megabytes
// of fresh pages costs more than moving the index into them.
void MakeNextSlots(SymbolTable& t) {
  const size_t size = t.slots.size() * 2;
  if (!t.next_slots.empty() || size * sizeof(SymbolSlot) < kReadyFromBytes) return;
  if (t.entries.size() * 2 * 8 < t.slots.size() * kReadyAtEighths) return;
  t.next_slots = SlotArray(size);
  const size_t bytes = size * sizeof(SymbolSlot);
  AdviseLargePages(t.next_slots.data(), bytes);
  const Prefaulter::Buffer buffer{t.next_slots.data(), bytes};
  t.next_prefaulter = std::make_unique<Prefaulter>(std::span<const Prefaulter::Buffer>(&buffer, 1));
  t.next_prefaulter->Used(0, buffer.data, bytes);
}

// Adds a new entry (the name is known to be absent) and indexes it.
void AddEntry(SymbolTable& t, std::string_view name, SymbolEntry e, uint32_t hash) {
  if (t.names.size() + name.size() > UINT32_MAX || name.size() > UINT32_MAX) ReportError("Too many symbols");
  if ((t.entries.size() + 1) * 2 > t.slots.size()) Grow(t);
  e.name_at = static_cast<uint32_t>(t.names.size());
  e.name_length = static_cast<uint32_t>(name.size());
  t.names.insert(t.names.end(), name.begin(), name.end());
  t.entries.push_back(e);
  FreeSlot(t, hash) = SymbolSlot{hash, static_cast<uint32_t>(t.entries.size())};
  MakeNextSlots(t);
}

// A name of an earlier pass gets its value of this pass.
void Redefine(SymbolEntry& e, int32_t value) {
  if (e.value != value) {
    if (!g_state->symbol_moved) g_state->first_moved_at = CurrentPosition();
    g_state->symbol_moved = true;
  }
  e.value = value;
  e.defined_pass = g_state->pass_number;
}

}  // namespace

uint32_t NameHash(std::string_view name) {
  uint32_t h = 2166136261u;
  for (char c : name) {
    h ^= static_cast<uint8_t>(ToLowerAscii(c));
    h *= 16777619u;
  }
  return h;
}

uint32_t FindEntry(std::string_view name, uint32_t hash) {
  SymbolTable& t = g_state->symbols;
  if (t.slots.empty()) return UINT32_MAX;
  const uint32_t entry = FindSlot(t, name, hash).entry;
  return entry != 0 ? entry - 1 : UINT32_MAX;
}

void PrefetchSymbol(uint32_t hash) {
  const SymbolTable& t = g_state->symbols;
  if (!t.slots.empty()) __builtin_prefetch(&t.slots[hash & (t.slots.size() - 1)]);
}

SlotArray::SlotArray(size_t count) {
  // calloc: a large block comes as fresh pages, cleared by the system when
  // first touched, not here.
  void* block = std::calloc(count, sizeof(SymbolSlot));
  if (block == nullptr && count != 0) throw std::bad_alloc();
  slots_.reset(static_cast<SymbolSlot*>(block));
  size_ = count;
}

void SlotArray::Free::operator()(SymbolSlot* p) const { std::free(p); }

void InitSymbolTable() {
  SymbolTable& t = g_state->symbols;
  t.entries.clear();
  t.names.clear();
  t.next_prefaulter.reset();
  t.slots.clear();
  t.next_slots.clear();
  t.last_entry = 0;
  t.hint_count = 0;
  for (const PredefinedSymbol& p : predefined_symbols) {
    SymbolEntry e;
    e.value = p.value;
    e.in_use = 1;
    e.defined_pass = 1;
    AddEntry(t, p.name, e, NameHash(p.name));
  }
}

const SymbolEntry* LookupSymbol(std::string_view name) {
  SymbolTable& t = g_state->symbols;
  uint32_t entry = 0;
  if (!t.slots.empty()) {
    for (size_t i = 0; i < t.hint_count && entry == 0; ++i)
      if (t.hints[i] < t.entries.size() && EqualsNoCase(t.NameOf(t.entries[t.hints[i]]), name)) entry = t.hints[i] + 1;
    const uint32_t hash = entry != 0 ? 0 : NameHash(name);
    if (entry != 0) {
    } else if (t.last_entry != 0 && t.last_hash == hash && EqualsNoCase(t.NameOf(t.entries[t.last_entry - 1]), name)) {
      entry = t.last_entry;
    } else {
      entry = FindSlot(t, name, hash).entry;
      if (entry != 0) {
        t.last_entry = entry;
        t.last_hash = hash;
      }
    }
  }
  // The line's bytes depend on the symbol's value, or on its absence; only
  // the predefined constants never change.
  if (entry == 0) {
    NotReusable();
    return nullptr;
  }
  if (entry > kPredefinedSymbolCount) SymbolRead(entry - 1, t.entries[entry - 1].value);
  return &t.entries[entry - 1];
}

bool IsValidLabelName(std::string_view name) {
  for (char c : name)
    if (!(chars::ClassOf(c) & chars::kName)) return false;
  if (name.size() >= 2 && name[0] == '0' && (name[1] == 'x' || name[1] == 'X')) return false;
  return true;
}

bool RedefineEntry(uint32_t index, int32_t value) {
  SymbolTable& t = g_state->symbols;
  if (index < kPredefinedSymbolCount || index >= t.entries.size()) return false;
  SymbolEntry& e = t.entries[index];
  if (e.defined_pass == g_state->pass_number) return false;
  Redefine(e, value);
  return true;
}

uint32_t DefineLabel(std::string_view name, int32_t value) {
  if (!IsValidLabelName(name)) ReportError("Invalid label name");
  NotReusable();  // a definition must run in every pass
  SymbolTable& t = g_state->symbols;
  if (t.slots.empty()) Grow(t);
  const uint32_t hash = NameHash(name);
  const SymbolSlot& slot = FindSlot(t, name, hash);
  if (slot.entry != 0) {
    SymbolEntry& e = t.entries[slot.entry - 1];
    if (e.defined_pass == g_state->pass_number) ReportError("Duplicate label name found");
    Redefine(e, value);
    return slot.entry - 1;
  }
  SymbolEntry e;
  e.value = value;
  e.in_use = 1;
  e.defined_pass = g_state->pass_number;
  AddEntry(t, name, e, hash);
  return static_cast<uint32_t>(t.entries.size() - 1);
}

}  // namespace vesk
