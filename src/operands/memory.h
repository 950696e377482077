// Register-or-memory operands: the address mask of an operand, its ModRM
// form from the fixed table, and the general 32-bit encoding (SIB, base plus
// 32-bit displacement) for the addresses that the table has no row for.
#pragma once
#include <cstdint>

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

// Mod and r/m bits of the first table row that fits the mask, trying a
// larger displacement when none does; 0xFFFFFFFF when no row fits.
uint32_t FindModRM(uint32_t& mask);
// The same, reporting "Invalid arguments in memory operand" when no row fits.
uint8_t SelectModRM(uint32_t& mask);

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
// One register of an address, with its scale factor (0: none written).
struct AddressTerm {
  int size = 0;  // 16 or 32
  int number = 0;
  int32_t scale = 0;
  bool scaled = false;
};
// A memory operand's registers (at most two) and displacement.
struct AddressParts {
  AddressTerm regs[2];
  int count = 0;
  int32_t disp = 0;
  int disp_size = 0;  // 8, 16 or 32 when the width of the displacement was written ([word bp-2]); else 0
};
// address: the address size that a16 or a32 asks for (0: none), which a bare
// address takes; else a bare address is of the mode's size.
RmEncoding EncodeMemory(const AddressParts& parts, int address = 0);
// A register operand.
RmEncoding EncodeRegister(int number);

}  // namespace vesk
