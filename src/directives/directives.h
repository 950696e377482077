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

AssembledLine HandleReserve(const Statement& s);  // resb, resw, resd, resq, rest
// Uninitialized space (resb, alignb, a `?` item) where the section has
// contents: NASM's warning that it is zeros.
void WarnUninitializedSpace();
AssembledLine HandleAlign(const Statement& s);    // align, alignb
AssembledLine HandleIncbin(const Statement& s);   // incbin "file", skip, length
AssembledLine HandleAt(const Statement& s);       // at FIELD, data
AssembledLine HandleIend(const Statement& s);     // iend
void HandleSection(const Statement& s);           // section, segment
void HandleAbsolute(const Statement& s);          // absolute ADDR
void HandleStruc(const Statement& s);             // struc NAME (before its label is defined)
void HandleEndStruc(const Statement& s);          // endstruc
void HandleIstruc(const Statement& s);            // istruc NAME
void HandleCpu(const Statement& s);               // cpu LEVEL
void HandleSectalign(const Statement& s);         // sectalign on|off|N

// Sections: a pass starts in .text at address 0; at its end the places of
// the sections for the next pass are worked out (and whether they moved),
// and a writing pass's output is put together from them.
void BeginSections();
void NoteFirstByte();  // a byte is written at $ in the current section
void EndSections();
std::vector<uint8_t> TakeOutput();

// A times result of this many bytes or more is refused.
constexpr uint64_t kMaxTimesBytes = uint64_t{1} << 31;
// Nesting bound of %include.
constexpr size_t kMaxIncludeDepth = 32;
// Lines that included files may bring into one pass, all inclusions together
// (each inclusion of a file counts its lines again).
constexpr uint64_t kMaxIncludedLines = uint64_t{1} << 24;

}  // namespace vesk
