// The reference check's helper over the library:
//
//   reference_tool forms      prints the operand-form table, one row a line:
//                             name kind1 kind2 encoding sign_extended opcode-bytes kind3
//   reference_tool simple     prints the zero-operand table: name size opcode-bytes
//   reference_tool assemble   reads cases from standard input, one a line:
//                             id TAB mode TAB org TAB line1 | line2 | ...
//                             and assembles each case alone, printing
//                             id TAB OK TAB hex-bytes  or  id TAB ERR TAB message
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "driver/driver.h"
#include "driver/error.h"
#include "tables/instruction_tables.h"

namespace {

std::string Hex(const uint8_t* bytes, size_t n) {
  std::string s;
  char buf[4];
  for (size_t i = 0; i < n; ++i) {
    std::snprintf(buf, sizeof buf, "%02X", bytes[i]);
    s += buf;
  }
  return s;
}

std::vector<std::string> Split(const std::string& s, const std::string& sep) {
  std::vector<std::string> parts;
  size_t p = 0;
  for (;;) {
    size_t q = s.find(sep, p);
    parts.push_back(s.substr(p, q == std::string::npos ? std::string::npos : q - p));
    if (q == std::string::npos) break;
    p = q + sep.size();
  }
  return parts;
}

void PrintForms() {
  for (const vesk::InstructionForm& f : vesk::InstructionForms()) {
    std::cout << f.name << ' ' << f.kind1 << ' ' << f.kind2 << ' ' << f.encoding << ' '
              << (f.sign_extended_imm ? 1 : 0) << ' ' << Hex(f.opcode, f.opcode_length) << ' ' << f.kind3 << '\n';
  }
}

void PrintSimple() {
  for (const vesk::SimpleInstruction& s : vesk::SimpleInstructions())
    std::cout << s.name << ' ' << int{s.size} << ' ' << Hex(s.opcode, s.opcode_length) << '\n';
}

void AssembleCases() {
  std::string line;
  std::string source;
  while (std::getline(std::cin, line)) {
    if (line.empty()) continue;
    std::vector<std::string> f = Split(line, "\t");
    if (f.size() < 4) {
      std::cout << (f.empty() ? "?" : f[0]) << "\tERR\tmalformed case line\n";
      continue;
    }
    source.clear();
    if (f[1] == "32") source += "[BITS 32]\n";
    if (!f[2].empty()) source += "[ORG " + f[2] + "]\n";
    for (const std::string& l : Split(f[3], " | ")) source += l + "\n";
    // Both ways: from the records and with every statement assembled in
    // every pass; they must agree.
    auto assemble = [&](vesk::PassPath path) {
      try {
        vesk::AssembleResult r = vesk::AssembleText(source, "case.asm", {}, path);
        return "OK\t" + Hex(r.bytes.data(), r.bytes.size());
      } catch (const vesk::AsmError& e) {
        return std::string("ERR\t") + e.what();
      }
    };
    const std::string records = assemble(vesk::PassPath::kRecords);
    const std::string obvious = assemble(vesk::PassPath::kObvious);
    if (records != obvious)
      std::cout << f[0] << "\tERR\tthe records give " << records << " and every statement again gives " << obvious << '\n';
    else
      std::cout << f[0] << '\t' << records << '\n';
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::ios::sync_with_stdio(false);
  std::string command = argc > 1 ? argv[1] : "";
  if (command == "forms") PrintForms();
  else if (command == "simple") PrintSimple();
  else if (command == "assemble") AssembleCases();
  else {
    std::cerr << "usage: reference_tool forms|simple|assemble\n";
    return 2;
  }
  return 0;
}
