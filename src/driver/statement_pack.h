// Statements kept from the first pass for the passes after it, packed into
// bytes: a line costs what it holds (a register operand a byte, an
// expression eight), not the size of the largest statement.
//
// A packed statement begins with the number of its expressions and the
// expressions themselves (all of them, those of a repeated statement too),
// so that a pass can tell what it reads without unpacking it; the rest
// follows, each part only where the statement has it.
#pragma once
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "syntax/statement.h"

namespace vesk {

// Where packed statements live: blocks that never move once made, so that
// the arena grows without copying what it holds (and without holding it
// twice while it moves). A statement stays within one block; an offset is
// the block's number and the place in it.
class PackedArena {
 public:
  // Room for `size` bytes; returns its offset and, in `at`, where it is.
  uint32_t Allocate(size_t size, uint8_t*& at);
  const uint8_t* At(uint32_t offset) const { return blocks_[offset >> kBlockBits].get() + (offset & kPlaceMask); }
  uint8_t* At(uint32_t offset) { return blocks_[offset >> kBlockBits].get() + (offset & kPlaceMask); }
  // Bytes the arena holds (in whole blocks).
  size_t size() const { return blocks_.size() << kBlockBits; }

 private:
  static constexpr uint32_t kBlockBits = 20;
  static constexpr size_t kBlockSize = size_t{1} << kBlockBits;
  static constexpr uint32_t kPlaceMask = kBlockSize - 1;
  std::vector<std::unique_ptr<uint8_t[]>> blocks_;
  size_t used_ = kBlockSize;  // in the last block
};

// Packs a statement into the arena; returns its offset.
uint32_t PackStatement(const Statement& s, PackedArena& arena);

// Packs a statement at the end of `out` (a reading thread's, for a
// statement whose names and expressions are its block's); returns where its
// label's entry stands in the packed bytes, or -1 when it has no label.
int32_t PackStatement(const Statement& s, std::vector<uint8_t>& out);
// Puts such a packed statement into the arena as PackStatement would have
// put the statement once taken over: its expressions' nodes `node_offset`
// further on, its label's entry `label` (UINT32_MAX: the label left out).
// Returns its offset.
uint32_t CopyPackedStatement(std::span<const uint8_t> packed, int32_t label_at, uint32_t node_offset,
                             uint32_t label, PackedArena& arena);

// The number of expressions of a packed statement, and one of them.
uint32_t PackedExprCount(const uint8_t* packed);
Expr PackedExpr(const uint8_t* packed, uint32_t i);

// The label a packed statement defines (its entry), or UINT32_MAX.
uint32_t PackedLabel(const uint8_t* packed);

// The statement back from its packed form: valid until the next call (it
// lives in a buffer kept from call to call).
const Statement& UnpackStatement(const uint8_t* packed);

}  // namespace vesk
