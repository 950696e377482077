// A statement as the parser reads it from a line's tokens: its label, its
// prefixes and overrides, and an instruction with its operands or a
// directive with its arguments. Nothing after the parser reads the text.
#pragma once
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "syntax/expr.h"
#include "syntax/lexer.h"
#include "tables/instruction_tables.h"

namespace vesk {

enum class RegClass : uint8_t { kNone, kGeneral8, kGeneral16, kGeneral32, kSegment, kControl, kDebug, kFpu };

struct Reg {
  RegClass cls = RegClass::kNone;
  uint8_t number = 0;  // as the ModRM byte numbers it (es 0, cs 1, ss 2, ds 3, fs 4, gs 5)
  bool valid() const { return cls != RegClass::kNone; }
  int size() const {
    return cls == RegClass::kGeneral8 ? 8 : cls == RegClass::kGeneral16 ? 16 : cls == RegClass::kGeneral32 ? 32 : 0;
  }
};

// The register a name stands for (any case), or none.
Reg FindRegister(std::string_view name);

enum class OperandType : uint8_t { kNone, kRegister, kMemory, kImmediate, kFar };

// short, near or far written before a branch target.
enum class BranchKeyword : uint8_t { kNone, kShort, kNear, kFar };

// A register inside the brackets of a memory operand; one of them may carry
// a scale factor (ebx*4, 4*ebx), which is the operand's `aux`.
struct AddressRegister {
  Reg reg;
  bool scaled = false;
};

struct Operand {
  OperandType type = OperandType::kNone;
  uint8_t keyword = 0;   // 8, 16, 32, 64 or 80: byte, word, dword, qword or tword written with the operand
  BranchKeyword branch = BranchKeyword::kNone;
  uint8_t disp_size = 0;  // a memory operand: byte, word or dword inside its brackets (8, 16, 32)
  Reg reg;               // a register operand
  uint8_t override_byte = 0;  // a segment override written with it (2E, 3E, 26, 64, 65, 36)
  uint8_t reg_count = 0;
  AddressRegister regs[2];  // a memory operand's registers
  Expr value;  // an immediate, a displacement, a far pointer's offset
  Expr aux;    // a far pointer's segment; a memory operand's scale factor
  bool present() const { return type != OperandType::kNone; }
  bool memory() const { return type == OperandType::kMemory; }
};

enum class StatementKind : uint8_t {
  kEmpty,        // nothing but perhaps a label
  kInstruction,  // `info` with its operands
  kPrefixOnly,   // rep, lock, ... alone
  kData,         // db, dw, dd, dq, dt
  kTimes,
  kEqu,
  kTss,
  kDesc,
  kOrg,
  kBits,
  kReserve,      // resb, resw, resd, resq, rest: `unit`, the count
  kAlign,        // align or (unit 1) alignb: the count is the boundary; extra->inner the filler
  kIncbin,       // extra->text the file; items: skip and length, where written
  kSection,      // section or segment: see SectionAttributes
  kAbsolute,     // absolute: the count is the address
  kStruc,        // struc NAME: the label is NAME
  kEndStruc,
  kIstruc,       // istruc NAME: the count is NAME
  kAt,           // at FIELD, data: the count is FIELD, extra->inner the data (or none)
  kIend,
  kCpu,          // cpu LEVEL: extra->text the level
  kSectalign,    // sectalign on|off (extra->text), or sectalign N (the count)
  kMap,          // [map all FILE]: extra->text the file
  kWarning,  // [something], %something, a label alone without its colon: a warning, nothing else
};

// One item of a data directive: a quoted text of bytes, a value, a number
// of dq as written, or a floating-point number.
// kUninitialized: `?`, a unit of space left uninitialized (zeros where the
// section has contents, as NASM gives them).
enum class DataItemKind : uint8_t { kValue, kString, kWide, kFloat, kUninitialized };
struct DataItem {
  DataItemKind kind = DataItemKind::kValue;
  bool is_string() const { return kind == DataItemKind::kString; }
  uint32_t begin = 0;  // the text's characters: StatementExtra::text from here
  uint32_t length = 0;
  Expr value;
  uint64_t wide = 0;  // kWide: 64 bits, two's complement where written negative
  FloatValue real;    // kFloat
};

struct Statement;

// What a section directive says. A statement holds it in its extra part
// (PutSection) and gives it back (SectionOf).
struct SectionAttributes {
  static constexpr uint8_t kProgbits = 1, kNobits = 2, kAlign = 4, kStart = 8, kVstart = 16;
  std::string name, follows, vfollows;
  uint8_t flags = 0;
  Expr align, start, vstart;
};

// What few statements have: data items, the statement times repeats, the
// fields of desc, a file name, a warning.
struct StatementExtra {
  std::vector<DataItem> items;       // data; desc: base, limit, flags
  Statement* inner = nullptr;         // what times repeats
  std::unique_ptr<Statement> owned_inner;  // where the parser keeps it
  // Data: the characters of its quoted texts; an unknown directive: the
  // warning.
  std::string text;
};

struct Statement {
  StatementKind kind = StatementKind::kEmpty;
  uint8_t unit = 0;      // data: 1, 2, 4, 8 or 10
  uint8_t op_count = 0;
  uint8_t override_count = 0;
  uint8_t overrides[4] = {};  // segment override words before the instruction, in the order written
  uint16_t prefixes = 0;      // PREFIX_ flags written before the instruction
  uint32_t label_entry = UINT32_MAX;  // its label's symbol
  const MnemonicInfo* info = nullptr;
  Operand ops[3];  // for times, equ, org and bits the first holds the count or value
  std::unique_ptr<StatementExtra> extra;

  Expr& count() { return ops[0].value; }
  const Expr& count() const { return ops[0].value; }

  StatementExtra& Extra() {
    if (!extra) extra = std::make_unique<StatementExtra>();
    return *extra;
  }
  // Empty again; the room of its rare parts is kept for the next statement.
  void Reset() {
    std::unique_ptr<StatementExtra> keep = std::move(extra);
    *this = Statement{};
    if (keep) {
      keep->items.clear();
      keep->text.clear();
      keep->inner = nullptr;
      keep->owned_inner.reset();
      extra = std::move(keep);
    }
  }
  bool HasExtra() const { return extra && (!extra->items.empty() || !extra->text.empty() || extra->inner); }
};

// Parses a lexed line (its label, if any, is entered into the symbol table
// and named in the statement, not defined). Raises the errors of a
// statement that cannot be read.
void ParseStatement(const LexedLine& line, Statement& out);

void PutSection(const SectionAttributes& attributes, Statement& s);
SectionAttributes SectionOf(const Statement& s);

// Whether a statement's bytes depend on nothing but its text and the mode:
// no name, no $ anywhere in it.
bool IsConstant(const Statement& s);

}  // namespace vesk
