// Runs the case files in tests/cases: one statement (or a few, joined by
// " | ") per line with the bytes it must give or the error it must report:
//
//   mov ax, [bx+si+4] => 8B 40 04
//   jmp => error: You have entered arguments not possible for the instruction
//   x equ 5 | x equ 6 => error 2: Duplicate label name found
//
// "mode 16" and "mode 32" switch the mode of the cases that follow (a [BITS 32]
// line is put in front of each source); "org N" puts [ORG N] in front too.
// Lines starting with "#" are comments; "\n" in an expected message is a line break.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "driver/driver.h"
#include "driver/error.h"

namespace {

std::string Hex(const std::vector<uint8_t>& bytes) {
  std::string s;
  char buf[4];
  for (uint8_t b : bytes) {
    std::snprintf(buf, sizeof buf, "%02X", b);
    if (!s.empty()) s += ' ';
    s += buf;
  }
  return s;
}

// Expected bytes in hex; {NxHH} stands for N copies of the byte HH.
std::string NormaliseHex(const std::string& input) {
  std::string text;
  for (size_t i = 0; i < input.size(); ++i) {
    if (input[i] == '{') {
      size_t x = input.find('x', i), close = input.find('}', i);
      int n = std::stoi(input.substr(i + 1, x - i - 1));
      std::string byte = input.substr(x + 1, close - x - 1);
      for (int k = 0; k < n; ++k) text += byte + " ";
      i = close;
      continue;
    }
    text += input[i];
  }
  std::string s, digits;
  for (char c : text) {
    if (std::isxdigit(static_cast<unsigned char>(c))) digits += static_cast<char>(std::toupper(c));
  }
  for (size_t i = 0; i + 1 < digits.size(); i += 2) {
    if (!s.empty()) s += ' ';
    s += digits.substr(i, 2);
  }
  return s;
}

std::string Trim(const std::string& s) {
  size_t a = s.find_first_not_of(" \t\r");
  if (a == std::string::npos) return "";
  size_t b = s.find_last_not_of(" \t\r");
  return s.substr(a, b - a + 1);
}

void RunCaseFile(const std::filesystem::path& path) {
  std::ifstream in(path);
  ASSERT_TRUE(in) << path;
  std::string line;
  int line_no = 0;
  int mode = 16;
  std::string org;
  int cases = 0;
  while (std::getline(in, line)) {
    ++line_no;
    std::string t = Trim(line);
    if (t.empty() || t[0] == '#') continue;
    if (t == "mode 16" || t == "mode 32") {
      mode = t == "mode 32" ? 32 : 16;
      continue;
    }
    if (t.rfind("org ", 0) == 0 && t.find("=>") == std::string::npos) {
      org = t.substr(4);
      continue;
    }
    size_t arrow = t.rfind("=>");
    ASSERT_NE(arrow, std::string::npos) << path << ":" << line_no << ": no =>";
    std::string statement = Trim(t.substr(0, arrow));
    std::string expected = Trim(t.substr(arrow + 2));
    std::string source;
    int header = 0;
    if (mode == 32) {
      source += "[BITS 32]\n";
      ++header;
    }
    if (!org.empty()) {
      source += "[ORG " + org + "]\n";
      ++header;
    }
    for (size_t p = 0;;) {
      size_t bar = statement.find(" | ", p);
      source += statement.substr(p, bar == std::string::npos ? std::string::npos : bar - p);
      source += "\n";
      if (bar == std::string::npos) break;
      p = bar + 3;
    }
    ++cases;
    std::string where = path.filename().string() + ":" + std::to_string(line_no) + " [" + statement + "]";
    auto assemble = [&](vesk::PassPath pass_path) {
      try {
        return Hex(vesk::AssembleText(source, "case.asm", {}, pass_path).bytes);
      } catch (const vesk::AsmError& e) {
        return std::string("error ") + e.what();
      }
    };
    const std::string got = assemble(vesk::PassPath::kRecords);
    // Every statement assembled again in every pass gives what the records give.
    EXPECT_EQ(assemble(vesk::PassPath::kObvious), got) << where << " (every statement in every pass)";
    // Lexed and parsed ahead on threads, a few bytes a block: the same.
    EXPECT_EQ(assemble(vesk::PassPath::kReadAhead), got) << where << " (read ahead)";
    if (expected.rfind("error", 0) == 0) {
      size_t colon = expected.find(':');
      std::string message = Trim(expected.substr(colon + 1));
      std::string unescaped;
      for (size_t i = 0; i < message.size(); ++i) {
        if (message[i] == '\\' && i + 1 < message.size() && message[i + 1] == 'n') {
          unescaped += '\n';
          ++i;
        } else {
          unescaped += message[i];
        }
      }
      message = unescaped;
      std::string line_part = Trim(expected.substr(5, colon - 5));
      int expected_line = line_part.empty() ? -1 : std::stoi(line_part) + header;
      std::string prefix = "error case.asm:";
      bool ok = got.rfind(prefix, 0) == 0;
      if (ok) {
        size_t c2 = got.find(": ", prefix.size());
        int got_line = std::stoi(got.substr(prefix.size(), c2 - prefix.size()));
        std::string got_message = got.substr(c2 + 2);
        ok = got_message == message && (expected_line < 0 || got_line == expected_line);
      }
      EXPECT_TRUE(ok) << where << "\n  expected error: " << expected << "\n  got: " << got;
    } else {
      EXPECT_EQ(got, NormaliseHex(expected)) << where;
    }
  }
  EXPECT_GT(cases, 0) << path;
}

class CaseFile : public testing::TestWithParam<std::string> {};

TEST_P(CaseFile, AllCasesHold) { RunCaseFile(std::filesystem::path(VESK_CASES_DIR) / GetParam()); }

std::vector<std::string> CaseFiles() {
  std::vector<std::string> files;
  for (const auto& entry : std::filesystem::directory_iterator(VESK_CASES_DIR))
    if (entry.path().extension() == ".cases") files.push_back(entry.path().filename().string());
  std::sort(files.begin(), files.end());
  return files;
}

INSTANTIATE_TEST_SUITE_P(Cases, CaseFile, testing::ValuesIn(CaseFiles()),
                         [](const testing::TestParamInfo<std::string>& info) {
                           std::string name = info.param.substr(0, info.param.find('.'));
                           for (char& c : name)
                             if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                           return name;
                         });

}  // namespace
