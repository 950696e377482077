// What a run can tell besides its bytes: the listing of the final pass, the
// map of the symbols the source defined, and a make rule for its files.
#pragma once
#include <iosfwd>
#include <string>
#include <string_view>

#include "assembler/assembled_line.h"

namespace vesk {

// Keeps one line of the current pass for the listing (called only while
// g_state->listing.enabled): BeginListedLine before the line is assembled (so
// that an %include line comes before the lines it brings in), returning its
// slot, and EndListedLine with what it produced.
size_t BeginListedLine(std::string_view text);
void EndListedLine(size_t slot, const AssembledLine& result);

// What the line being listed builds, told by the directive handlers.
void MarkListedDescriptor();
void MarkListedTaskState(uint32_t name_entry);

// Forgets the lines of an earlier pass.
void ClearListing();

// The listing of the recorded lines: for each its number, include depth,
// address, bytes (wrapped, repeats shortened) and text; desc lines decoded,
// tss lines with their field labels.
void WriteListing(std::ostream& out, const std::string& source);

// "ADDRESS name" for every symbol the source defined (not the predefined
// constants nor the -D names), sorted by value.
void WriteMap(std::ostream& out);

// "OUTPUT: SOURCE INCLUDES..." for the files the run read.
void WriteDependencies(std::ostream& out, const std::string& output);

// The eight bytes of a descriptor, decoded (one text line per element, each
// without a line break).
std::string DecodeDescriptor(const uint8_t bytes[8]);

}  // namespace vesk
