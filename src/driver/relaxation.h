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

namespace vesk {

struct LayoutEvent {
  enum Kind : uint8_t { kLabel, kBranch } kind;
  bool near = false;         // branch: took its near form in the recorded pass
  bool kept = false;         // branch: near because an earlier pass made it so; stays near
  bool absolute = false;     // branch: the target is a number, not a label
  bool wrap16 = false;       // branch: in 16-bit code, where distances wrap at 64 KiB
  uint8_t near_growth = 0;   // branch: bytes the near form has more than the short one
  uint8_t short_length = 0;  // branch: bytes of its short form (prefixes and overrides included)
  int32_t symbol = -1;       // label: its entry; branch: the target's entry, -1 when unknown,
                             // or the target itself when absolute
  uint32_t address = 0;      // label: its value; branch: address of its statement

  uint32_t short_end() const { return address + short_length; }
};

struct Layout {
  std::vector<LayoutEvent> events;
};

// Computes the grown layout and writes the positions of its labels into the
// symbol table. Returns the number of branches that grew.
size_t Relax(const Layout& layout);

}  // namespace vesk
