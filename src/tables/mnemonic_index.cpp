// One hash lookup per statement finds everything the tables know of its
// mnemonic; the rows of a mnemonic keep their table order, so a lookup by
// kinds touches only that mnemonic's rows.
#include <string>
#include <unordered_map>

#include "driver/text.h"
#include "symbols/symbol_table.h"
#include "tables/instruction_tables.h"

namespace vesk {

namespace {

using Index = std::unordered_map<std::string, MnemonicInfo, StringHash, std::equal_to<>>;

const Index& MnemonicIndex() {
  static const Index index = [] {
    Index idx;
    for (const SimpleInstruction& s : SimpleInstructions()) idx[std::string(s.name)].simple = &s;
    for (const InstructionForm& f : InstructionForms()) {
      MnemonicInfo& info = idx[std::string(f.name)];
      info.forms.push_back(&f);
      if (f.encoding & ENC_RELATIVE) info.has_relative = true;
      if (f.encoding & ENC_REL8) info.has_short = true;
      if (f.encoding & (ENC_REL16 | ENC_REL32)) info.has_near = true;
    }
    return idx;
  }();
  return index;
}

}  // namespace

const MnemonicInfo* FindMnemonic(std::string_view mnemonic) {
  // Mnemonics are short; a longer token is none of them.
  char key[16];
  if (mnemonic.empty() || mnemonic.size() > sizeof key) return nullptr;
  for (size_t i = 0; i < mnemonic.size(); ++i) key[i] = ToLowerAscii(mnemonic[i]);
  const Index& idx = MnemonicIndex();
  auto it = idx.find(std::string_view(key, mnemonic.size()));
  return it == idx.end() ? nullptr : &it->second;
}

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
