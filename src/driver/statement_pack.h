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
#include <vector>

#include "syntax/statement.h"

namespace vesk {

// Appends the packed form of a statement.
void PackStatement(const Statement& s, std::vector<uint8_t>& out);

// The number of expressions of a packed statement, and one of them.
uint32_t PackedExprCount(const uint8_t* packed);
Expr PackedExpr(const uint8_t* packed, uint32_t i);

// The label a packed statement defines (its entry), or UINT32_MAX.
uint32_t PackedLabel(const uint8_t* packed);

// The statement back from its packed form: valid until the next call (it
// lives in a buffer kept from call to call).
const Statement& UnpackStatement(const uint8_t* packed);

}  // namespace vesk
