#include "symbols/symbol_table.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <span>

#include "driver/error.h"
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

// The slot that holds the name, or the free slot where it belongs (`start`:
// the name's PackedLower).
SymbolSlot& FindSlot(SymbolTable& t, std::string_view name, uint32_t hash, uint64_t start) {
  const size_t mask = t.slots.size() - 1;
  const bool whole = name.size() < 8;  // the start is the whole name (a name holds no zero byte)
  for (size_t i = hash & mask;; i = (i + 1) & mask) {
    SymbolSlot& s = t.slots[i];
    if (s.entry == 0) return s;
    if (s.hash == hash && s.start == start && (whole || EqualsNoCase(t.NameOf(t.entries[s.entry - 1]), name)))
      return s;
  }
}

// The first free slot from a hash: where a name known to be absent goes.
SymbolSlot& FreeSlot(SymbolTable& t, uint32_t hash) {
  const size_t mask = t.slots.size() - 1;
  size_t i = hash & mask;
  while (t.slots[i].entry != 0) i = (i + 1) & mask;
  return t.slots[i];
}

// The index at `size` slots (a power of two), its names entered again.
void Rehash(SymbolTable& t, size_t size) {
  SlotArray old = std::move(t.slots);
  t.slots.assign(size, SymbolSlot{});
  for (const SymbolSlot& s : old)
    if (s.entry != 0) FreeSlot(t, s.hash) = s;
}

void Grow(SymbolTable& t) { Rehash(t, t.slots.empty() ? 1024 : t.slots.size() * 2); }

// Indexes every entry anew (after DropSymbolIndex).
void IndexEntries(SymbolTable& t) {
  size_t size = 1024;
  while ((t.entries.size() + 1) * 4 > size * 3) size *= 2;
  t.slots.assign(size, SymbolSlot{});
  for (size_t i = 0; i < t.entries.size(); ++i) {
    const std::string_view name = t.NameOf(t.entries[i]);
    const uint32_t hash = NameHash(name);
    FreeSlot(t, hash) = SymbolSlot{hash, static_cast<uint32_t>(i + 1), PackedLower(name)};
  }
}

// Whether the index has room for one name more.
bool HasRoom(const SymbolTable& t) { return (t.entries.size() + 1) * 4 <= t.slots.size() * 3; }

// Adds a new entry (the name is known to be absent), not indexed yet: the
// number of its slot's entry.
uint32_t Append(SymbolTable& t, std::string_view name, SymbolEntry e) {
  if (t.names.size() + name.size() > UINT32_MAX || name.size() > UINT32_MAX) ReportError("Too many symbols");
  e.name_at = static_cast<uint32_t>(t.names.size());
  e.name_length = static_cast<uint32_t>(name.size());
  t.names.Append(name.data(), name.size());
  t.entries.push_back(e);
  return static_cast<uint32_t>(t.entries.size());
}

// Adds a new entry and indexes it.
void AddEntry(SymbolTable& t, std::string_view name, SymbolEntry e, uint32_t hash) {
  if (!HasRoom(t)) Grow(t);
  const uint32_t entry = Append(t, name, e);
  FreeSlot(t, hash) = SymbolSlot{hash, entry, PackedLower(name)};
}

// A name of an earlier pass gets its value of this pass. (Whether it
// counts places is part of its value: it decides short forms.) A statement
// before that read it took the value it had then: when that is not this
// value, the statement's bytes may be others in the next pass.
void Redefine(SymbolEntry& e, int32_t value, int32_t places) {
  const uint32_t pass = g_state->pass_number;
  if (e.ahead_pass == pass &&
      ((e.ahead_read & kAheadDiffer) || e.ahead_value != static_cast<uint32_t>(value) ||
       ((e.ahead_read & kAheadPlaces) != 0) != (places != 0))) {
    if (!g_state->read_moved) g_state->first_moved_at = CurrentPosition();
    g_state->read_moved = true;
  }
  e.value = value;
  e.places = places;
  e.defined_pass = static_cast<uint8_t>(g_state->pass_number);
}

}  // namespace

uint32_t NameHash(std::string_view name) {
  // Eight characters at a time.
  uint64_t h = name_hash::Start(name.size());
  size_t i = 0;
  for (; i + 8 <= name.size(); i += 8) {
    uint64_t w;
    std::memcpy(&w, name.data() + i, 8);
    h = name_hash::Round(h, w, 8);
  }
  if (i < name.size()) {
    const size_t rest = name.size() - i;
    h = name_hash::Round(h, PackedBytes(std::string_view(name.data() + i, rest)), rest);
  }
  return name_hash::End(h);
}

void InitSymbolTable() {
  SymbolTable& t = g_state->symbols;
  t.entries.clear();
  t.names.clear();
  t.slots.clear();
  for (const PredefinedSymbol& p : predefined_symbols) {
    SymbolEntry e;
    e.value = p.value;
    e.in_use = 1;
    e.defined_pass = 1;
    AddEntry(t, p.name, e, NameHash(p.name));
  }
}

uint32_t InternSymbol(std::string_view name) { return InternSymbol(name, NameHash(name)); }

void ReserveSymbolIndex(size_t names) {
  SymbolTable& t = g_state->symbols;
  if (t.slots.empty()) return;
  size_t size = t.slots.size();
  while ((t.entries.size() + names + 1) * 4 > size * 3) size *= 2;
  if (size > t.slots.size()) Rehash(t, size);
}

void DropSymbolIndex() { SlotArray().swap(g_state->symbols.slots); }

void PrefetchSymbolSlot(uint32_t hash) {
  const SymbolTable& t = g_state->symbols;
  if (!t.slots.empty()) __builtin_prefetch(&t.slots[hash & (t.slots.size() - 1)]);
}

uint32_t InternSymbol(std::string_view name, uint32_t hash) {
  SymbolTable& t = g_state->symbols;
  if (t.slots.empty()) IndexEntries(t);
  // The room first: a new name then goes in the free slot the look-up ends at.
  if (!HasRoom(t)) Grow(t);
  const uint64_t start = PackedLower(name);
  SymbolSlot& slot = FindSlot(t, name, hash, start);
  if (slot.entry != 0) return slot.entry - 1;
  slot = SymbolSlot{hash, Append(t, name, SymbolEntry{}), start};
  return slot.entry - 1;
}

void DefineEntry(uint32_t index, int32_t value, int32_t places) {
  SymbolTable& t = g_state->symbols;
  SymbolEntry& e = t.entries[index];
  if (index < kPredefinedSymbolCount || (e.in_use && e.defined_pass == g_state->pass_number))
    ReportError("Duplicate label name found");
  if (!e.in_use) {
    e.in_use = 1;
    e.value = value;
    e.places = places;
    e.defined_pass = static_cast<uint8_t>(g_state->pass_number);
    return;
  }
  Redefine(e, value, places);
}

int32_t PlacesHere() { return g_state->absolute ? 0 : 1; }

bool IsValidLabelName(std::string_view name) {
  if (name.empty() || !IsNameStart(name[0])) return false;
  for (char c : name)
    if (!IsNameChar(c)) return false;
  return true;
}

uint32_t DefineLabel(std::string_view name, int32_t value, int32_t places) {
  if (!IsValidLabelName(name)) ReportError("Invalid label name");
  const uint32_t entry = InternSymbol(name);
  DefineEntry(entry, value, places);
  return entry;
}

bool IsLocalName(std::string_view name) { return name.size() > 1 && name[0] == '.' && name[1] != '.'; }

void SetLocalScope(std::string_view label) { g_state->local_scope.assign(label); }

std::string_view FullName(std::string_view name) {
  if (!IsLocalName(name)) return name;
  static thread_local std::string full;
  full.assign(g_state->local_scope);
  full.append(name);
  return full;
}

}  // namespace vesk
