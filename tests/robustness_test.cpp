// Robustness: inputs far larger or stranger than real sources still end in
// bytes or in one report, and the program keeps its contract for any source:
// exit 0 with the output written, or exit 1 with one report and the output
// file as it was before the run.
//
// The large inputs here are not timed; work that grows faster than linearly
// with them shows as a test that does not finish.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "driver/driver.h"
#include "driver/error.h"

namespace {

namespace fs = std::filesystem;

// The bytes of a source, or "error: message" for its report.
std::string Outcome(const std::string& source, std::vector<uint8_t>* bytes = nullptr) {
  // Only AsmError becomes a result string. An exception of another type leaves the function and
  // fails the test that called it.
  try {
    vesk::AssembleResult r = vesk::AssembleText(source, "big.asm");
    // The vector is replaced on success alone. After an error it still holds the bytes of the
    // previous source, which is why callers assert "ok" before they compare bytes.
    if (bytes != nullptr) *bytes = std::move(r.bytes);
    return "ok";
  } catch (const vesk::AsmError& e) {
    std::string report = e.what();
    const std::string prefix = "big.asm:";
    // A report that names another file, or no file, turns into a text that starts with "bad
    // report", so it matches neither an expected message nor the bare "error: " prefix.
    if (report.rfind(prefix, 0) != 0) return "bad report: " + report;
    // The first ": " is the one behind the line number, since the colon after the file name is
    // followed by a digit. "big.asm:1: Unknown instruction: w0" becomes "error: Unknown
    // instruction: w0"; later colons stay in the message.
    return "error: " + report.substr(report.find(": ") + 2);
  }
}

std::string Repeat(const std::string& s, size_t n) {
  std::string out;
  out.reserve(s.size() * n);
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

constexpr size_t kMegabyte = 1 << 20;

TEST(LargeInput, MegabyteLines) {
  std::vector<uint8_t> bytes;
  ASSERT_EQ(Outcome("db '" + std::string(kMegabyte, 'a') + "'\n", &bytes), "ok");
  EXPECT_EQ(bytes, std::vector<uint8_t>(kMegabyte, 'a'));
  ASSERT_EQ(Outcome("nop ; " + std::string(kMegabyte, 'x') + "\n", &bytes), "ok");
  EXPECT_EQ(bytes, std::vector<uint8_t>{0x90});
  ASSERT_EQ(Outcome(std::string(kMegabyte, ' ') + "nop" + std::string(kMegabyte, '\t') + "\n", &bytes), "ok");
  EXPECT_EQ(bytes, std::vector<uint8_t>{0x90});
  // Seven characters are the length of "error: ", so any well-formed report passes here, whatever
  // its message.
  EXPECT_EQ(Outcome("nop " + std::string(kMegabyte, 'x') + "\n").substr(0, 7), "error: ");
  // The chain adds up to 524288 + 1 = 524289, more than the 65535 that ax can hold. The expected
  // report is about the arguments, so the half million additions themselves must be worked through
  // without a complaint.
  EXPECT_EQ(Outcome("mov ax, " + Repeat("1+", kMegabyte / 2) + "1\n"),
            "error: You have entered arguments not possible for the instruction");
  EXPECT_EQ(Outcome("mov ax, " + std::string(kMegabyte, '[') + "bx]\n"), "error: Invalid arguments in memory operand");
  EXPECT_EQ(Outcome("mov ax, " + Repeat("[x:", kMegabyte / 3) + "\n"), "error: Invalid arguments in memory operand");
  // Forty characters are exactly the length of the expected text; what the report says after it is
  // left open.
  EXPECT_EQ(Outcome("jmp " + Repeat("x:", kMegabyte / 2) + "5\n").substr(0, 40),
            "error: Unexpected text after the operand");
  EXPECT_EQ(Outcome("mov ax, " + Repeat("es:", kMegabyte / 3) + "[bx]\n"), "error: Invalid arguments in memory operand");
}

TEST(LargeInput, LongNames) {
  const std::string name(100000, 'n');
  std::vector<uint8_t> bytes;
  // The label stands at offset 0, so label+2 is the word 2, stored low byte first as 02 00.
  ASSERT_EQ(Outcome(name + ": dw " + name + "+2\n", &bytes), "ok");
  EXPECT_EQ(bytes, (std::vector<uint8_t>{0x02, 0x00}));
  ASSERT_EQ(Outcome(name + " equ 0x1234\nmov ax, " + name + "\n", &bytes), "ok");
  EXPECT_EQ(bytes, (std::vector<uint8_t>{0xB8, 0x34, 0x12}));
  ASSERT_EQ(Outcome(name + " tss\ndw " + name + ".io\n", &bytes), "ok");
  // The structure takes 104 bytes and the dw after it two more. The word therefore starts at index
  // 104, and its low byte is the offset of the io field, 102.
  ASSERT_EQ(bytes.size(), 106u);
  EXPECT_EQ(bytes[104], 102);
  EXPECT_EQ(Outcome(name + ":\n" + name + ":\n"), "error: Duplicate label name found");
}

TEST(LargeInput, HugeDataStatements) {
  constexpr size_t kItems = 100000;
  std::string db = "db ", dw = "dw ", dd = "x: dd ";
  std::vector<uint8_t> want_db, want_dw, want_dd;
  // The three statements and the bytes expected of them grow side by side, one item per round, so
  // they cannot drift apart in length.
  for (size_t i = 0; i < kItems; ++i) {
    const char* sep = i == 0 ? "" : ", ";
    db.append(sep).append(std::to_string(i % 256));
    want_db.push_back(static_cast<uint8_t>(i % 256));
    dw.append(sep).append(std::to_string(i % 65536));
    // The casts drop the bits above 16, just as the remainder does in the text: item 65537 is
    // written as 1 and expected as 01 00.
    want_dw.push_back(static_cast<uint8_t>(i));
    want_dw.push_back(static_cast<uint8_t>(i >> 8));
    // The label x belongs to this very statement and stands at offset 0, so item i has the value
    // 2i. Item 300 is 600, or 0x258, and gives 58 02 00 00.
    dd.append(sep).append("x+").append(std::to_string(i)).append("*2");
    for (int b = 0; b < 4; ++b) want_dd.push_back(static_cast<uint8_t>((i * 2) >> (8 * b)));
  }
  std::vector<uint8_t> bytes;
  ASSERT_EQ(Outcome(db + "\n", &bytes), "ok");
  EXPECT_EQ(bytes, want_db);
  ASSERT_EQ(Outcome(dw + "\n", &bytes), "ok");
  EXPECT_EQ(bytes, want_dw);
  ASSERT_EQ(Outcome(dd + "\n", &bytes), "ok");
  EXPECT_EQ(bytes, want_dd);
  ASSERT_EQ(Outcome("db " + Repeat("'ab', ", kItems) + "'c'\n", &bytes), "ok");
  // Each 'ab' gives two bytes and the closing 'c' one: 200001 in all.
  EXPECT_EQ(bytes.size(), 2 * kItems + 1);
  ASSERT_EQ(Outcome("times 3 " + db + "\n", &bytes), "ok");
  EXPECT_EQ(bytes.size(), 3 * kItems);
}

TEST(LargeInput, DeepNesting) {
  const size_t n = 100000;
  EXPECT_EQ(Outcome("dd " + std::string(n, '(') + "1" + std::string(n, ')') + "\n"),
            "error: Parentheses nested too deeply");
  EXPECT_EQ(Outcome("times " + std::string(n, '(') + "1" + std::string(n, ')') + " nop\n"),
            "error: Parentheses nested too deeply");
  // Nothing closes these parentheses, yet the depth is reported and not the imbalance: the limit
  // must act while the parentheses are still being opened. The next case has only ten, stays
  // within the limit and gets the other report.
  EXPECT_EQ(Outcome("dd " + std::string(n, '(') + "1\n"), "error: Parentheses nested too deeply");
  EXPECT_EQ(Outcome("dd " + std::string(10, '(') + "1\n"), "error: Unbalanced parentheses in expression");
  // Each pair closes before the next one opens, so the depth never exceeds one. The limit has to
  // count open parentheses, not all those seen in the expression.
  EXPECT_EQ(Outcome("dd " + Repeat("(1)+", n) + "1\n").substr(0, 2), "ok");
  std::string words;
  for (size_t i = 0; i < n; ++i) words.append("w").append(std::to_string(i)).append(" ");
  EXPECT_EQ(Outcome(words + "\n"), "error: Unknown instruction: w0");
  // Repeated prefixes and, below, repeated minus signs are accepted at a length where parentheses
  // and times are refused, so neither may use up stack or a nesting level for each repetition.
  EXPECT_EQ(Outcome(Repeat("rep ", n) + "movsb\n"), "ok");
  // Carried out, this would ask for 2 to the power of 100000 instructions, so the refusal must
  // come from the nesting and not from counting the output.
  EXPECT_EQ(Outcome(Repeat("times 2 ", n) + "nop\n"), "error: Statement nested too deeply");
  EXPECT_EQ(Outcome("dd " + std::string(n, '-') + "-1\n"), "ok");
}

TEST(LargeInput, LongNumbers) {
  std::vector<uint8_t> bytes;
  // Leading zeros add no value, so a limit on numbers has to look at the value and not at the
  // count of digits. The nines below have as many digits and are refused.
  ASSERT_EQ(Outcome("dd " + std::string(100000, '0') + "7\n", &bytes), "ok");
  EXPECT_EQ(bytes, (std::vector<uint8_t>{7, 0, 0, 0}));
  ASSERT_EQ(Outcome("dd 0x" + std::string(100000, '0') + "7\n", &bytes), "ok");
  EXPECT_EQ(bytes, (std::vector<uint8_t>{7, 0, 0, 0}));
  EXPECT_EQ(Outcome("dd " + std::string(100000, '9') + "\n"), "error: Number too large");
  EXPECT_EQ(Outcome("jmp " + std::string(100000, '1') + ":" + std::string(100000, '1') + "\n"),
            "error: Number too large");
}

TEST(LargeInput, ManyLines) {
  std::string source = "[BITS 32]\n";  // the code runs past 64 KiB
  constexpr int kLines = 100000;
  for (int i = 0; i < kLines; ++i) {
    // Each round emits a two-byte short jump over a four-byte dd, six bytes in all. The jump
    // refers to a label that is defined only in the next round.
    source.append("l").append(std::to_string(i)).append(": jmp l").append(std::to_string(i + 1)).append("\n");
    // 7919 shares no factor with 100000, so every label from l0 to l99999 is referred to exactly
    // once, in scattered order, both forwards and backwards. The largest product, about 792
    // million, still fits an int.
    source.append("dd l").append(std::to_string((i * 7919) % kLines)).append("\n");
  }
  // The jump of the last round needs this label, which no round defines.
  source += "l" + std::to_string(kLines) + ":\n";
  std::vector<uint8_t> bytes;
  ASSERT_EQ(Outcome(source, &bytes), "ok");
  ASSERT_EQ(bytes.size(), 6u * kLines);
  EXPECT_EQ(bytes[0], 0xEB);
  // The distance counts from the end of the jump: it ends at offset 2 and l1 stands at 6, hence 4.
  EXPECT_EQ(bytes[1], 4);
}

TEST(LargeInput, OutputBound) {
  // The bound of an in-memory assembly can be set lower than the program's.
  EXPECT_THROW(vesk::AssembleText("times 4096 db 0\ntimes 4096 db 0\n", "big.asm", {.output_bytes = 8000}), vesk::AsmError);
  // The bound is inclusive: 4000 bytes pass a bound of 4000. In the refused source above each
  // statement alone would fit, and only their sum of 8192 exceeds 8000.
  EXPECT_EQ(vesk::AssembleText("times 4000 db 0\n", "big.asm", {.output_bytes = 4000}).bytes.size(), 4000u);
  // The lines and tokens macros and %rep bring in, in all, up to the limits
  // a caller sets (the fuzzer sets small ones).
  auto report = [](std::string_view source, const vesk::RunLimits& limits) {
    try {
      vesk::AssembleText(source, "big.asm", limits);
    } catch (const vesk::AsmError& e) {
      // The full text is kept, unlike in Outcome, so the line number is compared too. An empty
      // string means that the source was accepted.
      return std::string(e.what());
    }
    return std::string();
  };
  EXPECT_EQ(report("%rep 1000\nnop\n%endrep\n", {.expanded_lines = 1000}), "");
  EXPECT_EQ(report("%rep 1001\nnop\n%endrep\n", {.expanded_lines = 1000}),
            "big.asm:2: Macros and %rep bring in more than 1000 lines (the limit of expanded lines)");
  // A thousand rounds fit into 6000 tokens and one more does not, so a round must count as exactly
  // six. The three numbers and two commas of A make up five of them.
  EXPECT_EQ(report("%define A 1, 2, 3\n%rep 1000\ndb A\n%endrep\n", {.expanded_tokens = 6000}), "");
  EXPECT_EQ(report("%define A 1, 2, 3\n%rep 1001\ndb A\n%endrep\n", {.expanded_tokens = 6000}),
            "big.asm:3: Macros expand to more than 6000 tokens in all (the limit of expansion size)");
}

// ---------------------------------------------------------------------------
// The program itself, on sources in a scratch folder.

struct ProgramRun {
  // These defaults describe a run that did not end by itself; status is meaningful only when
  // exited is true.
  bool exited = false;
  int status = -1;
  std::string out, err;
};

// A file that cannot be opened reads as an empty string, the same as an empty file. Where the
// difference matters, callers ask fs::exists as well.
std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Whether a line reads "file:line: message".
bool IsReport(const std::string& line) {
  // The first colon has to end the file name, so this works for names without a colon, like those
  // used here.
  size_t colon = line.find(':');
  if (colon == 0 || colon == std::string::npos) return false;
  size_t p = colon + 1, digits = p;
  while (p < line.size() && std::isdigit(static_cast<unsigned char>(line[p]))) ++p;
  // At least one digit and one character of message are required: "a.asm:12: x" is a report,
  // "a.asm: x" and "a.asm:12: " are not. A warning has the same shape and passes too, so Contract
  // sorts warnings out itself.
  return p > digits && line.compare(p, 2, ": ") == 0 && p + 2 < line.size();
}

// Each test gets an empty scratch folder. Write puts sources there, Vesk runs the program on one
// of them and collects its streams, and Contract wraps both with the checks that hold for any
// source.
class Program : public testing::Test {
 protected:
  void SetUp() override {
    // The process number keeps test processes that run at the same time apart. A folder left by an
    // earlier process with the same number is cleared first.
    dir_ = fs::temp_directory_path() / ("vesk_robustness_" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  void Write(const std::string& name, const std::string& text) {
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before the program can read it. Binary mode keeps \r and NUL bytes as they are.
    std::ofstream(dir_ / name, std::ios::binary) << text;
  }

  ProgramRun Vesk(const std::string& source) {
    // The cd makes relative includes and the output land in the scratch folder. The binary is
    // looked up after it, so its path should not be relative. Names stand in single quotes and
    // must not contain one.
    std::string cmd = "cd '" + dir_.string() + "' && '" VESK_BINARY "' '" + source + "' >stdout.txt 2>stderr.txt";
    int raw = std::system(cmd.c_str());
    ProgramRun r;
    // The status decoded here is that of the shell. A shell that outlives a crashed program exits
    // normally with 128 plus the signal number, such as 139 for a segmentation fault, so Contract
    // has to check the range of the status besides this flag.
    r.exited = raw != -1 && WIFEXITED(raw);
    r.status = r.exited ? WEXITSTATUS(raw) : -1;
    r.out = ReadFile(dir_ / "stdout.txt");
    r.err = ReadFile(dir_ / "stderr.txt");
    fs::remove(dir_ / "stdout.txt");
    fs::remove(dir_ / "stderr.txt");
    return r;
  }

  // Checks the contract on one source; returns the exit status.
  int Contract(const std::string& source, const std::string& text) {
    Write(source, text);
    const fs::path output = dir_ / vesk::OutputNameFor(source);
    Write(output.filename().string(), "stale output");  // an error must leave it as it was
    ProgramRun r = Vesk(source);
    std::string where = "source " + source + " (" + std::to_string(text.size()) + " bytes)";
    EXPECT_TRUE(r.exited) << where << ": ended by a signal";
    // Sanitizers write to stderr, and the undefined behaviour one may print "runtime error" and
    // let the program go on to exit 0. The text is searched because the status alone would not
    // show it.
    EXPECT_EQ(r.err.find("Sanitizer"), std::string::npos) << where << "\n" << r.err;
    EXPECT_EQ(r.err.find("runtime error"), std::string::npos) << where << "\n" << r.err;
    EXPECT_TRUE(r.status == 0 || r.status == 1) << where << ": status " << r.status;
    if (r.status == 0) {
      EXPECT_TRUE(fs::exists(output)) << where;
      EXPECT_NE(ReadFile(output), "stale output") << where;
    } else {
      // A deleted output fails here as well, since ReadFile returns an empty string for it.
      EXPECT_EQ(ReadFile(output), "stale output") << where << ": the last output is kept after an error";
      // One report: "file:line: message" as the last line, or the file-open report.
      std::vector<std::string> lines;
      std::istringstream s(r.out);
      for (std::string line; std::getline(s, line);) lines.push_back(line);
      int reports = 0;
      for (const std::string& line : lines)
        if (IsReport(line) && line.find(": warning: ") == std::string::npos) ++reports;
      // A source that cannot be opened has no line to name, so its report has another form: "Error
      // opening" on stdout and the reason on stderr.
      bool open_report = !lines.empty() && lines.back().rfind("Error opening ", 0) == 0 && !r.err.empty();
      EXPECT_TRUE((reports == 1 && IsReport(lines.back())) || (reports == 0 && open_report))
          << where << "\nstdout:\n" << r.out << "stderr:\n" << r.err;
    }
    // The scan below rejects folders and names that start with a dot, while sources written
    // earlier may stay. A test that makes a folder therefore calls Vesk directly.
    fs::remove(output);
    // Nothing else is left behind: no temporary file.
    for (const fs::directory_entry& e : fs::directory_iterator(dir_))
      EXPECT_TRUE(fs::is_regular_file(e.path()) && e.path().filename().string()[0] != '.')
          << where << ": " << e.path().filename();
    return r.status;
  }

  fs::path dir_;
};

TEST_F(Program, KeepsItsContractOnNastySources) {
  // A boot sector: two bytes of jump, 508 of padding and the closing word make 512.
  EXPECT_EQ(Contract("ok.asm", "[ORG 0x7c00]\nstart: jmp start\ntimes 510-($-$$) db 0\ndw 0xAA55\n"), 0);
  EXPECT_EQ(Contract("empty.asm", ""), 0);
  // What the fuzzer found first: nested brackets behind colons.
  EXPECT_EQ(Contract("brackets.asm", "lock inclockA inc word::::ftst:::::/:::::::::::::::[[[::/" +
                                         Repeat("[x:", 200) + std::string(5000, '[') + "\n"),
            1);
  EXPECT_EQ(Contract("times.asm", "nop\ntimes 0x7fffffff times 2 db 0\n"), 1);
  // The error shows only after two good instructions, so bytes already assembled must not have
  // reached the output file.
  EXPECT_EQ(Contract("late.asm", "nop\nnop\njmp nowhere\n"), 1);
  EXPECT_EQ(Contract("deep.asm", Repeat("times 2 ", 100000) + "movsb\n"), 1);
  EXPECT_EQ(Contract("parens.asm", "dd " + std::string(100000, '(') + "\n"), 1);
  EXPECT_EQ(Contract("self.asm", "nop\n%include \"self.asm\"\n"), 1);
  // Contract writes just the source it is given, so the other half of the circle has to exist
  // beforehand.
  Write("b.asm", "%include \"a.asm\"\n");
  EXPECT_EQ(Contract("a.asm", "%include \"b.asm\"\n"), 1);
  EXPECT_EQ(Contract("missing.asm", "%include \"no_such_file.asm\"\n"), 1);
  EXPECT_EQ(Contract("folder.asm", "%include \"/\"\n"), 1);
  // This device never ends; reading it whole before checking its size would never return.
  EXPECT_EQ(Contract("endless.asm", "%include \"/dev/zero\"\n"), 1);
  std::string binary;
  uint32_t x = 12345;
  for (int i = 0; i < 200000; ++i) {
    // The generator starts from a fixed value and wraps at 32 bits, so each run sees the same
    // 200000 bytes. The top byte is taken because the low bits of such a generator repeat after
    // short periods.
    x = x * 1103515245u + 12345u;
    binary += static_cast<char>(x >> 24);
  }
  // Either exit status is acceptable for this source and the next; what counts are the checks
  // inside Contract.
  Contract("binary.asm", binary);
  static const char kNul[] = "nop\0db 1\r\n\0\0\0\n[BITS 32]\r\nmov eax, 1\n";
  // The explicit length keeps the NUL bytes inside the text, where a plain conversion would stop
  // after "nop". The subtracted one is the terminator of the literal.
  Contract("nul.asm", std::string(kNul, sizeof kNul - 1));
}

TEST_F(Program, RefusesSourcesThatCannotBeRead) {
  fs::create_directories(dir_ / "folder.asm");
  ProgramRun r = Vesk("folder.asm");
  EXPECT_TRUE(r.exited);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("Error opening folder.asm\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.err, "folder.asm: Is a directory\n");
  // No output existed before this run, so leaving it as it was means that none may appear.
  EXPECT_FALSE(fs::exists(dir_ / "folder.bin"));

  Write("endless.asm", "%include \"/dev/zero\"\n");
  r = Vesk("endless.asm");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("Error opening /dev/zero\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.err, "/dev/zero: File too large\n");
  EXPECT_FALSE(fs::exists(dir_ / "endless.bin"));
}

TEST_F(Program, MacrosAndRepBringInMillionsOfLines) {
  // A %define read on every line of a large program, and a large %rep.
  std::string source = "%define BASE 0x200000\n";
  std::string expected;
  for (uint32_t i = 0; i < 400000; ++i) {
    source += "dd BASE+" + std::to_string(i) + "\n";
    const uint32_t v = 0x200000 + i;
    // The four bytes are copied in the order of the host, which equals that of dd on a
    // little-endian machine.
    expected.append(reinterpret_cast<const char*>(&v), 4);
  }
  source += "%rep 200000\nnop\n%endrep\n";
  expected.append(200000, '\x90');
  Write("large.asm", source);
  ProgramRun r = Vesk("large.asm");
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(ReadFile(dir_ / "large.bin"), expected);

  // Lines a %rep brings in count up to the limit of included lines: the
  // seventeenth million stops the run at the line that brings it in.
  Write("beyond.asm", "%rep 17\n%rep 1000000\n\n%endrep\n%endrep\ndb 1\n");
  r = Vesk("beyond.asm");
  EXPECT_EQ(r.status, 1);
  const std::string report = "beyond.asm:3: Macros and %rep bring in more than 16777216 lines (the limit of expanded lines)\n";
  // The sizes are unsigned, so the subtraction below would wrap if the output were shorter than
  // the report. Only the tail is compared, as other text may come before it.
  ASSERT_GE(r.out.size(), report.size());
  EXPECT_EQ(r.out.substr(r.out.size() - report.size()), report);
  EXPECT_FALSE(fs::exists(dir_ / "beyond.bin"));
}

TEST_F(Program, IncludedLinesAreBounded) {
  // Each file includes the next one twice: 2^5 inclusions of a million lines.
  for (int i = 0; i < 5; ++i) {
    const std::string line = "%include \"f" + std::to_string(i + 1) + ".asm\"\n";
    // f4 reads f5 twice, f3 reads f4 twice, and so on, so a start at f1 reads f5 16 times and a
    // start at f0 would read it 32 times.
    Write("f" + std::to_string(i) + ".asm", line + line);
  }
  Write("f5.asm", std::string(1000000, '\n'));
  // From f1, 16 million lines: within the limit.
  ProgramRun r = Vesk("f1.asm");
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(fs::exists(dir_ / "f1.bin"));
  // From f0, the 17th million stops the run at the %include that brings it in.
  r = Vesk("f0.asm");
  EXPECT_EQ(r.status, 1);
  // The 17th reading of f5 is an odd one, so it comes from the first of the two lines in f4, on
  // its ninth reading. That is why the report names f4.asm:1.
  const std::string report =
      "f4.asm:1: The included files bring in more than 16777216 lines in one pass (the limit of included lines)\n";
  ASSERT_GE(r.out.size(), report.size());
  EXPECT_EQ(r.out.substr(r.out.size() - report.size()), report);
  EXPECT_FALSE(fs::exists(dir_ / "f0.bin"));
}

}  // namespace
