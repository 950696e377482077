// The two instruction tables: instructions without operands with their bytes,
// and one row per accepted operand form of every other mnemonic.
#pragma once
#include <array>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "operands/registers.h"

namespace vesk {

struct SimpleInstruction {
  uint8_t opcode[3] = {0, 0, 0};
  uint8_t opcode_length = 0;
  std::string_view name;
  uint8_t size = 0;  // operand size 16 or 32 the bytes are for; 0 when it has none or the mode's
};

// How a form's operands are encoded; a row has at most one.
constexpr uint32_t ENC_MODRM = 0x01;
constexpr uint32_t ENC_REL8 = 0x02;
constexpr uint32_t ENC_REL16 = 0x04;
constexpr uint32_t ENC_REL32 = 0x08;
constexpr uint32_t ENC_REG_IN_OPCODE = 0x10;
// A string instruction: its memory operands name the implicit addresses
// ds:si and es:di, which no ModRM byte encodes.
constexpr uint32_t ENC_STRING = 0x20;
// The offset of a bare address follows the opcode, as wide as the address
// (mov al, [x] is A0 and the offset): no ModRM byte.
constexpr uint32_t ENC_MOFFS = 0x40;
constexpr uint32_t ENC_RELATIVE = ENC_REL8 | ENC_REL16 | ENC_REL32;

enum class RmAccess : uint8_t { kAny, kMemoryOnly, kRegisterOnly };

// The operand size a row has, which decides the 0x66 prefix: taken from its
// operands' kinds, or none (x87 and system memory operands, whose width the
// opcode fixes), or the size a form always has.
// kFromRegister: that of a register operand, none for memory (sldt, str and
// smsw store a selector: into memory always two bytes).
enum class RowSize : uint8_t { kFromOperands, kNone, k16, k32, kFromRegister };

struct InstructionForm {
  uint8_t opcode[3] = {0, 0, 0};
  uint8_t opcode_length = 0;
  uint32_t modrm_base = 0;  // the /digit times 8
  uint32_t kind1 = 0;
  uint32_t kind2 = 0;
  uint32_t encoding = 0;
  std::string_view name;
  uint32_t kind3 = 0;  // imul r, rm, imm; shld and shrd
  // The immediate is a byte that the CPU sign-extends to the operand size
  // (83 /d and 6A): the row takes only values that survive that.
  bool sign_extended_imm = false;
  // What the r/m operand may be. lea, the pointer loads, bound and the
  // descriptor-table loads and stores address memory: a register there is an
  // invalid instruction. Moves to and from control and debug registers take
  // a register only: the CPU reads any ModRM byte as register-direct.
  RmAccess rm_access = RmAccess::kAny;
  RowSize size = RowSize::kFromOperands;
  // The x87 wait (9B) that stands before the instruction and so before its
  // prefixes: fstsw, fstcw, fstenv, fsave are fwait + fnstsw ...
  bool wait = false;
  // imul r, imm: the register is the r/m operand too (imul r, r, imm).
  bool register_twice = false;
};

// The zero-operand table, in its order.
std::span<const SimpleInstruction> SimpleInstructions();
// The operand-form table, in its order.
std::span<const InstructionForm> InstructionForms();
// The mnemonics of the operand-form table, in table order.
std::span<const std::string_view> FormMnemonics();

// What the tables know of one mnemonic, found with one lookup.
struct MnemonicInfo {
  const SimpleInstruction* simple = nullptr;
  std::vector<const InstructionForm*> forms;  // in table order
  // For each kind of a first operand, the rows of forms (in table order)
  // whose first operand it may be (see KindMayStand): by_first_kind from
  // first_kind_at[kind] up to first_kind_at[kind + 1].
  std::vector<const InstructionForm*> by_first_kind;
  std::array<uint16_t, kOperandKinds + 1> first_kind_at{};
  std::span<const InstructionForm* const> FormsForFirstKind(uint32_t kind) const {
    if (kind >= kOperandKinds) return forms;
    return std::span(by_first_kind).subspan(first_kind_at[kind], first_kind_at[kind + 1] - first_kind_at[kind]);
  }
  bool has_relative = false;
  bool has_string = false;       // a string instruction with explicit operands
  bool has_short = false;  // a row with ENC_REL8
  bool has_near = false;   // a row with ENC_REL16 or ENC_REL32
  uint8_t near_opcode_length = 0;  // opcode bytes of such a row
  uint16_t id = 0;                 // its number: MnemonicById(id) is this entry
};

// The entry of a mnemonic (any case), or nullptr when neither table has it.
const MnemonicInfo* FindMnemonic(std::string_view mnemonic);
const MnemonicInfo& MnemonicById(uint16_t id);

SimpleInstruction FindSimpleInstruction(std::string_view mnemonic);
bool IsKnownMnemonic(std::string_view token);

// A word of another assembler's x86 code that the tables above do not
// assemble: an instruction mnemonic or a NASM directive (any case).
enum class ForeignWord : uint8_t { kNone, kInstruction, kDirective };
ForeignWord FindForeignWord(std::string_view word);
bool HasRelativeForm(std::string_view mnemonic);

}  // namespace vesk
