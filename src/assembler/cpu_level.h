// Processor generations, and the one an instruction's bytes need.
#pragma once
#include <algorithm>
#include <cstdint>
#include <span>
#include <string_view>

namespace vesk {

constexpr int kCpu8086 = 0, kCpu186 = 1, kCpu286 = 2, kCpu386 = 3, kCpu486 = 4, kCpu586 = 5, kCpu686 = 6,
              kCpuP3 = 7, kCpuP4 = 8, kCpuAny = 99;

// The generation that has the instruction of these bytes (prefixes
// included) in code of `mode` bits: 32-bit code needs a 386.
int RequiredCpu(std::span<const uint8_t> bytes, int mode);

// The level a `cpu` directive names (lower case), or -1.
int CpuLevelOf(std::string_view name);
std::string_view CpuName(int level);

}  // namespace vesk
