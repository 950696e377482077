#include "operands/memory.h"

#include <algorithm>
#include <vector>

#include "driver/error.h"
#include "driver/state.h"
#include "driver/text.h"
#include "driver/warnings.h"
#include "operands/registers.h"

namespace vesk {

namespace {

constexpr uint32_t AX = 0x1, BX = 0x2, CX = 0x4, DX = 0x8, SI = 0x10, DI = 0x20, BP = 0x40, SP = 0x80;
constexpr uint32_t EAX = 0x800, EBX = 0x1000, ECX = 0x2000, EDX = 0x4000, ESI = 0x8000, EDI = 0x10000,
                   EBP = 0x20000, ESP = 0x40000;
constexpr uint32_t M = ADDR_MEMORY, D8 = ADDR_DISP8, D16 = ADDR_DISP16, D32 = ADDR_DISP32;

// Mask bit of a general register by size and number.
constexpr uint32_t kBits16[8] = {AX, CX, DX, BX, SP, BP, SI, DI};
constexpr uint32_t kBits32[8] = {EAX, ECX, EDX, EBX, ESP, EBP, ESI, EDI};

uint32_t RegisterBit(const GeneralRegister& r) { return r.size == 32 ? kBits32[r.number] : kBits16[r.number]; }

[[noreturn]] void InvalidMemoryOperand() { ReportError("Invalid arguments in memory operand"); }

uint32_t DisplacementBit(int32_t v) {
  if (v == 0) return 0;
  if (v >= -127 && v <= 127) return D8;
  if (v >= -65535 && v <= 65535) return D16;
  return D32;
}

// 16-bit address arithmetic wraps at 64 KiB: a displacement is taken as the
// 16-bit field holds it, so [bx+0xFFFF] is [bx-1] with one byte, as is
// [di-128].
uint32_t DisplacementBit16(int32_t v) {
  if (v == 0 || v < -65535 || v > 65535) return DisplacementBit(v);
  const int16_t field = static_cast<int16_t>(static_cast<uint16_t>(v));
  return field >= -128 && field <= 127 ? D8 : D16;
}

}  // namespace

// Columns: ModRM value (mod and r/m), mask. Row [bp+si+d8]: mask memory, bp,
// si and an 8-bit displacement (0x540) selects mod 01 r/m 010, ModRM 42.
const ModRMRow modrm_table[55] = {
    // 16-bit addressing, no displacement
    {0x00, M | BX | SI}, {0x01, M | BX | DI}, {0x02, M | BP | SI}, {0x03, M | BP | DI},
    {0x04, M | SI}, {0x05, M | DI}, {0x06, M | D16}, {0x07, M | BX},
    // 16-bit addressing, 8-bit displacement
    {0x40, M | BX | SI | D8}, {0x41, M | BX | DI | D8}, {0x42, M | BP | SI | D8}, {0x43, M | BP | DI | D8},
    {0x44, M | SI | D8}, {0x45, M | DI | D8}, {0x46, M | BP | D8}, {0x47, M | BX | D8},
    // 16-bit addressing, 16-bit displacement
    {0x80, M | BX | SI | D16}, {0x81, M | BX | DI | D16}, {0x82, M | BP | SI | D16}, {0x83, M | BP | DI | D16},
    {0x84, M | SI | D16}, {0x85, M | DI | D16}, {0x86, M | BP | D16}, {0x87, M | BX | D16},
    // registers of 8 and 16 bits
    {0xC0, AX}, {0xC1, CX}, {0xC2, DX}, {0xC3, BX}, {0xC4, SP}, {0xC5, BP}, {0xC6, SI}, {0xC7, DI},
    // 32-bit addressing, no displacement
    {0x00, M | EAX}, {0x01, M | ECX}, {0x02, M | EDX}, {0x03, M | EBX}, {0x05, M | D32}, {0x06, M | ESI},
    {0x07, M | EDI},
    // 32-bit addressing, 8-bit displacement
    {0x40, M | EAX | D8}, {0x41, M | ECX | D8}, {0x42, M | EDX | D8}, {0x43, M | EBX | D8},
    {0x45, M | EBP | D8}, {0x46, M | ESI | D8}, {0x47, M | EDI | D8},
    // registers of 32 bits
    {0xC0, EAX}, {0xC1, ECX}, {0xC2, EDX}, {0xC3, EBX}, {0xC4, ESP}, {0xC5, EBP}, {0xC6, ESI}, {0xC7, EDI},
    {0, 0},
};

uint32_t FindModRM(uint32_t& mask) {
  // The table's rows by mask, the first row of a mask where several share it.
  static const std::vector<ModRMRow> by_mask = [] {
    std::vector<ModRMRow> rows;
    for (const ModRMRow& row : modrm_table) {
      if (row.mask == 0) break;
      bool seen = false;
      for (const ModRMRow& r : rows) seen = seen || r.mask == row.mask;
      if (!seen) rows.push_back(row);
    }
    std::sort(rows.begin(), rows.end(), [](const ModRMRow& a, const ModRMRow& b) { return a.mask < b.mask; });
    return rows;
  }();
  auto scan = [](uint32_t m) -> uint32_t {
    auto it = std::lower_bound(by_mask.begin(), by_mask.end(), m,
                               [](const ModRMRow& row, uint32_t key) { return row.mask < key; });
    return it != by_mask.end() && it->mask == m ? it->modrm & 0xFF : 0xFFFFFFFF;
  };
  uint32_t found = scan(mask);
  if (found != 0xFFFFFFFF) return found;
  if (mask & D8) {
    mask = (mask & ~D8) | D16;
    found = scan(mask);
    if (found != 0xFFFFFFFF) return found;
  }
  if (mask & D16) {
    mask = (mask & ~D16) | D32;
    found = scan(mask);
  }
  return found;
}

uint8_t SelectModRM(uint32_t& mask) {
  uint32_t found = FindModRM(mask);
  if (found == 0xFFFFFFFF) InvalidMemoryOperand();
  return static_cast<uint8_t>(found);
}

namespace {

// 32-bit addressing beyond the table: SIB forms, base plus disp32, [ebp];
// and every 32-bit address whose displacement width was written.
RmEncoding EncodeGeneral32(const AddressParts& parts) {
  int base = -1, index = -1, scale = 1;
  int plain[2] = {0, 0};
  int plain_count = 0;
  for (int i = 0; i < parts.count; ++i) {
    const AddressTerm& t = parts.regs[i];
    if (!t.scaled) {
      plain[plain_count++] = t.number;
      continue;
    }
    const int32_t factor = t.scale;
    if (index >= 0 || (factor != 1 && factor != 2 && factor != 4 && factor != 8)) InvalidMemoryOperand();
    index = t.number;
    scale = factor;
  }
  if (index >= 0) {
    if (plain_count > 1) InvalidMemoryOperand();
    if (plain_count == 1) base = plain[0];
    if (index == 4) {
      // esp cannot be an index; esp*1 alone is esp as a base.
      if (scale != 1 || base >= 0) InvalidMemoryOperand();
      base = 4;
      index = -1;
    }
  } else {
    if (plain_count == 0) InvalidMemoryOperand();
    base = plain[0];
    if (plain_count == 2) {
      index = plain[1];
      if (index == 4) std::swap(base, index);
      if (index == 4) InvalidMemoryOperand();
    }
  }

  const int32_t disp = parts.disp;
  RmEncoding e;
  e.memory = true;
  e.address_size = 32;
  e.disp_value = disp;
  int mod;
  if (base < 0) {
    mod = 0;
    e.disp_size = 4;
  } else if (parts.disp_size == 8 || (parts.disp_size == 0 && disp >= -128 && disp <= 127 && (disp != 0 || base == 5))) {
    mod = 1;
    e.disp_size = 1;
  } else if (parts.disp_size == 0 && disp == 0) {
    mod = 0;
  } else {
    mod = 2;
    e.disp_size = 4;
  }
  if (index < 0 && base >= 0 && base != 4) {
    e.modrm = static_cast<uint8_t>(mod << 6 | base);
    return e;
  }
  static constexpr int kScaleBits[9] = {0, 0, 1, 0, 2, 0, 0, 0, 3};
  e.modrm = static_cast<uint8_t>(mod << 6 | 4);
  e.has_sib = true;
  e.sib = static_cast<uint8_t>(kScaleBits[scale] << 6 | (index < 0 ? 4 : index) << 3 | (base < 0 ? 5 : base));
  return e;
}

}  // namespace

namespace {

RmEncoding EncodeBareAddress(int32_t disp, int address);


// An address whose displacement width was written: [word bp-0x5e] takes a
// 16-bit displacement, [byte bx] an 8-bit one, [dword 0x1234] a 32-bit
// address. Alone, a displacement's width is its address size.
RmEncoding EncodeSized(const AddressParts& parts, bool any32, int address) {
  const int width = parts.disp_size;
  const int32_t disp = parts.disp;
  if (parts.count == 0) {
    if (width == 8) {
      Warn("displacement size ignored on absolute address");
      AddressParts plain = parts;
      plain.disp_size = 0;
      return EncodeMemory(plain, address);
    }
    return EncodeBareAddress(disp, width);
  }
  if (width == 8) {
    const int32_t as_address = any32 ? disp : static_cast<int16_t>(static_cast<uint16_t>(disp));
    if (as_address < -128 || as_address > 127) Warn("byte displacement out of range");
  }
  if (any32) {
    if (width == 16) InvalidMemoryOperand();
    return EncodeGeneral32(parts);
  }
  if (width == 32) InvalidMemoryOperand();
  // 16-bit addressing: the row of the registers with a displacement of that
  // width, even when it is 0.
  uint32_t mask = ADDR_MEMORY | (width == 8 ? D8 : D16);
  for (int i = 0; i < parts.count; ++i) mask |= RegisterBit(GeneralRegister{parts.regs[i].size, parts.regs[i].number});
  const uint32_t found = FindModRM(mask);
  if (found == 0xFFFFFFFF || (mask & D32)) InvalidMemoryOperand();
  RmEncoding e;
  e.memory = true;
  e.modrm = static_cast<uint8_t>(found);
  e.disp_value = disp;
  e.disp_size = (mask & D8) ? 1 : 2;
  e.address_size = 16;
  return e;
}

}  // namespace

RmEncoding EncodeRegister(int number) {
  RmEncoding e;
  e.modrm = static_cast<uint8_t>(0xC0 | number);
  return e;
}

// A bare address: its offset as wide as the address size asked for (a16,
// a32), else as the mode's; in 16-bit code one beyond 0xFFFF is a 32-bit
// address. [0] is the address 0 (the real-mode interrupt table starts there).
namespace {

RmEncoding EncodeBareAddress(int32_t disp, int address) {
  if (address == 16) WarnIfTruncated(disp, 16, "word displacement");
  if (address == 0) address = g_state->bits_mode == 32 || disp < -65535 || disp > 65535 ? 32 : 16;
  RmEncoding e;
  e.memory = true;
  e.address_size = address;
  e.disp_value = disp;
  e.disp_size = address / 8;
  e.modrm = address == 32 ? 0x05 : 0x06;
  return e;
}

}  // namespace

RmEncoding EncodeMemory(const AddressParts& parts, int address) {
  RmEncoding e;
  bool any16 = false, any32 = false, scaled = false;
  for (int i = 0; i < parts.count; ++i) {
    const AddressTerm& t = parts.regs[i];
    if (t.size != 32) {
      // 16-bit addressing has no scaled index.
      if (t.scaled) InvalidMemoryOperand();
      any16 = true;
      continue;
    }
    any32 = true;
    scaled |= t.scaled;
  }
  if (any16 && any32) InvalidMemoryOperand();
  const int32_t disp = parts.disp;
  if (parts.disp_size != 0) return EncodeSized(parts, any32 || scaled, address);
  if (parts.count == 0) return EncodeBareAddress(disp, address);

  if (!scaled) {
    uint32_t mask = ADDR_MEMORY | (any16 ? DisplacementBit16(disp) : DisplacementBit(disp));
    bool repeated = false;
    for (int i = 0; i < parts.count; ++i) {
      const GeneralRegister r{parts.regs[i].size, parts.regs[i].number};
      repeated |= (mask & RegisterBit(r)) != 0;
      mask |= RegisterBit(r);
    }
    // A register written twice ([ebx+ebx]) is a base and an index, which the
    // mask, holding each register once, cannot tell from [ebx]. 16-bit
    // addressing has no such form.
    if (repeated) {
      if (!any32) InvalidMemoryOperand();
      return EncodeGeneral32(parts);
    }
    uint32_t found = FindModRM(mask);
    if (found != 0xFFFFFFFF) {
      e.memory = true;
      e.modrm = static_cast<uint8_t>(found);
      e.disp_value = disp;
      e.disp_size = (mask & D8) ? 1 : (mask & D16) ? 2 : (mask & D32) ? 4 : 0;
      e.address_size = (any32 || (mask & D32)) ? 32 : 16;
      return e;
    }
    if (!any32) {
      // [bp] has no form of its own: it is [bp+0] with an 8-bit displacement.
      if (any16 && disp == 0 && (mask & ~ADDR_MEMORY) == BP) {
        e.memory = true;
        e.modrm = 0x46;
        e.disp_size = 1;
        e.address_size = 16;
        return e;
      }
      InvalidMemoryOperand();
    }
  }
  return EncodeGeneral32(parts);
}

}  // namespace vesk
