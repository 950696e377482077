#include "operands/registers.h"

#include "driver/error.h"
#include "driver/text.h"

namespace vesk {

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
constexpr NamedRegister kControlRegisters[] = {{"cr0", 0}, {"cr2", 2}, {"cr3", 3}, {"cr4", 4}};
constexpr NamedRegister kDebugRegisters[] = {{"dr0", 0}, {"dr1", 1}, {"dr2", 2}, {"dr3", 3},
                                             {"dr4", 4}, {"dr5", 5}, {"dr6", 6}, {"dr7", 7}};

template <size_t N>
int FindNamed(const NamedRegister (&set)[N], std::string_view text) {
  for (const NamedRegister& r : set)
    if (EqualsNoCase(r.name, text)) return r.number;
  return -1;
}

}  // namespace

GeneralRegister FindGeneralRegister(std::string_view text) {
  if (text.size() < 2 || text.size() > 3) return {};
  for (int i = 0; i < 24; ++i) {
    if (EqualsNoCase(register_table[i].name, text)) return {8 << (i / 8), register_table[i].number};
  }
  return {};
}

int RegisterNumber(std::string_view name) {
  GeneralRegister r = FindGeneralRegister(name);
  if (r.size == 0) ReportError("Unable to find register, internal error");
  return r.number;
}

bool IsSegmentRegister(std::string_view text) { return FindNamed(kSegmentRegisters, text) >= 0; }
bool IsControlRegister(std::string_view text) { return FindNamed(kControlRegisters, text) >= 0; }
bool IsDebugRegister(std::string_view text) { return FindNamed(kDebugRegisters, text) >= 0; }

int SegmentRegisterField(std::string_view name) {
  int n = FindNamed(kSegmentRegisters, name);
  if (n < 0) ReportError("Invalid segment register, internal error\n");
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
