#include <array>
#include <tuple>
#include <utility>

#include "operands/registers.h"
#include "tables/instruction_tables.h"

namespace vesk {

namespace {

// The operand-form table is written as one entry per group of rows; Expand()
// turns each entry into the rows of its group, in the order of the table.
//
// Entry {"add", Group::Arith, 0x00, 0} expands into fourteen rows, among them
// "add rm16, imm8: 83 /0" (kinds 5 and 7, opcode 83, modrm_base 0, ENC_MODRM,
// sign-extended byte) and "add AL, imm8: 04" (kinds 12 and 7, encoding 0).
//
// Form selection takes the first row of a mnemonic that its operands fit, so
// the order of a group's rows is the choice among encodings: the shortest
// first, as NASM chooses them.

enum class Group : uint8_t {
  Arith,       // a = base opcode, b = digit
  Test,
  Shift,       // b = digit
  Unary,       // F6/F7 /b
  Imul,
  IncDec,      // a = register opcode, b = digit
  Pair,        // r16, rm16 and r32, rm32; a (b) = opcode (second byte when a is 0F)
  MemoryPair,  // the same with a memory operand only: lea, the pointer loads, bound
  Cmov,        // b = condition
  Set,         // b = condition
  JccShort,    // b = condition
  JcxzShort,   // E3
  JccNear,     // b = condition
  Loop,        // a = opcode
  Jmp,
  Call,
  Mov,
  MovExtend,   // a = byte-source opcode, b = word-source opcode (after 0F)
  Xchg,
  XchgAdd,     // cmpxchg, xadd: a = second opcode byte of the byte form
  BitTest,     // a = register form second byte, b = digit
  Arpl,
  Bswap,
  Enter,
  Int,
  RetImm,      // a = opcode
  In,
  Out,
  Pop,
  Push,
  SystemWide,  // rm16 and rm32: a = second opcode byte, b = digit
  SystemTable, // the same with a memory operand only: lgdt, lidt, sgdt, sidt
  SystemWord,  // rm16 only: a = second opcode byte, b = digit
  SystemStore, // the same, stored: str and smsw
  // Rows added to the mnemonics above, after theirs.
  ImulImmediate,   // imul r, imm and imul r, rm, imm
  TestReversed,    // test r, rm
  MovSegmentWide,  // mov r32, sreg and mov sreg, r32
  LoopCounter,     // loop target, cx/ecx: a = opcode
  SelectorWord,    // lar, lsl r32, rm16: a = second opcode byte
  WideRegister,    // str, smsw r32: a = second opcode byte, b = digit
  // Mnemonics of their own.
  DoubleShift,     // shld, shrd: a = second opcode byte of the imm8 form
  Cmpxchg8b,
  AnyMemory,       // 0F a /b with memory of any size: invlpg, clflush, prefetch, fxsave
  DwordMemory,     // 0F a /b with a doubleword in memory: ldmxcsr, stmxcsr
  StringPair,      // movs, cmps: a = byte opcode
  StringOne,       // lods, stos, scas: a = byte opcode
  StringIn,        // ins
  StringOut,       // outs
  // The x87 unit.
  FpuArith,        // fadd fmul fsub fsubr fdiv fdivr: b = digit
  FpuArithPop,     // faddp ...: b = digit of the operation
  FpuIntArith,     // fiadd ...: b = digit
  FpuCompare,      // fcom, fcomp: b = digit
  FpuRegister,     // st(i) and st0, st(i): opcode a, b + i (fucom, fcomi, fcmovcc)
  FpuFree,         // st(i) only: opcode a, b + i
  Fxch,
  FpuLoadStore,    // fld, fst, fstp: b = digit of the m32 and m64 forms
  FpuIntLoadStore, // fild, fist, fistp: b = digit of m16 and m32, a = digit of m64 (or 0xFF)
  FpuTenBytes,     // fbld, fbstp: b = digit
  FpuStatusWord,   // fstsw, fnstsw
  FpuControlWord,  // fstcw, fnstcw, fldcw: b = digit
  FpuState,        // fstenv, fldenv, fsave, frstor and the fn forms: a = opcode, b = digit
};

struct GroupEntry {
  std::string_view name;
  Group group;
  uint8_t a = 0;
  uint8_t b = 0;
  bool wait = false;  // the x87 forms with fwait (fstsw, fstcw, fstenv, fsave)
};

constexpr uint32_t R8 = KIND_R8, R16 = KIND_R16, R32 = KIND_R32, RM8 = KIND_RM8, RM16 = KIND_RM16,
                   RM32 = KIND_RM32, I8 = KIND_IMM8, I16 = KIND_IMM16, I32 = KIND_IMM32, F16 = KIND_FAR16,
                   F32 = KIND_FAR32, AL = KIND_AL, AX = KIND_AX, EAX = KIND_EAX, DX = KIND_DX, SREG = KIND_SREG,
                   CR = KIND_CR, DR = KIND_DR, CL = KIND_CL, FM16 = KIND_FARMEM16, FM32 = KIND_FARMEM32, ST = KIND_ST,
                   ST0 = KIND_ST0, M64 = KIND_RM64, M80 = KIND_M80, MEM = KIND_MEM, ONE = KIND_ONE,
                   MO8 = KIND_MOFFS8, MO16 = KIND_MOFFS16, MO32 = KIND_MOFFS32;

// The thirty condition suffixes with their condition numbers.
struct Condition {
  std::string_view suffix;
  uint8_t cc;
};
constexpr Condition kConditions[30] = {
    {"a", 0x7},   {"ae", 0x3}, {"b", 0x2},   {"be", 0x6},  {"c", 0x2},  {"e", 0x4},  {"g", 0xF},  {"ge", 0xD},
    {"l", 0xC},   {"le", 0xE}, {"na", 0x6},  {"nae", 0x2}, {"nb", 0x3}, {"nbe", 0x7}, {"nc", 0x3}, {"ne", 0x5},
    {"ng", 0xE},  {"nge", 0xC}, {"nl", 0xD}, {"nle", 0xF}, {"no", 0x1}, {"np", 0xB}, {"ns", 0x9},  {"nz", 0x5},
    {"o", 0x0},   {"p", 0xA},  {"pe", 0xA},  {"po", 0xB},  {"s", 0x8},  {"z", 0x4},
};

// Names of the conditional families, spelled out once so that rows can
// point at them for the life of the program.
template <size_t N>
struct NameSet {
  std::array<std::array<char, 8>, N> text{};
  std::array<std::string_view, N> views{};
};

NameSet<30> MakeNames(std::string_view prefix) {
  NameSet<30> set;
  for (size_t i = 0; i < 30; ++i) {
    std::string_view s = kConditions[i].suffix;
    size_t n = 0;
    for (char c : prefix) set.text[i][n++] = c;
    for (char c : s) set.text[i][n++] = c;
    set.views[i] = std::string_view(set.text[i].data(), n);
  }
  return set;
}

const NameSet<30>& CmovNames() {
  static const NameSet<30> names = MakeNames("cmov");
  return names;
}
const NameSet<30>& SetNames() {
  static const NameSet<30> names = MakeNames("set");
  return names;
}
const NameSet<30>& JccNames() {
  static const NameSet<30> names = MakeNames("j");
  return names;
}

// The x87 unit: the forms with operands. (Those without, fld1, fsin, faddp
// for faddp st1, st0 and the like, are in the zero-operand table.)
std::vector<GroupEntry> X87Entries() {
  std::vector<GroupEntry> e = {
      {"fadd", Group::FpuArith, 0, 0},     {"fmul", Group::FpuArith, 0, 1},     {"fsub", Group::FpuArith, 0, 4},
      {"fsubr", Group::FpuArith, 0, 5},    {"fdiv", Group::FpuArith, 0, 6},     {"fdivr", Group::FpuArith, 0, 7},
      {"faddp", Group::FpuArithPop, 0, 0}, {"fmulp", Group::FpuArithPop, 0, 1}, {"fsubp", Group::FpuArithPop, 0, 4},
      {"fsubrp", Group::FpuArithPop, 0, 5}, {"fdivp", Group::FpuArithPop, 0, 6}, {"fdivrp", Group::FpuArithPop, 0, 7},
      {"fiadd", Group::FpuIntArith, 0, 0}, {"fimul", Group::FpuIntArith, 0, 1}, {"ficom", Group::FpuIntArith, 0, 2},
      {"ficomp", Group::FpuIntArith, 0, 3}, {"fisub", Group::FpuIntArith, 0, 4}, {"fisubr", Group::FpuIntArith, 0, 5},
      {"fidiv", Group::FpuIntArith, 0, 6}, {"fidivr", Group::FpuIntArith, 0, 7},
      {"fcom", Group::FpuCompare, 0, 2},   {"fcomp", Group::FpuCompare, 0, 3},
      {"fucom", Group::FpuRegister, 0xDD, 0xE0},   {"fucomp", Group::FpuRegister, 0xDD, 0xE8},
      {"fcomi", Group::FpuRegister, 0xDB, 0xF0},   {"fcomip", Group::FpuRegister, 0xDF, 0xF0},
      {"fucomi", Group::FpuRegister, 0xDB, 0xE8},  {"fucomip", Group::FpuRegister, 0xDF, 0xE8},
      {"fcmovb", Group::FpuRegister, 0xDA, 0xC0},  {"fcmove", Group::FpuRegister, 0xDA, 0xC8},
      {"fcmovbe", Group::FpuRegister, 0xDA, 0xD0}, {"fcmovu", Group::FpuRegister, 0xDA, 0xD8},
      {"fcmovnb", Group::FpuRegister, 0xDB, 0xC0}, {"fcmovne", Group::FpuRegister, 0xDB, 0xC8},
      {"fcmovnbe", Group::FpuRegister, 0xDB, 0xD0}, {"fcmovnu", Group::FpuRegister, 0xDB, 0xD8},
      {"ffree", Group::FpuFree, 0xDD, 0xC0},       {"ffreep", Group::FpuFree, 0xDF, 0xC0},
      {"fxch", Group::Fxch},
      {"fld", Group::FpuLoadStore, 0, 0},  {"fst", Group::FpuLoadStore, 0, 2},  {"fstp", Group::FpuLoadStore, 0, 3},
      {"fild", Group::FpuIntLoadStore, 5, 0}, {"fist", Group::FpuIntLoadStore, 0xFF, 2},
      {"fistp", Group::FpuIntLoadStore, 7, 3},
      {"fbld", Group::FpuTenBytes, 0, 4},  {"fbstp", Group::FpuTenBytes, 0, 6},
      {"fstsw", Group::FpuStatusWord, 0, 0, true},  {"fnstsw", Group::FpuStatusWord},
      {"fstcw", Group::FpuControlWord, 0, 7, true}, {"fnstcw", Group::FpuControlWord, 0, 7},
      {"fldcw", Group::FpuControlWord, 0, 5},
      {"fstenv", Group::FpuState, 0xD9, 6, true},   {"fnstenv", Group::FpuState, 0xD9, 6},
      {"fldenv", Group::FpuState, 0xD9, 4},
      {"fsave", Group::FpuState, 0xDD, 6, true},    {"fnsave", Group::FpuState, 0xDD, 6},
      {"frstor", Group::FpuState, 0xDD, 4},
  };
  return e;
}

std::vector<GroupEntry> TableEntries() {
  std::vector<GroupEntry> e = {
      {"adc", Group::Arith, 0x10, 2},   {"add", Group::Arith, 0x00, 0},    {"and", Group::Arith, 0x20, 4},
      {"arpl", Group::Arpl},            {"bound", Group::MemoryPair, 0x62},      {"bsf", Group::Pair, 0x0F, 0xBC},
      {"bsr", Group::Pair, 0x0F, 0xBD}, {"bswap", Group::Bswap},           {"bt", Group::BitTest, 0xA3, 4},
      {"btc", Group::BitTest, 0xBB, 7}, {"btr", Group::BitTest, 0xB3, 6},  {"bts", Group::BitTest, 0xAB, 5},
      {"call", Group::Call},
  };
  for (size_t i = 0; i < 30; ++i) e.push_back({CmovNames().views[i], Group::Cmov, 0, kConditions[i].cc});
  e.insert(e.end(), {
                        {"cmp", Group::Arith, 0x38, 7},
                        {"cmpxchg", Group::XchgAdd, 0xB0},
                        {"dec", Group::IncDec, 0x48, 1},
                        {"div", Group::Unary, 0, 6},
                        {"enter", Group::Enter},
                        {"idiv", Group::Unary, 0, 7},
                        {"imul", Group::Imul, 0, 5},
                        {"in", Group::In},
                        {"inc", Group::IncDec, 0x40, 0},
                        {"int", Group::Int},
                    });
  // Short conditional jumps, jcxz and jecxz among them after jc.
  for (size_t i = 0; i < 30; ++i) {
    e.push_back({JccNames().views[i], Group::JccShort, 0, kConditions[i].cc});
    if (kConditions[i].suffix == "c") {
      e.push_back({"jcxz", Group::JcxzShort});
      e.push_back({"jecxz", Group::JcxzShort});
    }
  }
  for (size_t i = 0; i < 30; ++i) e.push_back({JccNames().views[i], Group::JccNear, 0, kConditions[i].cc});
  e.insert(e.end(), {
                        {"jmp", Group::Jmp},
                        {"lar", Group::Pair, 0x0F, 0x02},
                        {"lds", Group::MemoryPair, 0xC5},
                        {"lss", Group::MemoryPair, 0x0F, 0xB2},
                        {"les", Group::MemoryPair, 0xC4},
                        {"lfs", Group::MemoryPair, 0x0F, 0xB4},
                        {"lgs", Group::MemoryPair, 0x0F, 0xB5},
                        {"lea", Group::MemoryPair, 0x8D},
                        {"lgdt", Group::SystemTable, 0x01, 2},
                        {"lidt", Group::SystemTable, 0x01, 3},
                        {"lldt", Group::SystemWord, 0x00, 2},
                        {"lmsw", Group::SystemWord, 0x01, 6},
                        {"loop", Group::Loop, 0xE2},
                        {"loope", Group::Loop, 0xE1},
                        {"loopz", Group::Loop, 0xE1},
                        {"loopne", Group::Loop, 0xE0},
                        {"loopnz", Group::Loop, 0xE0},
                        {"lsl", Group::Pair, 0x0F, 0x03},
                        {"ltr", Group::SystemWord, 0x00, 3},
                        {"mov", Group::Mov},
                        {"movsx", Group::MovExtend, 0xBE, 0xBF},
                        {"movzx", Group::MovExtend, 0xB6, 0xB7},
                        {"mul", Group::Unary, 0, 4},
                        {"neg", Group::Unary, 0, 3},
                        {"not", Group::Unary, 0, 2},
                        {"or", Group::Arith, 0x08, 1},
                        {"out", Group::Out},
                        {"pop", Group::Pop},
                        {"push", Group::Push},
                        {"rcl", Group::Shift, 0, 2},
                        {"rcr", Group::Shift, 0, 3},
                        {"rol", Group::Shift, 0, 0},
                        {"ror", Group::Shift, 0, 1},
                        {"ret", Group::RetImm, 0xC2},
                        {"retf", Group::RetImm, 0xCA},
                        {"retn", Group::RetImm, 0xC2},
                        {"sal", Group::Shift, 0, 4},
                        {"sar", Group::Shift, 0, 7},
                        {"shl", Group::Shift, 0, 4},
                        {"shr", Group::Shift, 0, 5},
                        {"sbb", Group::Arith, 0x18, 3},
                    });
  for (size_t i = 0; i < 30; ++i) e.push_back({SetNames().views[i], Group::Set, 0, kConditions[i].cc});
  e.insert(e.end(), {
                        {"sgdt", Group::SystemTable, 0x01, 0},
                        {"sidt", Group::SystemTable, 0x01, 1},
                        {"sldt", Group::SystemWide, 0x00, 0},
                        {"smsw", Group::SystemStore, 0x01, 4},
                        {"str", Group::SystemStore, 0x00, 1},
                        {"sub", Group::Arith, 0x28, 5},
                        {"test", Group::Test},
                        {"verr", Group::SystemWord, 0x00, 4},
                        {"verw", Group::SystemWord, 0x00, 5},
                        {"xadd", Group::XchgAdd, 0xC0},
                        {"xchg", Group::Xchg},
                        {"xor", Group::Arith, 0x30, 6},
                    });
  // The rows added later, each after the rows its mnemonic had: a statement
  // that found a row before finds the same one.
  e.insert(e.end(), {
                        {"imul", Group::ImulImmediate},
                        {"test", Group::TestReversed},
                        {"mov", Group::MovSegmentWide},
                        {"loop", Group::LoopCounter, 0xE2},
                        {"loope", Group::LoopCounter, 0xE1},
                        {"loopz", Group::LoopCounter, 0xE1},
                        {"loopne", Group::LoopCounter, 0xE0},
                        {"loopnz", Group::LoopCounter, 0xE0},
                        {"lar", Group::SelectorWord, 0x02},
                        {"lsl", Group::SelectorWord, 0x03},
                        {"str", Group::WideRegister, 0x00, 1},
                        {"smsw", Group::WideRegister, 0x01, 4},
                        {"shld", Group::DoubleShift, 0xA4},
                        {"shrd", Group::DoubleShift, 0xAC},
                        {"cmpxchg8b", Group::Cmpxchg8b},
                        {"invlpg", Group::AnyMemory, 0x01, 7},
                        {"clflush", Group::AnyMemory, 0xAE, 7},
                        {"prefetchnta", Group::AnyMemory, 0x18, 0},
                        {"prefetcht0", Group::AnyMemory, 0x18, 1},
                        {"prefetcht1", Group::AnyMemory, 0x18, 2},
                        {"prefetcht2", Group::AnyMemory, 0x18, 3},
                        {"prefetch", Group::AnyMemory, 0x0D, 0},
                        {"prefetchw", Group::AnyMemory, 0x0D, 1},
                        {"fxsave", Group::AnyMemory, 0xAE, 0},
                        {"fxrstor", Group::AnyMemory, 0xAE, 1},
                        {"ldmxcsr", Group::DwordMemory, 0xAE, 2},
                        {"stmxcsr", Group::DwordMemory, 0xAE, 3},
                        {"movs", Group::StringPair, 0xA4},
                        {"cmps", Group::StringPair, 0xA6},
                        {"lods", Group::StringOne, 0xAC},
                        {"stos", Group::StringOne, 0xAA},
                        {"scas", Group::StringOne, 0xAE},
                        {"ins", Group::StringIn},
                        {"outs", Group::StringOut},
                    });
  for (const GroupEntry& x : X87Entries()) e.push_back(x);
  return e;
}

class RowWriter {
 public:
  explicit RowWriter(std::vector<InstructionForm>& rows) : rows_(rows) {}
  void Use(std::string_view name) { name_ = name; }

  // A row with ENC_MODRM when digit >= 0 or an operand is register-or-memory
  // (or a special register moved through ModRM), else the given encoding.
  void Row(uint32_t k1, uint32_t k2, std::initializer_list<uint8_t> op, int digit = -1, uint32_t enc = 0,
           bool sign_extended = false) {
    InstructionForm f;
    size_t n = 0;
    for (uint8_t b : op) f.opcode[n++] = b;
    f.opcode_length = static_cast<uint8_t>(n);
    f.modrm_base = digit >= 0 ? static_cast<uint32_t>(digit) * 8 : 0;
    f.kind1 = k1;
    f.kind2 = k2;
    f.encoding = enc;
    f.name = name_;
    f.sign_extended_imm = sign_extended;
    rows_.push_back(f);
  }
  void ModRM(uint32_t k1, uint32_t k2, std::initializer_list<uint8_t> op, int digit = -1, bool sx = false) {
    Row(k1, k2, op, digit, ENC_MODRM, sx);
  }
  // Restricts the r/m operand of the row written last.
  void Only(RmAccess access) { rows_.back().rm_access = access; }
  // A third operand for the row written last.
  void Third(uint32_t k3) { rows_.back().kind3 = k3; }
  void Size(RowSize size) { rows_.back().size = size; }
  void Wait(bool wait) { rows_.back().wait = wait; }
  void RegisterTwice() { rows_.back().register_twice = true; }
  // A memory operand whose width the opcode fixes: no register, no 0x66.
  void Memory(uint32_t kind, std::initializer_list<uint8_t> op, int digit, bool wait = false) {
    ModRM(kind, 0, op, digit);
    Only(RmAccess::kMemoryOnly);
    Size(RowSize::kNone);
    Wait(wait);
  }
  // An x87 register row: the register's number added to the opcode's last byte.
  void Stack(uint32_t k1, uint32_t k2, uint8_t first, uint8_t second) {
    Row(k1, k2, {first, second}, -1, ENC_REG_IN_OPCODE);
  }

 private:
  std::vector<InstructionForm>& rows_;
  std::string_view name_;
};

void Expand(const GroupEntry& g, RowWriter& w) {
  w.Use(g.name);
  const uint8_t a = g.a, b = g.b;
  const int d = g.b;
  switch (g.group) {
    case Group::Arith:
      // A value that survives sign extension takes the byte (83 /d), the
      // accumulator too (add ax, -1 is 83 C0 FF); then the accumulator's
      // forms without ModRM, al with any byte (add al, 200 is 04 C8).
      w.ModRM(RM16, I8, {0x83}, d, true);
      w.ModRM(RM32, I8, {0x83}, d, true);
      w.Row(AL, I8, {uint8_t(a + 0x04)});
      w.Row(AX, I16, {uint8_t(a + 0x05)});
      w.Row(EAX, I32, {uint8_t(a + 0x05)});
      w.ModRM(RM8, I8, {0x80}, d);
      w.ModRM(RM16, I16, {0x81}, d);
      w.ModRM(RM32, I32, {0x81}, d);
      w.ModRM(RM8, R8, {a});
      w.ModRM(RM16, R16, {uint8_t(a + 1)});
      w.ModRM(RM32, R32, {uint8_t(a + 1)});
      w.ModRM(R8, RM8, {uint8_t(a + 2)});
      w.ModRM(R16, RM16, {uint8_t(a + 3)});
      w.ModRM(R32, RM32, {uint8_t(a + 3)});
      break;
    case Group::Test:
      w.Row(AL, I8, {0xA8});
      w.Row(AX, I16, {0xA9});
      w.Row(EAX, I32, {0xA9});
      w.ModRM(RM8, I8, {0xF6}, 0);
      w.ModRM(RM16, I16, {0xF7}, 0);
      w.ModRM(RM32, I32, {0xF7}, 0);
      w.ModRM(RM8, R8, {0x84});
      w.ModRM(RM16, R16, {0x85});
      w.ModRM(RM32, R32, {0x85});
      break;
    case Group::Shift:
      // By 1: D0 and D1, the only forms with a count an 8086 has besides cl.
      for (auto [rm, one, by_cl, by_imm] : {std::tuple{RM8, 0xD0, 0xD2, 0xC0}, std::tuple{RM16, 0xD1, 0xD3, 0xC1},
                                            std::tuple{RM32, 0xD1, 0xD3, 0xC1}}) {
        w.ModRM(rm, ONE, {uint8_t(one)}, d);
        w.ModRM(rm, CL, {uint8_t(by_cl)}, d);
        w.ModRM(rm, I8, {uint8_t(by_imm)}, d);
      }
      break;
    case Group::Unary:
      w.ModRM(RM8, 0, {0xF6}, d);
      w.ModRM(RM16, 0, {0xF7}, d);
      w.ModRM(RM32, 0, {0xF7}, d);
      break;
    case Group::Imul:
      w.ModRM(RM8, 0, {0xF6}, d);
      w.ModRM(RM16, 0, {0xF7}, d);
      w.ModRM(RM32, 0, {0xF7}, d);
      w.ModRM(R16, RM16, {0x0F, 0xAF});
      w.ModRM(R32, RM32, {0x0F, 0xAF});
      break;
    case Group::IncDec:
      w.Row(R16, 0, {a}, -1, ENC_REG_IN_OPCODE);
      w.Row(R32, 0, {a}, -1, ENC_REG_IN_OPCODE);
      w.ModRM(RM8, 0, {0xFE}, d);
      w.ModRM(RM16, 0, {0xFF}, d);
      w.ModRM(RM32, 0, {0xFF}, d);
      break;
    case Group::Pair:
    case Group::MemoryPair: {
      const RmAccess access = g.group == Group::MemoryPair ? RmAccess::kMemoryOnly : RmAccess::kAny;
      for (auto [reg, rm] : {std::pair{R16, RM16}, std::pair{R32, RM32}}) {
        if (a == 0x0F) w.ModRM(reg, rm, {0x0F, b});
        else w.ModRM(reg, rm, {a});
        w.Only(access);
      }
      break;
    }
    case Group::Cmov:
      w.ModRM(R16, RM16, {0x0F, uint8_t(0x40 + b)});
      w.ModRM(R32, RM32, {0x0F, uint8_t(0x40 + b)});
      break;
    case Group::Set:
      w.ModRM(RM8, 0, {0x0F, uint8_t(0x90 + b)});
      break;
    case Group::JccShort:
      w.Row(I8, 0, {uint8_t(0x70 + b)}, -1, ENC_REL8);
      break;
    case Group::JcxzShort:
      w.Row(I8, 0, {0xE3}, -1, ENC_REL8);
      break;
    case Group::JccNear:
      w.Row(I16, 0, {0x0F, uint8_t(0x80 + b)}, -1, ENC_REL16);
      w.Row(I32, 0, {0x0F, uint8_t(0x80 + b)}, -1, ENC_REL32);
      break;
    case Group::Loop:
      w.Row(I8, 0, {a}, -1, ENC_REL8);
      break;
    case Group::Jmp:
      w.Row(I8, 0, {0xEB}, -1, ENC_REL8);
      w.Row(I16, 0, {0xE9}, -1, ENC_REL16);
      w.Row(I32, 0, {0xE9}, -1, ENC_REL32);
      w.ModRM(RM16, 0, {0xFF}, 4);
      w.ModRM(RM32, 0, {0xFF}, 4);
      w.Row(F16, 0, {0xEA});
      w.Row(F32, 0, {0xEA});
      w.ModRM(FM16, 0, {0xFF}, 5);
      w.Only(RmAccess::kMemoryOnly);
      w.ModRM(FM32, 0, {0xFF}, 5);
      w.Only(RmAccess::kMemoryOnly);
      break;
    case Group::Call:
      w.Row(I16, 0, {0xE8}, -1, ENC_REL16);
      w.Row(I32, 0, {0xE8}, -1, ENC_REL32);
      w.ModRM(RM16, 0, {0xFF}, 2);
      w.ModRM(RM32, 0, {0xFF}, 2);
      w.Row(F16, 0, {0x9A});
      w.Row(F32, 0, {0x9A});
      w.ModRM(FM16, 0, {0xFF}, 3);
      w.Only(RmAccess::kMemoryOnly);
      w.ModRM(FM32, 0, {0xFF}, 3);
      w.Only(RmAccess::kMemoryOnly);
      break;
    case Group::Mov:
      // The accumulator and a bare address: the offset without ModRM.
      w.Row(AL, MO8, {0xA0}, -1, ENC_MOFFS);
      w.Row(AX, MO16, {0xA1}, -1, ENC_MOFFS);
      w.Row(EAX, MO32, {0xA1}, -1, ENC_MOFFS);
      w.Row(MO8, AL, {0xA2}, -1, ENC_MOFFS);
      w.Row(MO16, AX, {0xA3}, -1, ENC_MOFFS);
      w.Row(MO32, EAX, {0xA3}, -1, ENC_MOFFS);
      w.ModRM(RM8, R8, {0x88});
      w.ModRM(RM16, R16, {0x89});
      w.ModRM(RM32, R32, {0x89});
      w.ModRM(R8, RM8, {0x8A});
      w.ModRM(R16, RM16, {0x8B});
      w.ModRM(R32, RM32, {0x8B});
      // A register takes its value in the opcode (B8+r), not C7 /0.
      w.Row(R8, I8, {0xB0}, -1, ENC_REG_IN_OPCODE);
      w.Row(R16, I16, {0xB8}, -1, ENC_REG_IN_OPCODE);
      w.Row(R32, I32, {0xB8}, -1, ENC_REG_IN_OPCODE);
      w.ModRM(RM8, I8, {0xC6}, 0);
      w.ModRM(RM16, I16, {0xC7}, 0);
      w.ModRM(RM32, I32, {0xC7}, 0);
      // A segment register stored into memory is a word in either mode.
      w.ModRM(RM16, SREG, {0x8C});
      w.Size(RowSize::kFromRegister);
      w.ModRM(SREG, RM16, {0x8E});
      w.ModRM(CR, RM32, {0x0F, 0x22});
      w.Only(RmAccess::kRegisterOnly);
      w.ModRM(RM32, CR, {0x0F, 0x20});
      w.Only(RmAccess::kRegisterOnly);
      w.ModRM(DR, RM32, {0x0F, 0x23});
      w.Only(RmAccess::kRegisterOnly);
      w.ModRM(RM32, DR, {0x0F, 0x21});
      w.Only(RmAccess::kRegisterOnly);
      break;
    case Group::MovExtend:
      w.ModRM(R16, RM8, {0x0F, a});
      w.ModRM(R32, RM8, {0x0F, a});
      w.ModRM(R32, RM16, {0x0F, b});
      break;
    case Group::Xchg:
      // The accumulator with a register in the opcode, either way round;
      // two registers with the first in the reg field (xchg bx, cx is 87 D9).
      w.Row(AX, R16, {0x90}, -1, ENC_REG_IN_OPCODE);
      w.Row(R16, AX, {0x90}, -1, ENC_REG_IN_OPCODE);
      w.Row(EAX, R32, {0x90}, -1, ENC_REG_IN_OPCODE);
      w.Row(R32, EAX, {0x90}, -1, ENC_REG_IN_OPCODE);
      w.ModRM(R8, RM8, {0x86});
      w.ModRM(RM8, R8, {0x86});
      w.ModRM(R16, RM16, {0x87});
      w.ModRM(RM16, R16, {0x87});
      w.ModRM(R32, RM32, {0x87});
      w.ModRM(RM32, R32, {0x87});
      break;
    case Group::XchgAdd:
      w.ModRM(RM8, R8, {0x0F, a});
      w.ModRM(RM16, R16, {0x0F, uint8_t(a + 1)});
      w.ModRM(RM32, R32, {0x0F, uint8_t(a + 1)});
      break;
    case Group::BitTest:
      w.ModRM(RM16, R16, {0x0F, a});
      w.ModRM(RM32, R32, {0x0F, a});
      w.ModRM(RM16, I8, {0x0F, 0xBA}, d);
      w.ModRM(RM32, I8, {0x0F, 0xBA}, d);
      break;
    case Group::Arpl:
      // A selector: no operand size.
      w.ModRM(RM16, R16, {0x63});
      w.Size(RowSize::kNone);
      break;
    case Group::Bswap:
      w.Row(R32, 0, {0x0F, 0xC8}, -1, ENC_REG_IN_OPCODE);
      break;
    case Group::Enter:
      w.Row(I16, I8, {0xC8});
      break;
    case Group::Int:
      w.Row(I8, 0, {0xCD});
      break;
    case Group::RetImm:
      w.Row(I16, 0, {a});
      break;
    case Group::In:
      w.Row(AL, I8, {0xE4});
      w.Row(AX, I8, {0xE5});
      w.Row(EAX, I8, {0xE5});
      w.Row(AL, DX, {0xEC});
      w.Row(AX, DX, {0xED});
      w.Row(EAX, DX, {0xED});
      break;
    case Group::Out:
      w.Row(I8, AL, {0xE6});
      w.Row(I8, AX, {0xE7});
      w.Row(I8, EAX, {0xE7});
      w.Row(DX, AL, {0xEE});
      w.Row(DX, AX, {0xEF});
      w.Row(DX, EAX, {0xEF});
      break;
    case Group::Pop:
      w.Row(R16, 0, {0x58}, -1, ENC_REG_IN_OPCODE);
      w.Row(R32, 0, {0x58}, -1, ENC_REG_IN_OPCODE);
      w.ModRM(RM16, 0, {0x8F}, 0);
      w.ModRM(RM32, 0, {0x8F}, 0);
      break;
    case Group::Push:
      w.Row(R16, 0, {0x50}, -1, ENC_REG_IN_OPCODE);
      w.Row(R32, 0, {0x50}, -1, ENC_REG_IN_OPCODE);
      w.Row(I8, 0, {0x6A}, -1, 0, true);
      w.Row(I16, 0, {0x68});
      w.Row(I32, 0, {0x68});
      w.ModRM(RM16, 0, {0xFF}, 6);
      w.ModRM(RM32, 0, {0xFF}, 6);
      break;
    case Group::SystemWide:
      w.ModRM(RM16, 0, {0x0F, a}, d);
      w.Size(RowSize::kFromRegister);
      w.ModRM(RM32, 0, {0x0F, a}, d);
      // sldt stores a 16-bit selector: a doubleword destination is a
      // register (zero-extended), never memory, which gets only two bytes.
      w.Only(RmAccess::kRegisterOnly);
      break;
    case Group::SystemTable:
      w.ModRM(RM16, 0, {0x0F, a}, d);
      w.Only(RmAccess::kMemoryOnly);
      w.ModRM(RM32, 0, {0x0F, a}, d);
      w.Only(RmAccess::kMemoryOnly);
      break;
    case Group::SystemWord:
      // A selector or the machine status word read: no operand size.
      w.ModRM(RM16, 0, {0x0F, a}, d);
      w.Size(RowSize::kNone);
      break;
    case Group::SystemStore:
      // Stored into a register of the operand size, into memory as a word.
      w.ModRM(RM16, 0, {0x0F, a}, d);
      w.Size(RowSize::kFromRegister);
      break;
    case Group::ImulImmediate:
      // 6B takes a byte that the CPU sign-extends, 69 a full immediate.
      for (auto [reg, rm, imm] : {std::tuple{R16, RM16, I16}, std::tuple{R32, RM32, I32}}) {
        w.ModRM(reg, I8, {0x6B}, -1, true);
        w.RegisterTwice();
        w.ModRM(reg, imm, {0x69});
        w.RegisterTwice();
        w.ModRM(reg, rm, {0x6B}, -1, true);
        w.Third(I8);
        w.ModRM(reg, rm, {0x69});
        w.Third(imm);
      }
      break;
    case Group::TestReversed:
      w.ModRM(R8, RM8, {0x84});
      w.ModRM(R16, RM16, {0x85});
      w.ModRM(R32, RM32, {0x85});
      break;
    case Group::MovSegmentWide:
      // A segment register to or from a 32-bit register (a memory operand is
      // a word either way).
      w.ModRM(RM32, SREG, {0x8C});
      w.Only(RmAccess::kRegisterOnly);
      w.ModRM(SREG, RM32, {0x8E});
      w.Only(RmAccess::kRegisterOnly);
      break;
    case Group::LoopCounter:
      w.Row(I8, R16, {a}, -1, ENC_REL8);
      w.Row(I8, R32, {a}, -1, ENC_REL8);
      break;
    case Group::SelectorWord:
      w.ModRM(R32, RM16, {0x0F, a});
      break;
    case Group::WideRegister:
      w.ModRM(RM32, 0, {0x0F, a}, d);
      w.Only(RmAccess::kRegisterOnly);
      break;
    case Group::DoubleShift:
      for (auto [rm, reg] : {std::pair{RM16, R16}, std::pair{RM32, R32}}) {
        w.ModRM(rm, reg, {0x0F, a});
        w.Third(I8);
        w.ModRM(rm, reg, {0x0F, uint8_t(a + 1)});
        w.Third(CL);
      }
      break;
    case Group::Cmpxchg8b:
      w.Memory(M64, {0x0F, 0xC7}, 1);
      w.Memory(MEM, {0x0F, 0xC7}, 1);
      break;
    case Group::AnyMemory:
      w.Memory(MEM, {0x0F, a}, d);
      break;
    case Group::DwordMemory:
      w.Memory(RM32, {0x0F, a}, d);
      w.Memory(MEM, {0x0F, a}, d);
      break;
    case Group::StringPair:
      w.Row(RM8, RM8, {a}, -1, ENC_STRING);
      w.Row(RM16, RM16, {uint8_t(a + 1)}, -1, ENC_STRING);
      w.Row(RM32, RM32, {uint8_t(a + 1)}, -1, ENC_STRING);
      break;
    case Group::StringOne:
      w.Row(RM8, 0, {a}, -1, ENC_STRING);
      w.Row(RM16, 0, {uint8_t(a + 1)}, -1, ENC_STRING);
      w.Row(RM32, 0, {uint8_t(a + 1)}, -1, ENC_STRING);
      break;
    case Group::StringIn:
      w.Row(RM8, DX, {0x6C}, -1, ENC_STRING);
      w.Row(RM16, DX, {0x6D}, -1, ENC_STRING);
      w.Row(RM32, DX, {0x6D}, -1, ENC_STRING);
      break;
    case Group::StringOut:
      w.Row(DX, RM8, {0x6E}, -1, ENC_STRING);
      w.Row(DX, RM16, {0x6F}, -1, ENC_STRING);
      w.Row(DX, RM32, {0x6F}, -1, ENC_STRING);
      break;
    case Group::FpuArith: {
      // st0, st(i) is D8 with the digit; st(i), st0 is DC, where the
      // reversed operations trade places (fsub st(i), st0 is DC E8+i).
      // st0, st0 is the second form, as NASM writes it (fadd st0, st0 is DC C0).
      const uint8_t reversed = b >= 4 ? uint8_t(b ^ 1) : b;
      w.Memory(RM32, {0xD8}, d);
      w.Memory(M64, {0xDC}, d);
      w.Stack(ST, ST0, 0xDC, uint8_t(0xC0 + reversed * 8));
      w.Stack(ST0, ST, 0xD8, uint8_t(0xC0 + b * 8));
      w.Stack(ST, 0, 0xD8, uint8_t(0xC0 + b * 8));
      break;
    }
    case Group::FpuArithPop: {
      const uint8_t reversed = b >= 4 ? uint8_t(b ^ 1) : b;
      w.Stack(ST, ST0, 0xDE, uint8_t(0xC0 + reversed * 8));
      w.Stack(ST, 0, 0xDE, uint8_t(0xC0 + reversed * 8));
      break;
    }
    case Group::FpuIntArith:
      w.Memory(RM16, {0xDE}, d);
      w.Memory(RM32, {0xDA}, d);
      break;
    case Group::FpuCompare:
      w.Memory(RM32, {0xD8}, d);
      w.Memory(M64, {0xDC}, d);
      w.Stack(ST, 0, 0xD8, uint8_t(0xC0 + b * 8));
      w.Stack(ST0, ST, 0xD8, uint8_t(0xC0 + b * 8));
      break;
    case Group::FpuRegister:
      w.Stack(ST, 0, a, b);
      w.Stack(ST0, ST, a, b);
      break;
    case Group::FpuFree:
      w.Stack(ST, 0, a, b);
      break;
    case Group::Fxch:
      w.Stack(ST, 0, 0xD9, 0xC8);
      w.Stack(ST0, ST, 0xD9, 0xC8);
      w.Stack(ST, ST0, 0xD9, 0xC8);
      break;
    case Group::FpuLoadStore:
      // fld st(i) is D9 C0+i; fst and fstp st(i) are DD D0+i and DD D8+i.
      w.Memory(RM32, {0xD9}, d);
      w.Memory(M64, {0xDD}, d);
      if (b != 2) w.Memory(M80, {0xDB}, b == 0 ? 5 : 7);
      w.Stack(ST, 0, b == 0 ? 0xD9 : 0xDD, uint8_t(0xC0 + b * 8));
      break;
    case Group::FpuIntLoadStore:
      w.Memory(RM16, {0xDF}, d);
      w.Memory(RM32, {0xDB}, d);
      if (a != 0xFF) w.Memory(M64, {0xDF}, a);
      break;
    case Group::FpuTenBytes:
      w.Memory(M80, {0xDF}, d);
      w.Memory(MEM, {0xDF}, d);
      break;
    case Group::FpuStatusWord:
      w.Row(AX, 0, {0xDF, 0xE0});
      w.Size(RowSize::kNone);
      w.Wait(g.wait);
      w.Memory(RM16, {0xDD}, 7, g.wait);
      w.Memory(MEM, {0xDD}, 7, g.wait);
      break;
    case Group::FpuControlWord:
      w.Memory(RM16, {0xD9}, d, g.wait);
      w.Memory(MEM, {0xD9}, d, g.wait);
      break;
    case Group::FpuState:
      w.Memory(MEM, {a}, d, g.wait);
      break;
  }
}

struct Tables {
  std::vector<InstructionForm> forms;
  std::vector<std::string_view> mnemonics;
};

const Tables& BuiltTables() {
  static const Tables tables = [] {
    Tables t;
    RowWriter writer(t.forms);
    for (const GroupEntry& g : TableEntries()) {
      Expand(g, writer);
      bool seen = false;
      for (std::string_view m : t.mnemonics) seen = seen || m == g.name;
      if (!seen) t.mnemonics.push_back(g.name);
    }
    return t;
  }();
  return tables;
}

}  // namespace

std::span<const InstructionForm> InstructionForms() { return BuiltTables().forms; }
std::span<const std::string_view> FormMnemonics() { return BuiltTables().mnemonics; }

}  // namespace vesk
