// Results of source lines kept from one pass for the next.
//
// Most statements of a large source (register moves, numeric immediates,
// memory operands with numeric displacements, strings) give the same bytes in
// every pass: their bytes depend on their text and the mode alone. The
// driver keeps the bytes of such a line and, in the next pass, takes them
// instead of assembling the line again.
//
// A line is kept only when nothing it did depends on the state of the run:
// reading a symbol or `$`/`$$`, defining a name, a directive ([ORG], [BITS],
// %include), a relative branch, `times`, a warning or a deferred error all
// mark it (`NotReusable`). Code that makes a statement's bytes or reports
// depend on anything but its text and the mode must call NotReusable() too.
// Checks that run only in writing passes (`g_state.writing`) must call
// CheckedWhenWriting(), so that bytes kept from a pass that did not write are
// assembled again in the first writing pass.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace vesk {

class AssembledLine;

struct LineCacheEntry {
  uint32_t length = 0;  // length of the statement text, checked on reuse
  uint8_t flags = 0;    // kValid, kMadeWhenWriting, kCheckedWhenWriting, kBits32
  uint8_t size = 0;     // number of bytes
  uint8_t bytes[10] = {};  // the bytes, or (size > 10) their offset in LineCache::spill
};

struct LineCache {
  std::vector<LineCacheEntry> entries;  // by line ordinal within the pass, includes in order
  std::vector<uint8_t> spill;           // bytes of the longer lines
  uint32_t next = 0;                    // ordinal of the next line of this pass
  // The line being assembled.
  bool reusable = false;
  bool checked_when_writing = false;
};

void NotReusable();
void CheckedWhenWriting();

// Starts a pass over the main source: the first line read next has ordinal 0.
void BeginLineCachePass(std::string_view source);
// Takes the line's bytes from the cache when they may be reused here; true
// then, with the line's result in `result`.
bool ReuseLine(std::string_view statement, AssembledLine& result);

// Around the assembly of a line that was not reused.
struct LineCacheMark {
  uint32_t ordinal;
  size_t warnings;
  size_t deferred;
};
LineCacheMark BeginLine();
void EndLine(const LineCacheMark& mark, std::string_view statement, const AssembledLine& result);

}  // namespace vesk
