// Results of source lines kept from one pass for the next.
//
// Most statements of a large source (register moves, numeric immediates,
// memory operands with numeric displacements, strings) give the same bytes in
// every pass: their bytes depend on their text and the mode alone. The
// driver keeps the bytes of such a line and, in the next pass, takes them
// instead of assembling the line again.
//
// A line that only defines a label is kept as that label's entry: later
// passes give the entry its new value (and record it for the relaxation of
// branches) without reading the line again.
//
// A line is kept only when nothing it did depends on the state of the run
// but the values of the symbols it read: `$`/`$$`, defining a name, a
// directive ([ORG], [BITS], %include), a relative branch, a warning or a
// deferred error all mark it (`NotReusable`). The symbols it read are kept
// with their values (`SymbolRead`), and the bytes are reused only while each
// of them still has that value. Code that makes a statement's bytes or reports
// depend on anything but its text and the mode must call NotReusable() too.
// Checks that run only in writing passes (`g_state->writing`) must call
// CheckedWhenWriting(), so that bytes kept from a pass that did not write are
// assembled again in the first writing pass.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "assembler/branch_memo.h"
#include "driver/prefault.h"

namespace vesk {

class AssembledLine;
class SourceLines;
struct MnemonicInfo;

struct LineCacheEntry {
  uint32_t length = 0;  // length of the statement text, checked on reuse
  uint8_t flags = 0;    // kValid, kMadeWhenWriting, kCheckedWhenWriting, kBits32, kSpilled
  uint8_t size = 0;     // number of bytes
  uint8_t bytes[10] = {};  // the bytes, or the offset of the line's record in LineCache::spill
};

// Bytes of statements by their text. A source repeats many statements word
// for word (push ebp, ret, rep movsd, times 16 db 0); one whose bytes depend on
// its text and the mode alone is assembled once per mode, and each later line
// that reads the same takes its bytes from here. Bounded: once full, it keeps
// what it has.
struct StatementMemo {
  struct Slot {
    uint32_t hash = 0;
    uint32_t at = 0;      // its record in `records`: repeat, flags, text, bytes
    uint32_t length = 0;  // length of the statement text; 0 marks a free slot
  };
  std::vector<Slot> slots;       // open addressing, a power of two, at most half full
  std::vector<uint8_t> records;
  uint32_t used = 0;
  // The statement looked up last and not found, to be entered when it proves reusable.
  bool candidate = false;
  uint32_t candidate_hash = 0;
  std::string_view candidate_text;
};

struct LineCache {
  std::vector<LineCacheEntry> entries;  // by line ordinal within the pass, includes in order
  std::vector<uint8_t> spill;           // records of lines with more bytes, a repeat or symbols read
  uint32_t next = 0;                    // ordinal of the next line of this pass
  uint32_t pass_bytes = 0;              // bytes made by the last pass
  // The line being assembled.
  bool reusable = false;
  bool checked_when_writing = false;
  std::vector<std::pair<uint32_t, int32_t>> reads;  // symbol entries read, with their values
  uint32_t blockers = 0;       // NotReusable calls of the line
  int64_t label_entry = -1;    // the line only defines this label (PureLabelLine)
  uint32_t label_blockers = 0;
  int64_t equ_entry = -1;      // the line only gives this name a constant value (ConstantLine)
  int32_t equ_value = 0;
  const MnemonicInfo* branch_info = nullptr;  // the line is a branch to a name (BranchLine)
  std::string_view branch_target;
  uint32_t branch_symbol = UINT32_MAX;
  std::vector<const MnemonicInfo*> branch_mnemonics;  // the mnemonics of the kept branches
  std::vector<BranchMemo> branch_memos;               // their bytes of the pass before
  BranchMemo branch_memo;                             // those of the line
  // Kept branches of the first pass to names not defined yet: their lines'
  // ordinals, their targets' hashes and where the names stand in
  // `unresolved_names`; their entries are found at the end of the pass.
  struct Unresolved {
    uint32_t ordinal;
    uint32_t hash;
    uint32_t name_at;
    uint32_t name_length;
  };
  std::vector<Unresolved> unresolved;
  std::string unresolved_names;
  uint32_t branch_blockers = 0;
  StatementMemo memo;
  // The pages of a large source's records in the first pass, and of its
  // output and layout in the first writing pass, made present ahead of the
  // pass (told how far they are filled every kPrefaultEvery lines or so).
  std::unique_ptr<Prefaulter> prefaulter;
  bool prefaulting_output = false;  // the output and the layout
  uint32_t prefault_told = 0;       // the ordinal of the line at which it was told last
};

constexpr uint32_t kPrefaultEvery = 1024;

void NotReusable();
void CheckedWhenWriting();
// The line read the value of a symbol table entry.
void SymbolRead(uint32_t entry, int32_t value);
// The line defines a label at the location counter and does nothing else: a
// later pass repeats the definition without assembling the line.
void PureLabelLine(uint32_t entry);

// The line gives the name of `entry` the value `value`, read from no other
// name, and does nothing else: a later pass repeats the definition.
void ConstantLine(uint32_t entry, int32_t value);

// The line is a relative branch of `info` to the name `target` (a view into
// the line's text), whose entry is `symbol` (UINT32_MAX: not defined yet),
// and does nothing else: a later pass assembles it from these with
// AssembleBranch, and from `memo`, the bytes it was given.
void BranchLine(const MnemonicInfo& info, std::string_view target, uint32_t symbol, const BranchMemo& memo);

// Starts a pass over the main source: the first line read next has ordinal 0.
void BeginLineCachePass(size_t estimated_lines);
// Ends it: remembers how many bytes it made.
void EndLineCachePass();
// The length of the next line in the pass before, when its bytes were kept
// (npos otherwise).
size_t ExpectedLineLength();
// Takes the lines from here on, one after the other, whose entries hold
// their bytes as they stand (no symbol read, no repeat, no more than its ten
// bytes) or only define a label, as ReuseLine would take them, and that
// `lines` has at hand with the length they had: most lines of a pass after
// the first. Stops at the first other line, which it leaves to be read.
void TakeKeptLines(SourceLines& lines);
// Takes the line's bytes from the cache when they may be reused here; true
// then, with the line's result in `result`.
bool ReuseLine(std::string_view statement, AssembledLine& result);

// Takes the bytes of a statement from the statement memo, for a line seen for
// the first time in a pass that does not write (a writing pass assembles
// what it checks itself); true then, with the line's result in `result` and
// the line's cache entry made as if it had been assembled. Otherwise the
// statement is remembered as a candidate for EndLine.
bool RecallStatement(std::string_view statement, std::string_view written, AssembledLine& result);

// Takes bytes that a statement gives whatever stands around it (its text and
// the mode alone decide them), found without assembling it here: as
// RecallStatement takes those of the memo, for a line seen for the first time
// in a pass that does not write; false where they cannot be taken.
bool RecallBytes(std::span<const uint8_t> bytes, uint64_t repeat, bool checked_when_writing, std::string_view written,
                 AssembledLine& result);

// For a thread that assembles ahead of a pass in a state of its own (see
// driver/lookahead.h), making no line cache entry: RecallAhead takes the
// statement's bytes from that state's memo; AssembleAhead assembles it and
// tells whether its bytes depend on its text and the mode alone, and enters
// them into the memo then. Both give true with the bytes in `result` and in
// `checked_when_writing` whether a writing pass must assemble them again.
bool RecallAhead(std::string_view statement, AssembledLine& result, bool& checked_when_writing);
bool AssembleAhead(std::string_view statement, AssembledLine& result, bool& checked_when_writing);

// Around the assembly of a line that was not reused.
struct LineCacheMark {
  uint32_t ordinal;
  size_t warnings;
  size_t deferred;
};
LineCacheMark BeginLine();
void EndLine(const LineCacheMark& mark, std::string_view statement, const AssembledLine& result);

}  // namespace vesk
