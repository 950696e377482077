// One hash lookup per statement finds everything the tables know of its
// mnemonic; the rows of a mnemonic keep their table order, so a lookup by
// kinds touches only that mnemonic's rows.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

#include "driver/text.h"
#include "operands/registers.h"
#include "symbols/symbol_table.h"
#include "tables/form_selection.h"
#include "tables/instruction_tables.h"

namespace vesk {

namespace {

using Index = std::unordered_map<std::string, MnemonicInfo, StringHash, std::equal_to<>>;

struct Numbered {
  Index index;
  std::vector<const MnemonicInfo*> by_id;
};

const Numbered& MnemonicTable() {
  static const Numbered numbered = [] {
    Numbered n;
    Index& idx = n.index;
    for (const SimpleInstruction& s : SimpleInstructions()) idx[std::string(s.name)].simple = &s;
    for (const InstructionForm& f : InstructionForms()) {
      MnemonicInfo& info = idx[std::string(f.name)];
      info.forms.push_back(&f);
      if (f.encoding & ENC_RELATIVE) info.has_relative = true;
      if (f.encoding & ENC_STRING) info.has_string = true;
      if (f.encoding & ENC_REL8) info.has_short = true;
      if (f.encoding & (ENC_REL16 | ENC_REL32)) {
        info.has_near = true;
        info.near_opcode_length = f.opcode_length;
      }
    }
    for (auto& [name, info] : idx) {
      info.id = static_cast<uint16_t>(n.by_id.size());
      n.by_id.push_back(&info);
      for (uint32_t kind = 0; kind < kOperandKinds; ++kind) {
        info.first_kind_at[kind] = static_cast<uint16_t>(info.by_first_kind.size());
        for (const InstructionForm* f : info.forms)
          if (KindMayStand(f->kind1, kind)) info.by_first_kind.push_back(f);
      }
      info.first_kind_at[kOperandKinds] = static_cast<uint16_t>(info.by_first_kind.size());
    }
    return n;
  }();
  return numbered;
}

const Index& MnemonicIndex() { return MnemonicTable().index; }

// A name of at most 16 characters, lower-cased and packed into two words
// (zero-padded: no name holds a NUL).
struct PackedName {
  uint64_t lo = 0, hi = 0;
  bool operator==(const PackedName&) const = default;
};

bool Pack(std::string_view name, PackedName& key) {
  if (name.empty() || name.size() > 16) return false;
  unsigned char bytes[16] = {};
  for (size_t i = 0; i < name.size(); ++i) bytes[i] = static_cast<unsigned char>(ToLowerAscii(name[i]));
  std::memcpy(&key.lo, bytes, 8);
  std::memcpy(&key.hi, bytes + 8, 8);
  return true;
}

size_t Slot(const PackedName& key, size_t mask) {
  uint64_t h = (key.lo ^ (key.hi * 0x9E3779B97F4A7C15ull)) * 0xFF51AFD7ED558CCDull;
  return static_cast<size_t>(h >> 32) & mask;
}

// The index above as an open-addressing table of packed names: every
// statement looks its first word up here.
struct FlatIndex {
  std::vector<PackedName> keys;
  std::vector<const MnemonicInfo*> infos;  // nullptr in a free slot
  size_t mask = 0;
};

const FlatIndex& Flat() {
  static const FlatIndex flat = [] {
    FlatIndex f;
    const Index& idx = MnemonicIndex();
    size_t size = 64;
    while (size < idx.size() * 4) size *= 2;
    f.keys.assign(size, PackedName{});
    f.infos.assign(size, nullptr);
    f.mask = size - 1;
    for (const auto& [name, info] : idx) {
      PackedName key;
      Pack(name, key);
      size_t i = Slot(key, f.mask);
      while (f.infos[i] != nullptr) i = (i + 1) & f.mask;
      f.keys[i] = key;
      f.infos[i] = &info;
    }
    return f;
  }();
  return flat;
}

}  // namespace

const MnemonicInfo* FindMnemonic(std::string_view mnemonic) {
  // Mnemonics are short; a longer token is none of them.
  PackedName key;
  if (!Pack(mnemonic, key)) return nullptr;
  const FlatIndex& f = Flat();
  for (size_t i = Slot(key, f.mask); f.infos[i] != nullptr; i = (i + 1) & f.mask)
    if (f.keys[i] == key) return f.infos[i];
  return nullptr;
}

const MnemonicInfo& MnemonicById(uint16_t id) { return *MnemonicTable().by_id[id]; }

SimpleInstruction FindSimpleInstruction(std::string_view mnemonic) {
  const MnemonicInfo* info = FindMnemonic(mnemonic);
  if (info == nullptr || info->simple == nullptr) return SimpleInstruction{};
  return *info->simple;
}

bool IsKnownMnemonic(std::string_view token) { return FindMnemonic(token) != nullptr; }

bool HasRelativeForm(std::string_view mnemonic) {
  const MnemonicInfo* info = FindMnemonic(mnemonic);
  return info != nullptr && info->has_relative;
}

}  // namespace vesk
