#include "symbols/symbol_table.h"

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

// Lower-cases a name into a reused buffer for the index.
const std::string& IndexKey(std::string_view name) {
  static std::string key;
  key.assign(name);
  for (char& c : key) c = ToLowerAscii(c);
  return key;
}

}  // namespace

void InitSymbolTable() {
  SymbolTable& t = g_state.symbols;
  t.entries.clear();
  t.index.clear();
  for (const PredefinedSymbol& p : predefined_symbols) {
    SymbolEntry e;
    e.name = std::string(p.name);
    e.value = p.value;
    e.in_use = 1;
    e.defined_pass = 1;
    t.index.emplace(IndexKey(p.name), static_cast<uint32_t>(t.entries.size()));
    t.entries.push_back(std::move(e));
  }
}

const SymbolEntry* LookupSymbol(std::string_view name) {
  SymbolTable& t = g_state.symbols;
  auto it = t.index.find(std::string_view(IndexKey(name)));
  if (it == t.index.end()) return nullptr;
  return &t.entries[it->second];
}

bool IsValidLabelName(std::string_view name) {
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || IsDigit(c) || c == '_' || c == '.';
    if (!ok) return false;
  }
  if (name.size() >= 2 && name[0] == '0' && (name[1] == 'x' || name[1] == 'X')) return false;
  return true;
}

void DefineLabel(std::string_view name, int32_t value) {
  if (!IsValidLabelName(name)) ReportError("Invalid label name");
  SymbolTable& t = g_state.symbols;
  const std::string& key = IndexKey(name);
  auto it = t.index.find(std::string_view(key));
  if (it != t.index.end()) {
    SymbolEntry& e = t.entries[it->second];
    if (e.defined_pass == g_state.pass_number) ReportError("Duplicate label name found");
    if (e.value != value && !g_state.symbol_moved) {
      g_state.symbol_moved = true;
      g_state.first_moved_at = CurrentPosition();
    } else if (e.value != value) {
      g_state.symbol_moved = true;
    }
    e.value = value;
    e.defined_pass = g_state.pass_number;
    return;
  }
  SymbolEntry e;
  e.name = std::string(name);
  e.value = value;
  e.in_use = 1;
  e.defined_pass = g_state.pass_number;
  t.index.emplace(key, static_cast<uint32_t>(t.entries.size()));
  t.entries.push_back(std::move(e));
}

}  // namespace vesk
