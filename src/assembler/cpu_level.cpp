// The processor an instruction needs, told from its bytes: the prefixes,
// the opcode and, where one opcode serves several generations, its ModRM
// byte. `cpu 8086` and the like refuse what their processor lacks.
#include "assembler/cpu_level.h"

#include <string>

namespace vesk {

namespace {

constexpr int k86 = kCpu8086, k186 = kCpu186, k286 = kCpu286, k386 = kCpu386, k486 = kCpu486, kPent = kCpu586,
              kP6 = kCpu686, kP3 = kCpuP3, kP4 = kCpuP4;

// One-byte opcodes that are not the 8086's.
int OneByte(uint8_t op) {
  switch (op) {
    case 0x60: case 0x61: case 0x62: case 0x68: case 0x69: case 0x6A: case 0x6B: case 0x6C: case 0x6D:
    case 0x6E: case 0x6F: case 0xC0: case 0xC1: case 0xC8: case 0xC9:
      return k186;
    case 0x63: return k286;
    case 0xF1: return k386;
    default: return k86;
  }
}

// Opcodes after 0F; `modrm` is the byte after the opcode (for 0F 01, 0F AE, 0F C7).
int TwoByte(uint8_t op, uint8_t modrm, bool has_modrm) {
  const int reg = (modrm >> 3) & 7;
  const bool memory = (modrm >> 6) != 3;
  switch (op) {
    case 0x00: case 0x02: case 0x03: case 0x06: return k286;
    case 0x01: return has_modrm && reg == 7 ? k486 : k286;  // invlpg
    case 0x08: case 0x09: return k486;                      // invd, wbinvd
    case 0x0B: return k186;                                 // ud2
    case 0x0D: return kPent;                                // prefetch, prefetchw
    case 0x18: return kP3;                                  // prefetchnta and t0..t2
    case 0x30: case 0x31: case 0x32: return kPent;          // wrmsr, rdtsc, rdmsr
    case 0x33: case 0x34: case 0x35: return kP6;            // rdpmc, sysenter, sysexit
    case 0x77: return kPent;                                // emms
    case 0xA2: case 0xAA: return kPent;                     // cpuid, rsm
    case 0xB0: case 0xB1: return kPent;                     // cmpxchg
    case 0xC0: case 0xC1: return k486;                      // xadd
    case 0xC7: return kPent;                                // cmpxchg8b
    case 0xAE:
      if (!has_modrm) return kP6;
      if (reg <= 1) return kP6;                        // fxsave, fxrstor
      if (reg <= 3) return kP3;                        // ldmxcsr, stmxcsr
      if (reg == 7) return memory ? kP4 : kP3;         // clflush, sfence
      return kP4;                                      // lfence, mfence
    default:
      if (op >= 0x40 && op <= 0x4F) return kP6;  // cmovcc
      if (op >= 0xC8 && op <= 0xCF) return k486;  // bswap
      return k386;
  }
}

// x87 opcodes D8-DF with their ModRM byte: the 387's and the Pentium Pro's
// additions.
int Float(uint8_t op, uint8_t modrm) {
  if ((modrm >> 6) != 3) return k86;
  if ((op == 0xDA || op == 0xDB) && modrm < 0xE0) return kP6;                      // fcmovcc
  if ((op == 0xDB || op == 0xDF) && modrm >= 0xE8 && modrm <= 0xF7) return kP6;  // fcomi, fucomi
  if (op == 0xDD && modrm >= 0xE0 && modrm <= 0xEF) return k386;                 // fucom, fucomp
  if (op == 0xDA && modrm == 0xE9) return k386;                                  // fucompp
  if (op == 0xDB && modrm == 0xE4) return k286;                                  // fsetpm
  if (op == 0xD9 && (modrm == 0xF5 || modrm == 0xFB || modrm == 0xFE || modrm == 0xFF)) return k386;
  return k86;
}

}  // namespace

int RequiredCpu(std::span<const uint8_t> bytes, int mode) {
  int level = mode == 32 ? k386 : k86;
  size_t i = 0;
  for (; i < bytes.size(); ++i) {
    const uint8_t b = bytes[i];
    if (b == 0x66 || b == 0x67 || b == 0x64 || b == 0x65) level = std::max(level, k386);
    else if (!(b == 0x26 || b == 0x2E || b == 0x36 || b == 0x3E || b == 0xF0 || b == 0xF2 || b == 0xF3 || b == 0x9B))
      break;
  }
  if (i >= bytes.size()) return level;
  const uint8_t op = bytes[i];
  const bool has_next = i + 1 < bytes.size();
  const uint8_t next = has_next ? bytes[i + 1] : 0;
  int needed;
  if (op == 0x0F) {
    const bool has_modrm = i + 2 < bytes.size();
    needed = TwoByte(next, has_modrm ? bytes[i + 2] : 0, has_modrm);
  } else if (op >= 0xD8 && op <= 0xDF) {
    needed = Float(op, next);
  } else {
    needed = OneByte(op);
  }
  return std::max(level, needed);
}

int CpuLevelOf(std::string_view name) {
  struct Level {
    std::string_view name;
    int level;
  };
  static constexpr Level kLevels[] = {
      {"8086", k86},       {"186", k186},   {"286", k286},     {"386", k386},       {"486", k486},
      {"586", kPent},      {"pentium", kPent}, {"686", kP6},   {"ppro", kP6},       {"p2", kP6},
      {"p3", kP3},         {"katmai", kP3}, {"p4", kP4},       {"willamette", kP4}, {"prescott", kCpuAny},
      {"x64", kCpuAny},    {"ia64", kCpuAny}, {"any", kCpuAny}, {"default", kCpuAny},
  };
  for (const Level& l : kLevels)
    if (l.name == name) return l.level;
  return -1;
}

std::string_view CpuName(int level) {
  switch (level) {
    case k86: return "8086";
    case k186: return "186";
    case k286: return "286";
    case k386: return "386";
    case k486: return "486";
    case kPent: return "Pentium";
    case kP6: return "Pentium Pro";
    case kP3: return "Pentium III";
    case kP4: return "Pentium 4";
    default: return "later";
  }
}

}  // namespace vesk
