// Directives: data and repetition, [ORG]/[BITS]/%include, desc and tss, equ.
#pragma once
#include <string_view>

#include "assembler/assembled_line.h"

namespace vesk {

AssembledLine DefineData(std::string_view statement);     // db, dw, dd
AssembledLine HandleTimes(std::string_view statement);    // times count statement
void HandleBracketDirective(std::string_view statement);  // [ORG n], [BITS 16|32]
void HandleInclude(std::string_view statement);           // %include "file"
AssembledLine HandleDesc(std::string_view statement);     // desc base, limit, flags
AssembledLine Handletss(std::string_view statement);      // name tss
void HandleEQU(std::string_view statement);               // name equ value

// A times result of this many bytes or more is refused.
constexpr uint64_t kMaxTimesBytes = uint64_t{1} << 31;
// Nesting bound of %include.
constexpr size_t kMaxIncludeDepth = 32;
// Lines that included files may bring into one pass, all inclusions together
// (each inclusion of a file counts its lines again).
constexpr uint64_t kMaxIncludedLines = uint64_t{1} << 24;

}  // namespace vesk
