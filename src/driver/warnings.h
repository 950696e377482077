// Warnings: statements that assemble, but very likely not into what their
// writer meant. They never change the bytes. Each pass collects its own; the
// driver prints those of the pass whose bytes it keeps, so a line warns once.
#pragma once
#include <cstdint>
#include <string_view>

namespace vesk {

// Collects "file:line: warning: message" for the line being read.
void Warn(std::string_view message);

// Warns when a value fits a field of `bits` bits (8 or 16) neither as a
// signed nor as an unsigned number; `what` names the field ("byte data").
void WarnIfTruncated(int32_t value, int bits, std::string_view what);

}  // namespace vesk
