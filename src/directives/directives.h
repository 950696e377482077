// Directives: data and repetition, [ORG]/[BITS], desc and tss, equ.
#pragma once
#include <cstdint>

#include "assembler/assembled_line.h"
#include "syntax/statement.h"

namespace vesk {

AssembledLine DefineData(const Statement& s);   // db, dw, dd
AssembledLine HandleTimes(const Statement& s);  // times count statement
void HandleModeDirective(const Statement& s);   // [ORG n], [BITS 16|32], org, bits
AssembledLine HandleDesc(const Statement& s);   // desc base, limit, flags
AssembledLine Handletss(const Statement& s);    // name tss
void HandleEQU(const Statement& s);             // name equ value

// A times result of this many bytes or more is refused.
constexpr uint64_t kMaxTimesBytes = uint64_t{1} << 31;
// Nesting bound of %include.
constexpr size_t kMaxIncludeDepth = 32;
// Lines that included files may bring into one pass, all inclusions together
// (each inclusion of a file counts its lines again).
constexpr uint64_t kMaxIncludedLines = uint64_t{1} << 24;

}  // namespace vesk
