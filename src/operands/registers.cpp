/*
 * Turns register names, in any letter case, into the numbers that go into machine code.
 * FindGeneralRegister decodes al through edi from their letters, while segment, control and debug
 * registers are looked up in small name lists through FindNamed. The yes-or-no functions only test
 * a name. RegisterNumber and the three field functions expect a name that was recognised before
 * and report an internal error for anything else.
 */
#include "operands/registers.h"

#include "driver/error.h"
#include "driver/text.h"

namespace vesk {

// A number names a register only together with its size: 4 is ah among the bytes but sp and esp
// among the wider registers.
const RegisterRecord register_table[25] = {
    {0, "al"},  {1, "cl"},  {2, "dl"},  {3, "bl"},  {4, "ah"},  {5, "ch"},  {6, "dh"},  {7, "bh"},
    {0, "ax"},  {1, "cx"},  {2, "dx"},  {3, "bx"},  {4, "sp"},  {5, "bp"},  {6, "si"},  {7, "di"},
    {0, "eax"}, {1, "ecx"}, {2, "edx"}, {3, "ebx"}, {4, "esp"}, {5, "ebp"}, {6, "esi"}, {7, "edi"},
    {0, ""},
};

namespace {

struct NamedRegister {
  std::string_view name;
  int number;
};

constexpr NamedRegister kSegmentRegisters[] = {{"es", 0}, {"cs", 1}, {"ss", 2}, {"ds", 3}, {"fs", 4}, {"gs", 5}};
// cr1 has no entry, so it is not recognised. The number is stored because it differs from the
// position: cr2 stands at index 1.
constexpr NamedRegister kControlRegisters[] = {{"cr0", 0}, {"cr2", 2}, {"cr3", 3}, {"cr4", 4}};
constexpr NamedRegister kDebugRegisters[] = {{"dr0", 0}, {"dr1", 1}, {"dr2", 2}, {"dr3", 3},
                                             {"dr4", 4}, {"dr5", 5}, {"dr6", 6}, {"dr7", 7}};

// Gives the number stored beside the name, or -1. It reads set[0], so a set needs at least one
// entry.
template <size_t N>
int FindNamed(const NamedRegister (&set)[N], std::string_view text) {
  // All names of a set have the same length.
  if (text.size() != set[0].name.size()) return -1;
  for (const NamedRegister& r : set)
    if (EqualsNoCase(r.name, text)) return r.number;
  return -1;
}

}  // namespace

namespace {

// The number of a 16-bit register name (two lower-case letters), or -1.
int Number16(char a, char b) {
  switch (a) {
    case 'a': return b == 'x' ? 0 : -1;
    case 'c': return b == 'x' ? 1 : -1;
    case 'd': return b == 'x' ? 2 : b == 'i' ? 7 : -1;
    case 'b': return b == 'x' ? 3 : b == 'p' ? 5 : -1;
    case 's': return b == 'p' ? 4 : b == 'i' ? 6 : -1;
    default: return -1;
  }
}

}  // namespace

// The names of register_table, decoded from their letters: this runs for
// every operand, so it does not scan the table.
GeneralRegister FindGeneralRegister(std::string_view text) {
  if (text.size() < 2 || text.size() > 3) return {};
  // The last two letters are a whole 16-bit name or the tail of a 32-bit one: EDI leaves d and i,
  // which give 7 with size 32.
  const char a = ToLowerAscii(text[text.size() - 2]);
  const char b = ToLowerAscii(text[text.size() - 1]);
  if (text.size() == 3) {
    if (ToLowerAscii(text[0]) != 'e') return {};
    int n = Number16(a, b);
    return n < 0 ? GeneralRegister{} : GeneralRegister{32, n};
  }
  if (b == 'l' || b == 'h') {
    int n = a == 'a' ? 0 : a == 'c' ? 1 : a == 'd' ? 2 : a == 'b' ? 3 : -1;
    if (n < 0) return {};
    // The high bytes follow the low ones: ch is 1 for the c, plus 4, so 5.
    return {8, b == 'h' ? n + 4 : n};
  }
  int n = Number16(a, b);
  return n < 0 ? GeneralRegister{} : GeneralRegister{16, n};
}

int RegisterNumber(std::string_view name) {
  GeneralRegister r = FindGeneralRegister(name);
  if (r.size == 0) ReportError("Unable to find register, internal error");
  return r.number;
}

bool IsSegmentRegister(std::string_view text) { return FindNamed(kSegmentRegisters, text) >= 0; }
bool IsControlRegister(std::string_view text) { return FindNamed(kControlRegisters, text) >= 0; }
bool IsDebugRegister(std::string_view text) { return FindNamed(kDebugRegisters, text) >= 0; }

int FpuRegisterNumber(std::string_view text) {
  if (text.size() != 3 || ToLowerAscii(text[0]) != 's' || ToLowerAscii(text[1]) != 't') return -1;
  if (text[2] < '0' || text[2] > '7') return -1;
  return text[2] - '0';
}

int SegmentRegisterField(std::string_view name) {
  int n = FindNamed(kSegmentRegisters, name);
  if (n < 0) ReportError("Invalid segment register, internal error\n");
  // Times 8 moves the number past the three r/m bits: gs is 5 and gives 40 (0x28).
  return n * 8;
}

int ControlRegisterField(std::string_view name) {
  int n = FindNamed(kControlRegisters, name);
  if (n < 0) ReportError("Invalid control register, internal error");
  return n * 8;
}

int DebugRegisterField(std::string_view name) {
  int n = FindNamed(kDebugRegisters, name);
  if (n < 0) ReportError("Invalid debug register, internal error");
  return n * 8;
}

}  // namespace vesk
