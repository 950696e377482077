#pragma once
#include <cstdint>

namespace vesk {

// The bytes a relative branch to a name was given, for the kind of its
// form: with the same kind it is given the same bytes but for its distance,
// the last 1, 2 or 4 of them.
struct BranchMemo {
  uint8_t kind = 0;  // KIND_IMM8, KIND_IMM16 or KIND_IMM32; 0: no bytes yet
  uint8_t size = 0;
  uint8_t bytes[6] = {};
};

}  // namespace vesk
