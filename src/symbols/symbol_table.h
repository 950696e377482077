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

#include "base/growing_array.h"


namespace vesk {

struct SymbolEntry {
  uint32_t name_at = 0;      // spelling of the first definition: SymbolTable::names from here
  uint32_t name_length = 0;
  int32_t value = 0;
  // How often the value counts a place of the program: 1 for a label, 0 for
  // a number (a label of absolute or struc space too), an equ that of its
  // expression. A value with places is never taken as a short form (see
  // Value::places).
  int32_t places = 0;
  // A read of the name in this pass before its definition in it, which took
  // the value of the pass before: what it took, and (below) the pass of the
  // last such read (0: none) and how it read (see NoteReadAhead).
  uint32_t ahead_value = 0;
  uint8_t ahead_pass = 0;
  uint8_t ahead_read = 0;  // kAheadPlaces, kAheadDiffer
  uint8_t defined_pass = 0;  // pass of the last definition
  uint8_t in_use = 0;
  uint8_t label = 0;  // its value is a place (a label), not a constant
  // An equ of pass 1 whose expression read a name not defined yet: its
  // value there is a stand-in, and reads of it count as reads of such a
  // name (as of the names it read).
  uint8_t unknown = 0;
};

struct StringHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

// A slot of the open-addressing index: the hash of the lower-cased name,
// the entry number plus 1 (0 marks a free slot) and the name's first eight
// characters lower-cased (a name shorter than that is found without a look
// at the names: a look-up's trips to memory are then one, which is asked
// for ahead).
struct SymbolSlot {
  uint32_t hash = 0;
  uint32_t entry = 0;
  uint64_t start = 0;
};

// The index's slots.
using SlotArray = std::vector<SymbolSlot>;

struct SymbolTable {
  GrowingArray<SymbolEntry> entries;  // predefined constants first, then in order of definition
  GrowingArray<char> names;           // the names of the entries, one after the other
  SlotArray slots;                   // the index; a power of two, at most three quarters full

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

// Room in the index for this many names more: entered at once, they do not
// move the index again and again as it fills.
void ReserveSymbolIndex(size_t names);

// The hash the index finds a name by; names equal but for the case of their
// letters hash alike.
uint32_t NameHash(std::string_view name);
// Its steps: a start from the name's length, one round for each eight
// characters (the first in the low byte; `count`, up to eight, of them) and
// the end.
namespace name_hash {
inline uint64_t Start(size_t size) { return 0x9E3779B97F4A7C15ull ^ size; }
inline uint64_t Round(uint64_t h, uint64_t characters, size_t count) {
  // Each character with its 0x20 bit set: a letter's two cases hash alike
  // (other characters may meet, which only costs a comparison).
  constexpr uint64_t kCase = 0x2020202020202020ull;
  h = (h ^ (characters | (kCase >> (8 * (8 - count))))) * 0xFF51AFD7ED558CCDull;
  return h ^ (h >> 29);
}
inline uint32_t End(uint64_t h) { return static_cast<uint32_t>((h * 0xC4CEB9FE1A85EC53ull) >> 32); }
}  // namespace name_hash
// The NameHash of a name of one to eight characters, given in one integer
// (the first in the low byte, zeros after the last).
inline uint32_t ShortNameHash(uint64_t characters, size_t size) {
  return name_hash::End(name_hash::Round(name_hash::Start(size), characters, size));
}
// The entry of a name, made (not defined: in_use 0) when the table has none:
// a statement refers to its names by entry.
uint32_t InternSymbol(std::string_view name);
// The same with the name's NameHash.
uint32_t InternSymbol(std::string_view name, uint32_t hash);
// Frees the index: the passes after the first find their names in their
// records. A name looked up after it is indexed again with all the others.
void DropSymbolIndex();
// Asks for the index slot where a name of this hash is looked up first to be
// brought into the cache, ahead of an InternSymbol.
void PrefetchSymbolSlot(uint32_t hash);
// What reads ahead of a definition took: whether the value counted places,
// and whether two reads took different values.
constexpr uint8_t kAheadPlaces = 1;
constexpr uint8_t kAheadDiffer = 2;

// Notes that this pass read a name before defining it, as `value`: when the
// definition gives it another value, the pass read a value that was not the
// name's and is not the last (see AssemblerState::read_moved).
inline void NoteReadAhead(SymbolEntry& e, uint32_t value, uint32_t pass) {
  const uint8_t places = e.places != 0 ? kAheadPlaces : 0;
  if (e.ahead_pass != pass) {
    e.ahead_pass = static_cast<uint8_t>(pass);
    e.ahead_read = places;
    e.ahead_value = value;
  } else if (e.ahead_value != value || (e.ahead_read & kAheadPlaces) != places) {
    e.ahead_read |= kAheadDiffer;
  }
}

// Defines the name of an entry (see DefineLabel).
void DefineEntry(uint32_t index, int32_t value, int32_t places);
// Defines a name, or gives a name of an earlier pass its new value (and
// places: see SymbolEntry::places); returns the index of its entry.
uint32_t DefineLabel(std::string_view name, int32_t value, int32_t places);
// The places of a name defined here as an address (a label, a tss): none in
// absolute or struc space.
int32_t PlacesHere();
bool IsValidLabelName(std::string_view name);

// A name that starts with one dot is local: it belongs to the last label
// before it whose name does not, and stands for the full name (`.loop` after
// `print:` is `print.loop`). A name that starts with two dots is not local.
bool IsLocalName(std::string_view name);
void SetLocalScope(std::string_view label);
// The full name of a name as written where it is read; a local name's is
// valid until the next call.
std::string_view FullName(std::string_view name);

}  // namespace vesk
