// Settling branch sizes without a pass per link of a chain.
//
// A writing pass records where its labels and its relative branches stand.
// When its label values moved, Relax() takes that layout with every branch
// whose target is known in its short form, grows each short branch whose
// target is out of reach once the branches after (and then before) it have
// grown, until nothing changes, and enters the label positions of that layout
// in the symbol table. The next pass then sees forward labels where they will
// be, and usually settles at once.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

#include "base/growing_array.h"

namespace vesk {

struct LayoutEvent {
  // kGuess: in pass 1, a statement whose size hangs on a name not defined
  // yet: an immediate takes its short form then, a displacement its full
  // width (pass 2 decides). symbol is its index in Layout::guesses; near
  // says it grows (or shrinks) by guess_growth once the names are known.
  enum Kind : uint8_t { kLabel, kBranch, kGuess } kind;
  bool near = false;         // branch: took its near form in the recorded pass; guess: changes size
  bool kept = false;         // branch: near because an earlier pass made it so; stays near
  bool absolute = false;     // branch: the target is a number, not a label
  bool wrap16 = false;       // branch: in 16-bit code, where distances wrap at 64 KiB
  uint8_t near_growth = 0;   // branch: bytes the near form has more than the short one
  uint8_t short_length = 0;  // branch: bytes of its short form (prefixes and overrides included)
  int8_t guess_growth = 0;   // guess: what its size changes by
  int32_t symbol = -1;       // label: its entry; branch: the target's entry, -1 when unknown,
                             // or the target itself when absolute
  uint32_t address = 0;      // label: its value; branch, guess: address of its statement

  uint32_t short_end() const { return address + short_length; }
};

// A statement of pass 1 whose size hangs on names not defined yet, and where
// it stood: once pass 1 has defined them, it is assembled again there
// (DecideGuesses), and what its size changes by goes into the layout.
struct Guess {
  uint32_t packed = UINT32_MAX;  // its statement record (see statement_pack.h)
  uint32_t size = 0;             // its bytes in pass 1
  uint32_t origin = 0;           // $$ there (its address is its event's)
  uint8_t bits = 16;
  uint8_t cpu = 0;
};

struct Layout {
  GrowingArray<LayoutEvent> events;
  GrowingArray<Guess> guesses;  // those of the kGuess events
};

// Enters a guess for the statement being assembled in pass 1 (once for a
// statement); the pass gives it its record and size (see Layout::guesses).
void RecordGuess();
// The guess of the statement being assembled, while it has no record yet
// (null when it entered none).
Guess* OpenGuess(Layout& layout);

// Computes the grown layout and writes the positions of its labels into the
// symbol table. Returns the number of branches that grew.
size_t Relax(const Layout& layout);

}  // namespace vesk
