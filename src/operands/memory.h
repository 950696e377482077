// Register-or-memory operands: the address mask of an operand, its ModRM
// form from the fixed table, and the general 32-bit encoding (SIB, base plus
// 32-bit displacement) for the addresses that the table has no row for.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

namespace vesk {

constexpr uint32_t ADDR_DISP8 = 0x100;
constexpr uint32_t ADDR_DISP16 = 0x200;
constexpr uint32_t ADDR_MEMORY = 0x400;
constexpr uint32_t ADDR_DISP32 = 0x80000;

struct ModRMRow {
  uint32_t modrm;  // mod and r/m bits; reg bits 0
  uint32_t mask;   // the address mask that selects the row
};
// 54 rows and an all-zero terminating row.
extern const ModRMRow modrm_table[55];

// Calls visit(component, separator_before) for each component of a bracketed
// text: the runs between "[", "+", "-", "*" and "]". The first component's
// separator is '['. Text after a closing bracket is read on.
template <typename Visit>
void ForEachComponent(std::string_view t, Visit&& visit) {
  if (t.empty() || t[0] != '[') return;
  size_t p = 1;
  char separator = '[';
  while (p < t.size() && t[p] != ']') {
    size_t end = p;
    while (end < t.size() && t[end] != '+' && t[end] != '-' && t[end] != '*' && t[end] != ']') ++end;
    visit(t.substr(p, end - p), separator);
    if (end >= t.size()) break;
    separator = t[end];
    p = end + 1;
  }
}

// The mask of an r/m operand: its registers, brackets and displacement size.
uint32_t BuildAddressMask(std::string_view text);
// Mod and r/m bits of the first table row that fits the mask, trying a
// larger displacement when none does; 0xFFFFFFFF when no row fits.
uint32_t FindModRM(uint32_t& mask);
// The same, reporting "Invalid arguments in memory operand" when no row fits.
uint8_t SelectModRM(uint32_t& mask);
// The displacement expression of a bracketed operand: its value components.
std::string ExtractDisplacement(std::string_view text);

// Everything the encoder writes for an r/m operand.
struct RmEncoding {
  bool memory = false;
  uint8_t modrm = 0;  // mod and r/m bits
  bool has_sib = false;
  uint8_t sib = 0;
  int disp_size = 0;  // bytes: 0, 1, 2 or 4
  int32_t disp_value = 0;
  int address_size = 0;  // 16 or 32 for memory, 0 for a register
};
// wide_offset: the instruction adds a register's bit offset to the address
// (bt, bts, btr, btc with a register), which 16-bit address arithmetic wraps.
RmEncoding EncodeRmOperand(std::string_view text, bool wide_offset = false);

}  // namespace vesk
