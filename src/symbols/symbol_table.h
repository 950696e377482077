// The symbol table: labels, equ names, task-state field names and the 21
// predefined descriptor constants. One table for the whole run, kept across
// passes so that each pass resolves forward references with the values of the
// pass before. Names are compared without regard to case; a hash index on the
// lower-cased name finds them, without copying the name.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "driver/prefault.h"

namespace vesk {

struct SymbolEntry {
  uint32_t name_at = 0;      // spelling of the first definition: SymbolTable::names from here
  uint32_t name_length = 0;
  int32_t value = 0;
  uint32_t defined_pass = 0;  // pass of the last definition
  uint8_t in_use = 0;
};

struct StringHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

// A slot of the open-addressing index: the hash of the lower-cased name and
// the entry number plus 1 (0 marks a free slot).
struct SymbolSlot {
  uint32_t hash = 0;
  uint32_t entry = 0;
};

// The index's slots, in a block the system hands over cleared: a large one
// is fresh pages, which another thread can make present before the index
// moves into it (see SymbolTable::next_slots).
class SlotArray {
 public:
  SlotArray() = default;
  explicit SlotArray(size_t count);  // `count` free slots
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  SymbolSlot& operator[](size_t i) { return slots_[i]; }
  const SymbolSlot& operator[](size_t i) const { return slots_[i]; }
  SymbolSlot* data() { return slots_.get(); }
  void clear() {
    slots_.reset();
    size_ = 0;
  }

 private:
  struct Free {
    void operator()(SymbolSlot* p) const;
  };
  std::unique_ptr<SymbolSlot[], Free> slots_;
  size_t size_ = 0;
};

struct SymbolTable {
  std::vector<SymbolEntry> entries;  // predefined constants first, then in order of definition
  std::vector<char> names;           // the names of the entries, one after the other
  SlotArray slots;                   // the index; a power of two, at most half full
  // A large index grows into a block of twice its size made ready, its pages
  // made present on another thread, while the index fills its last part.
  SlotArray next_slots;
  std::unique_ptr<Prefaulter> next_prefaulter;
  // The entry number plus 1 of the name looked up last, and its hash: a
  // statement reads its operand's symbol several times in a row.
  uint32_t last_entry = 0;
  uint32_t last_hash = 0;
  // Entries the line being assembled is expected to read (the names it read
  // when it was assembled before): compared first, before the index.
  static constexpr size_t kHints = 8;
  uint32_t hints[kHints] = {};
  size_t hint_count = 0;

  std::string_view NameOf(const SymbolEntry& e) const { return std::string_view(names.data() + e.name_at, e.name_length); }
};

constexpr size_t kPredefinedSymbolCount = 21;
struct PredefinedSymbol {
  std::string_view name;
  int32_t value;
};
extern const PredefinedSymbol predefined_symbols[kPredefinedSymbolCount];

// Empties the table and enters the predefined constants as entries 0 to 20.
void InitSymbolTable();

// The hash the index finds a name by: FNV-1a over the lower-cased name.
uint32_t NameHash(std::string_view name);
// The entry of a name whose hash is `hash` (NameHash), UINT32_MAX when it has
// none; nothing else happens (LookupSymbol also notes the read).
uint32_t FindEntry(std::string_view name, uint32_t hash);
// Brings the index's slot for the hash into the processor's caches, ahead of
// a line that looks the name up: in a large table it is most often far from
// the slot looked at before, and costs a trip to memory.
void PrefetchSymbol(uint32_t hash);
// The entry of a name, or nullptr when it is not defined.
const SymbolEntry* LookupSymbol(std::string_view name);
// Defines a name, or gives a name of an earlier pass its new value; returns
// the index of its entry.
uint32_t DefineLabel(std::string_view name, int32_t value);
// Gives the entry of a name defined in an earlier pass its value of this
// pass, as DefineLabel would; false (nothing done) when DefineLabel would
// report an error instead.
bool RedefineEntry(uint32_t index, int32_t value);
bool IsValidLabelName(std::string_view name);

}  // namespace vesk
