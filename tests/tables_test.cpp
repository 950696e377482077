// The instruction tables as they are expanded from their groups: the order of
// the mnemonics, the rows of each group, sample rows, and the table's rules.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "operands/registers.h"
#include "tables/form_selection.h"
#include "tables/instruction_tables.h"

namespace vesk {
namespace {

// The pieces are joined into one literal, so each piece but the last must end in a space; without
// it two mnemonics would fuse and the comparison of the order would fail.
constexpr const char* kMnemonicOrder =
    "adc add and arpl bound bsf bsr bswap bt btc btr bts call cmova cmovae cmovb cmovbe cmovc cmove cmovg cmovge "
    "cmovl cmovle cmovna cmovnae cmovnb cmovnbe cmovnc cmovne cmovng cmovnge cmovnl cmovnle cmovno cmovnp cmovns "
    "cmovnz cmovo cmovp cmovpe cmovpo cmovs cmovz cmp cmpxchg dec div enter idiv imul in inc int ja jae jb jbe jc "
    "jcxz jecxz je jg jge jl jle jna jnae jnb jnbe jnc jne jng jnge jnl jnle jno jnp jns jnz jo jp jpe jpo js jz jmp "
    "lar lds lss les lfs lgs lea lgdt lidt lldt lmsw loop loope loopz loopne loopnz lsl ltr mov movsx movzx mul neg "
    "not or out pop push rcl rcr rol ror ret retf retn sal sar shl shr sbb seta setae setb setbe setc sete setg setge "
    "setl setle setna setnae setnb setnbe setnc setne setng setnge setnl setnle setno setnp setns setnz seto setp "
    "setpe setpo sets setz sgdt sidt sldt smsw str sub test verr verw xadd xchg xor";
// The mnemonics added after those, in their order.
constexpr const char* kAddedMnemonics =
    "shld shrd cmpxchg8b invlpg clflush prefetchnta prefetcht0 prefetcht1 prefetcht2 prefetch prefetchw fxsave "
    "fxrstor ldmxcsr stmxcsr movs cmps lods stos scas ins outs fadd fmul fsub fsubr fdiv fdivr faddp fmulp fsubp "
    "fsubrp fdivp fdivrp fiadd fimul ficom ficomp fisub fisubr fidiv fidivr fcom fcomp fucom fucomp fcomi fcomip "
    "fucomi fucomip fcmovb fcmove fcmovbe fcmovu fcmovnb fcmovne fcmovnbe fcmovnu ffree ffreep fxch fld fst fstp "
    "fild fist fistp fbld fbstp fstsw fnstsw fstcw fnstcw fldcw fstenv fnstenv fldenv fsave fnsave frstor";

// The number of rows of the table before the rows that were added later:
// those rows stand first, as they stood.
size_t EarlierRows() {
  // The boundary is the first imul row with a third operand or with register_twice; the earlier
  // imul rows have neither. That row must remain the first of the added ones: a new row placed
  // before it would be counted as an earlier one and upset the counts in both group tests. Without
  // such a row the result is the size of the whole table.
  size_t n = 0;
  for (const InstructionForm& f : InstructionForms()) {
    if (f.name == "imul" && (f.kind3 != 0 || f.register_twice)) break;
    ++n;
  }
  return n;
}

std::string Describe(const InstructionForm& f) {
  // The text made here is the key that the sample rows are written in, for example "cmp 6,7: 83 /7
  // enc=1 sx". Kinds and encoding flags appear as plain decimal numbers, so renumbering a constant
  // changes the text and the samples with it.
  std::ostringstream s;
  s << f.name << " " << f.kind1 << "," << f.kind2;
  if (f.kind3) s << "," << f.kind3;
  s << ":";
  // Room for a space, two hexadecimal digits and the terminator.
  char buf[4];
  for (int i = 0; i < f.opcode_length; ++i) {
    std::snprintf(buf, sizeof buf, " %02X", f.opcode[i]);
    s << buf;
  }
  // The field holds the digit already shifted into its place in the ModRM byte, so /7 is stored as
  // 56. A digit of 0 is not printed, which makes "add 5,7: 83 enc=1 sx" look like a row without a
  // digit.
  if (f.modrm_base) s << " /" << f.modrm_base / 8;
  s << " enc=" << f.encoding;
  // The marks follow in this fixed order, and samples have to keep to it: "sx twice" and "wait
  // nosize", not the reverse. A row with neither of the two sizes named below gets no mark for its
  // size.
  if (f.sign_extended_imm) s << " sx";
  if (f.wait) s << " wait";
  if (f.register_twice) s << " twice";
  if (f.size == RowSize::kNone) s << " nosize";
  if (f.size == RowSize::kFromRegister) s << " regsize";
  return s.str();
}

TEST(InstructionForms, MnemonicsStandInTableOrder) {
  std::string got;
  for (std::string_view m : FormMnemonics()) {
    if (!got.empty()) got += ' ';
    got += m;
  }
  // Comparing one joined string checks the names, their order, and that none is missing or
  // doubled, all at once.
  EXPECT_EQ(got, std::string(kMnemonicOrder) + " " + kAddedMnemonics);
  // The 168 mnemonics of the earlier table and the 80 added ones.
  EXPECT_EQ(FormMnemonics().size(), 248u);
}

// The rows of the earlier table, which stand first and keep their order.
TEST(InstructionForms, EarlierGroupsKeepTheirRows) {
  std::map<std::string, int> rows;
  const size_t earlier = EarlierRows();
  for (size_t i = 0; i < earlier; ++i) ++rows[std::string(InstructionForms()[i].name)];
  auto expect = [&](std::initializer_list<const char*> names, int count) {
    // Looking up a name the map lacks inserts it with a count of 0. A misspelled name therefore
    // fails here and also raises the number of entries checked at the end.
    for (const char* n : names) EXPECT_EQ(rows[n], count) << n;
  };
  expect({"add", "or", "adc", "sbb", "and", "sub", "xor", "cmp"}, 14);
  expect({"test"}, 9);
  // Three ways to give the count, each for operands of 8, 16 and 32 bits.
  expect({"rol", "ror", "rcl", "rcr", "shl", "sal", "shr", "sar"}, 9);  // by 1, by cl, by imm8
  expect({"not", "neg", "mul", "div", "idiv"}, 3);
  expect({"imul", "inc", "dec"}, 5);
  // One row for 16-bit and one for 32-bit registers. The conditional moves, like the set and jump
  // families below, are represented by a few of their names; the number of entries at the end
  // covers the rest.
  expect({"bound", "bsf", "bsr", "lar", "lds", "lss", "les", "lfs", "lgs", "lea", "lsl", "cmova", "cmovpo"}, 2);
  expect({"seta", "setnle", "jcxz", "jecxz", "loop", "loope", "loopz", "loopne", "loopnz"}, 1);
  expect({"ja", "jz", "jnle"}, 3);  // short, rel16, rel32
  expect({"push"}, 7);
  expect({"jmp"}, 9);  // with the far pointers in memory
  expect({"call"}, 8);
  // Three accumulator sizes, each with the port as a byte or in dx.
  expect({"in", "out"}, 6);
  expect({"mov"}, 24);  // with the six offset forms
  expect({"movsx", "movzx", "cmpxchg", "xadd"}, 3);
  expect({"xchg"}, 10);
  expect({"bt", "bts", "btr", "btc", "pop"}, 4);
  expect({"arpl", "bswap", "enter", "int", "ret", "retf", "retn"}, 1);
  expect({"lgdt", "lidt", "sgdt", "sidt", "sldt"}, 2);
  expect({"lldt", "ltr", "str", "verr", "verw", "lmsw", "smsw"}, 1);
  size_t total = 0;
  for (const auto& [name, n] : rows) total += static_cast<size_t>(n);
  EXPECT_EQ(total, earlier);
  EXPECT_EQ(rows.size(), 168u);
}

// The rows added to the earlier mnemonics and those of the added ones.
TEST(InstructionForms, AddedGroupsHaveTheirRows) {
  std::map<std::string, int> rows;
  // Counting starts where EarlierRows stops, so a mnemonic with rows in both parts shows only its
  // added ones here: imul has 5 rows in the earlier part and 8 in this one.
  for (size_t i = EarlierRows(); i < InstructionForms().size(); ++i) ++rows[std::string(InstructionForms()[i].name)];
  auto expect = [&](std::initializer_list<const char*> names, int count) {
    for (const char* n : names) EXPECT_EQ(rows[n], count) << n;
  };
  // Four rows take one register and an immediate, and four take a separate source. Each four
  // covers two register sizes with a byte or a full-size immediate.
  expect({"imul"}, 8);
  expect({"test"}, 3);
  expect({"mov", "loop", "loope", "loopz", "loopne", "loopnz"}, 2);
  expect({"lar", "lsl", "str", "smsw"}, 1);
  expect({"shld", "shrd"}, 4);
  expect({"cmpxchg8b", "ldmxcsr", "stmxcsr", "fbld", "fbstp", "fstcw", "fnstcw", "fldcw"}, 2);
  expect({"invlpg", "clflush", "prefetchnta", "prefetcht0", "prefetcht1", "prefetcht2", "prefetch", "prefetchw",
          "fxsave", "fxrstor", "fstenv", "fnstenv", "fldenv", "fsave", "fnsave", "frstor"}, 1);
  // One row for each element size: byte, word and doubleword.
  expect({"movs", "cmps", "lods", "stos", "scas", "ins", "outs"}, 3);
  expect({"fadd", "fmul", "fsub", "fsubr", "fdiv", "fdivr"}, 5);
  expect({"faddp", "fmulp", "fsubp", "fsubrp", "fdivp", "fdivrp"}, 2);
  expect({"fiadd", "fimul", "ficom", "ficomp", "fisub", "fisubr", "fidiv", "fidivr"}, 2);
  expect({"fcom", "fcomp", "fld", "fstp"}, 4);
  expect({"fucom", "fucomp", "fcomi", "fcomip", "fucomi", "fucomip", "fcmovb", "fcmove", "fcmovbe", "fcmovu",
          "fcmovnb", "fcmovne", "fcmovnbe", "fcmovnu"}, 2);
  expect({"ffree", "ffreep"}, 1);
  expect({"fxch", "fst", "fild", "fistp", "fstsw", "fnstsw"}, 3);
  expect({"fist"}, 2);
  // The lists above name all 92, so an added mnemonic that they leave out shows up here.
  EXPECT_EQ(rows.size(), 80u + 12u);  // the added mnemonics and the earlier ones with added rows
}

TEST(InstructionForms, SampleRowsOfEachGroup) {
  std::set<std::string> all;
  for (const InstructionForm& f : InstructionForms()) all.insert(Describe(f));
  // Each sample is the exact text of Describe. The x87 rows deserve care, because the opcodes for
  // subtraction and division change places with the destination: "fsub 23,22" is D8 E0, but "fsub
  // 22,23" is DC E8, and DC E0 belongs to fsubr.
  const char* samples[] = {
      "add 12,7: 04 enc=0",           "sbb 13,8: 1D enc=0",           "xor 14,9: 35 enc=0",
      "add 5,7: 83 enc=1 sx",         "cmp 6,7: 83 /7 enc=1 sx",      "and 4,7: 80 /4 enc=1",
      "or 6,9: 81 /1 enc=1",          "adc 1,4: 12 enc=1",            "sub 3,6: 2B enc=1",
      "test 13,8: A9 enc=0",          "test 5,8: F7 enc=1",           "test 4,1: 84 enc=1",
      "sar 4,19: D2 /7 enc=1",        "rcl 6,7: C1 /2 enc=1",         "idiv 6,0: F7 /7 enc=1",
      "imul 3,6: 0F AF enc=1",        "dec 2,0: 48 enc=16",           "inc 4,0: FE enc=1",
      "bound 2,5: 62 enc=1",          "lss 3,6: 0F B2 enc=1",         "cmovnbe 3,6: 0F 47 enc=1",
      "cmovpo 2,5: 0F 4B enc=1",      "setpo 4,0: 0F 9B enc=1",       "setge 4,0: 0F 9D enc=1",
      "jnle 7,0: 7F enc=2",           "jnle 8,0: 0F 8F enc=4",        "jo 9,0: 0F 80 enc=8",
      "jcxz 7,0: E3 enc=2",           "loopnz 7,0: E0 enc=2",         "jmp 7,0: EB enc=2",
      "jmp 5,0: FF /4 enc=1",         "jmp 11,0: EA enc=0",           "call 9,0: E8 enc=8",
      "call 10,0: 9A enc=0",          "jmp 20,0: FF /5 enc=1",        "call 21,0: FF /3 enc=1",
      "retn 8,0: C2 enc=0",          "mov 5,16: 8C enc=1 regsize",           "mov 17,6: 0F 22 enc=1",
      "mov 6,18: 0F 21 enc=1",        "mov 3,9: B8 enc=16",           "movzx 3,5: 0F B7 enc=1",
      "movsx 2,4: 0F BE enc=1",       "xchg 3,14: 90 enc=16",         "xchg 4,1: 86 enc=1",
      "cmpxchg 6,3: 0F B1 enc=1",     "xadd 4,1: 0F C0 enc=1",        "bts 6,7: 0F BA /5 enc=1",
      "btc 5,2: 0F BB enc=1",         "arpl 5,2: 63 enc=1 nosize",           "bswap 3,0: 0F C8 enc=16",
      "enter 8,7: C8 enc=0",          "int 7,0: CD enc=0",            "retf 8,0: CA enc=0",
      "in 14,7: E5 enc=0",            "out 15,12: EE enc=0",          "pop 6,0: 8F enc=1",
      "push 7,0: 6A enc=0 sx",        "push 3,0: 50 enc=16",          "lidt 6,0: 0F 01 /3 enc=1",
      "sldt 5,0: 0F 00 enc=1 regsize", "smsw 5,0: 0F 01 /4 enc=1 regsize", "verw 5,0: 0F 00 /5 enc=1 nosize",
      "lldt 5,0: 0F 00 /2 enc=1 nosize", "str 5,0: 0F 00 /1 enc=1 regsize", "shl 5,27: D1 /4 enc=1",
      "rcr 4,27: D0 /3 enc=1",        "sar 6,27: D1 /7 enc=1",        "mov 12,28: A0 enc=64",
      "mov 14,30: A1 enc=64",         "mov 29,13: A3 enc=64",         "mov 28,12: A2 enc=64",
      // The added groups.
      "imul 2,7: 6B enc=1 sx twice",  "imul 3,9: 69 enc=1 twice",     "imul 2,5,7: 6B enc=1 sx",
      "imul 3,6,9: 69 enc=1",         "test 1,4: 84 enc=1",           "mov 6,16: 8C enc=1",
      "mov 16,6: 8E enc=1",       "loopne 7,3: E0 enc=2",         "lsl 3,5: 0F 03 enc=1",
      "str 6,0: 0F 00 /1 enc=1",  "shld 5,2,7: 0F A4 enc=1",      "shrd 6,3,19: 0F AD enc=1",
      "cmpxchg8b 24,0: 0F C7 /1 enc=1 nosize", "invlpg 26,0: 0F 01 /7 enc=1 nosize",
      "stmxcsr 6,0: 0F AE /3 enc=1 nosize",    "prefetcht2 26,0: 0F 18 /3 enc=1 nosize",
      "movs 4,4: A4 enc=32",          "cmps 6,6: A7 enc=32",          "scas 5,0: AF enc=32",
      "ins 4,15: 6C enc=32",          "outs 15,6: 6F enc=32",
      "fadd 6,0: D8 enc=1 nosize", "fsub 24,0: DC /4 enc=1 nosize", "fsub 23,22: D8 E0 enc=16",
      "fsub 22,23: DC E8 enc=16",     "fsubr 22,23: DC E0 enc=16",    "fdivr 22,0: D8 F8 enc=16",
      "fdiv 22,23: DC F8 enc=16",     "fsubp 22,23: DE E8 enc=16",    "fsubrp 22,0: DE E0 enc=16",
      "fdivrp 22,23: DE F0 enc=16",   "fmulp 22,0: DE C8 enc=16",     "fidivr 5,0: DE /7 enc=1 nosize",
      "ficom 6,0: DA /2 enc=1 nosize", "fcomp 22,0: D8 D8 enc=16", "fcom 24,0: DC /2 enc=1 nosize",
      "fucomp 23,22: DD E8 enc=16",   "fcomip 22,0: DF F0 enc=16",    "fcmovnbe 23,22: DB D0 enc=16",
      "ffreep 22,0: DF C0 enc=16",    "fxch 22,23: D9 C8 enc=16",     "fld 25,0: DB /5 enc=1 nosize",
      "fstp 25,0: DB /7 enc=1 nosize", "fst 22,0: DD D0 enc=16",  "fstp 22,0: DD D8 enc=16",
      "fld 22,0: D9 C0 enc=16",       "fild 24,0: DF /5 enc=1 nosize", "fistp 24,0: DF /7 enc=1 nosize",
      "fist 6,0: DB /2 enc=1 nosize", "fbstp 25,0: DF /6 enc=1 nosize",
      "fstsw 13,0: DF E0 enc=0 wait nosize", "fnstsw 26,0: DD /7 enc=1 nosize",
      "fstcw 5,0: D9 /7 enc=1 wait nosize", "fldcw 26,0: D9 /5 enc=1 nosize",
      "fsave 26,0: DD /6 enc=1 wait nosize", "fldenv 26,0: D9 /4 enc=1 nosize",
  };
  // This finds rows that are missing or changed. A surplus row goes unnoticed here and is left to
  // the row counts.
  for (const char* s : samples) EXPECT_TRUE(all.count(s)) << "missing row: " << s;
}

TEST(InstructionForms, TableRules) {
  // The key is the name and the three kinds without the opcode. Selection takes the first row that
  // fits, so a second row with the same kinds could never be chosen.
  std::set<std::tuple<std::string, uint32_t, uint32_t, uint32_t>> seen;
  int relative = 0;
  for (std::string_view m : FormMnemonics()) relative += HasRelativeForm(m) ? 1 : 0;
  // The 30 conditional jumps, jcxz and jecxz, jmp and call, and the five loop mnemonics.
  EXPECT_EQ(relative, 39);
  for (const InstructionForm& f : InstructionForms()) {
    EXPECT_TRUE(seen.insert({std::string(f.name), f.kind1, f.kind2, f.kind3}).second) << "duplicate " << Describe(f);
    // Kind 0 means no operand, so the kinds must fill from the left: once one is 0, those after it
    // are 0 too.
    EXPECT_FALSE(f.kind1 == 0 && f.kind2 != 0) << Describe(f);
    EXPECT_FALSE(f.kind2 == 0 && f.kind3 != 0) << Describe(f);
    // The two ranges rely on the numeric order of the kind constants. A new kind placed inside
    // either range would count as memory in the rules below. Kinds that accept a register or
    // memory count as memory here.
    auto memory = [](uint32_t k) { return (k >= KIND_RM8 && k <= KIND_RM32) || (k >= KIND_RM64 && k <= KIND_MEM); };
    // Only a string instruction names two memory operands (ds:si and es:di).
    if (!(f.encoding & ENC_STRING)) {
      // A ModRM byte can describe one memory operand, so no ordinary instruction can encode two.
      EXPECT_FALSE(memory(f.kind1) && memory(f.kind2)) << Describe(f);
    }
    // A row that fixes its memory's width has no register operand there.
    if (f.kind1 >= KIND_RM64 && f.kind1 <= KIND_MEM) {
      EXPECT_EQ(f.rm_access, RmAccess::kMemoryOnly) << Describe(f);
    }
    // Only the status-word store waits without a memory operand.
    if (f.wait) {
      EXPECT_TRUE(memory(f.kind1) || f.kind1 == KIND_AX) << Describe(f);
    }
    if (f.register_twice) {
      // The one register operand is also used as the source, as when "imul ax, 5" is encoded like
      // "imul ax, ax, 5", so the first operand has to be a plain register.
      EXPECT_TRUE(f.kind1 == KIND_R16 || f.kind1 == KIND_R32) << Describe(f);
    }
    int flags = 0;
    for (uint32_t e : {ENC_MODRM, ENC_REL8, ENC_REL16, ENC_REL32, ENC_REG_IN_OPCODE, ENC_STRING, ENC_MOFFS})
      flags += (f.encoding & e) ? 1 : 0;
    // Each flag names a different way to encode an operand, and a row can use one of them at most.
    // None is allowed as well: "int 7,0: CD enc=0" has just an immediate after its opcode.
    EXPECT_LE(flags, 1) << Describe(f);
    // The limit holds for rows with operands; a simple instruction such as sfence has three opcode
    // bytes.
    EXPECT_TRUE(f.opcode_length == 1 || f.opcode_length == 2) << Describe(f);
  }
}

// Form selection takes a mnemonic's first row that the operands fit: the
// shorter encodings stand before the general ones they shorten.
TEST(InstructionForms, ShorterFormsStandFirst) {
  // Gives the position of a row among the rows of its own mnemonic, not in the whole table. These
  // positions can be compared only within one mnemonic.
  auto at = [](std::string_view name, uint32_t k1, uint32_t k2, uint32_t k3 = 0) {
    const MnemonicInfo* info = FindMnemonic(name);
    for (size_t i = 0; info != nullptr && i < info->forms.size(); ++i) {
      const InstructionForm& f = *info->forms[i];
      if (f.kind1 == k1 && f.kind2 == k2 && f.kind3 == k3) return static_cast<int>(i);
    }
    // The explicit failure is needed: -1 is less than any position, so a missing row on the left
    // of a comparison would otherwise let it pass.
    ADD_FAILURE() << "no row " << name << " " << k1 << "," << k2;
    return -1;
  };
  for (const char* m : {"add", "or", "adc", "sbb", "and", "sub", "xor", "cmp"}) {
    // the sign-extended byte (83), then the accumulator (04, 05), then 80 and 81
    EXPECT_LT(at(m, KIND_RM16, KIND_IMM8), at(m, KIND_AX, KIND_IMM16)) << m;
    // For "add eax, 5" the sign-extended form 83 C0 05 takes three bytes and the accumulator form
    // with a full immediate five, so the first must win when the value fits a byte.
    EXPECT_LT(at(m, KIND_RM32, KIND_IMM8), at(m, KIND_EAX, KIND_IMM32)) << m;
    // For al there is no shorter sign-extended form, and the accumulator row comes first: 04 05
    // has two bytes where 80 C0 05 has three.
    EXPECT_LT(at(m, KIND_AL, KIND_IMM8), at(m, KIND_RM8, KIND_IMM8)) << m;
    EXPECT_LT(at(m, KIND_AX, KIND_IMM16), at(m, KIND_RM16, KIND_IMM16)) << m;
    EXPECT_LT(at(m, KIND_EAX, KIND_IMM32), at(m, KIND_RM32, KIND_IMM32)) << m;
  }
  EXPECT_LT(at("test", KIND_AL, KIND_IMM8), at("test", KIND_RM8, KIND_IMM8));
  EXPECT_LT(at("test", KIND_EAX, KIND_IMM32), at("test", KIND_RM32, KIND_IMM32));
  // A count of 1 also fits the row for a byte immediate. If that row stood first, "shl ax, 1"
  // would become C1 E0 01 and the shorter D1 E0 would never be used.
  for (const char* m : {"rol", "ror", "rcl", "rcr", "shl", "sal", "shr", "sar"})
    for (uint32_t rm : {KIND_RM8, KIND_RM16, KIND_RM32}) EXPECT_LT(at(m, rm, KIND_ONE), at(m, rm, KIND_IMM8)) << m;
  for (const char* m : {"push", "pop", "inc", "dec"}) {
    // A register fits its r/m row too, so the one-byte form with the register in the opcode has to
    // be met first: "push ax" is 50 there and takes two bytes with a ModRM byte.
    EXPECT_LT(at(m, KIND_R16, 0), at(m, KIND_RM16, 0)) << m;
    EXPECT_LT(at(m, KIND_R32, 0), at(m, KIND_RM32, 0)) << m;
  }
  EXPECT_LT(at("push", KIND_IMM8, 0), at("push", KIND_IMM16, 0));
  // A bare address fits both rows. The A0 to A3 forms need no ModRM byte but work with the
  // accumulator alone, so they go before the general move.
  EXPECT_LT(at("mov", KIND_AL, KIND_MOFFS8), at("mov", KIND_R8, KIND_RM8));
  EXPECT_LT(at("mov", KIND_MOFFS32, KIND_EAX), at("mov", KIND_RM32, KIND_R32));
  EXPECT_LT(at("mov", KIND_R16, KIND_IMM16), at("mov", KIND_RM16, KIND_IMM16));
  EXPECT_LT(at("xchg", KIND_R16, KIND_AX), at("xchg", KIND_R16, KIND_RM16));
  // Between two registers both rows give the same length, so this order fixes which bytes are
  // emitted and not how many.
  EXPECT_LT(at("xchg", KIND_R16, KIND_RM16), at("xchg", KIND_RM16, KIND_R16));
  EXPECT_LT(at("imul", KIND_R16, KIND_IMM8), at("imul", KIND_R16, KIND_IMM16));
  EXPECT_LT(at("imul", KIND_R32, KIND_RM32, KIND_IMM8), at("imul", KIND_R32, KIND_RM32, KIND_IMM32));
  // With st0 as both operands either row would fit, and this order decides that the one with the
  // general register first is taken.
  EXPECT_LT(at("fadd", KIND_ST, KIND_ST0), at("fadd", KIND_ST0, KIND_ST));
}

// A mnemonic's entry holds all of its rows, in table order: form selection
// takes the first of them that the operands fit.
TEST(InstructionForms, EntryHoldsTheRowsInTableOrder) {
  for (std::string_view m : FormMnemonics()) {
    const MnemonicInfo* info = FindMnemonic(m);
    // An assertion, not an expectation, because the entry is dereferenced below.
    ASSERT_NE(info, nullptr) << m;
    std::vector<const InstructionForm*> rows;
    for (const InstructionForm& f : InstructionForms())
      if (f.name == m) rows.push_back(&f);
    // The elements are pointers, so equality means the same rows at the same addresses. An entry
    // that pointed to copies of the rows would fail even with equal contents.
    EXPECT_EQ(info->forms, rows) << m;
  }
}

// The rows looked at for a first operand of a kind: every row whose first
// operand that kind may be, in table order, and no other. (A register as its
// r/m row, al as a register of any size, a value as any immediate and as the
// 1 of a shift, memory of any size as the bare address of mov's A0 to A3.)
TEST(InstructionForms, RowsForTheKindOfTheFirstOperand) {
  for (std::string_view m : FormMnemonics()) {
    const MnemonicInfo& info = *FindMnemonic(m);
    // Every kind is tried, including 0 for no operand and kinds that no row of the mnemonic
    // accepts; for those the result has to be empty.
    for (uint32_t kind = 0; kind < kOperandKinds; ++kind) {
      std::vector<const InstructionForm*> rows;
      for (const InstructionForm* f : info.forms)
        if (KindMayStand(f->kind1, kind)) rows.push_back(f);
      // The expected rows come from a plain pass over all forms with KindMayStand, so a row that
      // the lookup drops, adds or moves shows as a difference.
      const auto looked_at = info.FormsForFirstKind(kind);
      EXPECT_EQ(std::vector<const InstructionForm*>(looked_at.begin(), looked_at.end()), rows) << m << " " << kind;
    }
  }
  // The comparison above trusts KindMayStand on both sides, so its answers are pinned down here by
  // hand. Each case gives the kind of the row, the kind of the operand and whether they may match.
  // The relation is not symmetric: a 16-bit register may stand in a 16-bit r/m row, but an r/m
  // operand may not stand in a register row.
  const std::tuple<uint32_t, uint32_t, bool> cases[] = {
      {KIND_RM16, KIND_R16, true},   {KIND_RM16, KIND_R32, false}, {KIND_RM32, KIND_RM32, true},
      {KIND_AL, KIND_R32, true},     {KIND_CL, KIND_R8, true},     {KIND_AL, KIND_RM8, false},
      {KIND_ONE, KIND_IMM8, true},   {KIND_IMM32, KIND_IMM8, true}, {KIND_IMM8, KIND_IMM32, true},
      {KIND_MOFFS16, KIND_RM16, true}, {KIND_MEM, KIND_RM64, true}, {KIND_ST0, KIND_ST, true},
      {KIND_SREG, KIND_R16, false},  {KIND_NONE, KIND_IMM8, false}, {KIND_R16, KIND_RM16, false},
  };
  for (const auto& [want, kind, may] : cases) EXPECT_EQ(KindMayStand(want, kind), may) << want << " " << kind;
}

TEST(SimpleInstructions, NamesAndOperandSizes) {
  std::set<std::string> names;
  int sized16 = 0, sized32 = 0;
  for (const SimpleInstruction& s : SimpleInstructions()) {
    // The insertion fails for a name already present, so a mnemonic has a single row in this
    // table.
    EXPECT_TRUE(names.insert(std::string(s.name)).second) << s.name;
    // The comparison adds 1 or 0.
    sized16 += s.size == 16;
    sized32 += s.size == 32;
  }
  EXPECT_EQ(names.size(), 166u);
  EXPECT_EQ(sized16, 14);
  EXPECT_EQ(sized32, 14);
  // The upper-case spelling shows that the lookup ignores case.
  EXPECT_EQ(FindSimpleInstruction("CWDE").size, 32);
  EXPECT_EQ(FindSimpleInstruction("fwait").size, 0);
  // The mode decides these; the w and d spellings force a size.
  for (const char* m : {"iret", "pusha", "popa", "pushf", "popf"}) {
    // Size 0 leaves the choice to the mode: iret has 0, iretw 16 and iretd 32.
    EXPECT_EQ(FindSimpleInstruction(m).size, 0) << m;
    EXPECT_EQ(FindSimpleInstruction(std::string(m) + "w").size, 16) << m;
    EXPECT_EQ(FindSimpleInstruction(std::string(m) + "d").size, 32) << m;
  }
  // A name without a row here answers with an opcode length of 0, which is how to tell that it was
  // not found.
  EXPECT_EQ(FindSimpleInstruction("mov").opcode_length, 0);
  // Data and definition keywords must stay out of the mnemonics, while prefixes such as rep and
  // lock count as known, in any case of letters.
  for (const char* m : {"db", "dw", "dd", "times", "equ", "desc", "tss"}) EXPECT_FALSE(IsKnownMnemonic(m)) << m;
  for (const char* m : {"rep", "LOCK", "push", "Nop", "ret"}) EXPECT_TRUE(IsKnownMnemonic(m)) << m;
  // The rows added after the earlier table.
  EXPECT_EQ(FindSimpleInstruction("int3").opcode[0], 0xCC);
  EXPECT_EQ(FindSimpleInstruction("xlatb").opcode[0], 0xD7);
  // The first byte of pause is a prefix, and the second is the opcode of nop.
  EXPECT_EQ(FindSimpleInstruction("pause").opcode[1], 0x90);
  EXPECT_EQ(FindSimpleInstruction("sfence").opcode_length, 3);
  // Mnemonics with a zero-operand row and operand forms: one entry each.
  for (const char* m : {"fcom", "fxch", "faddp", "fucomp", "fsubrp"}) {
    const MnemonicInfo* info = FindMnemonic(m);
    ASSERT_NE(info, nullptr) << m;
    // Both parts have to hang on the same entry: the row used when no operands are written, and
    // the forms used when there are some.
    EXPECT_NE(info->simple, nullptr) << m;
    EXPECT_FALSE(info->forms.empty()) << m;
  }
}

}  // namespace
}  // namespace vesk
