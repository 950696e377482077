// The program as a user runs it: arguments, output file, reports, includes,
// long lines; and the library run twice in one process.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "driver/driver.h"
#include "program_fixture.h"
#include "driver/error.h"
#include "driver/state.h"
#include "driver/statement_pack.h"
#include "driver/text.h"
#include "syntax/lexer.h"
#include "syntax/statement.h"

namespace fs = std::filesystem;

namespace {

class DriverTest : public ProgramTest {};

constexpr const char* kUsage = "\n\nUsage: vesk <source.asm>\n";

TEST_F(DriverTest, WrongArgumentCountPrintsBannerAndUsage) {
  for (const char* args : {"", "a.asm b.asm"}) {
    RunResult r = Vesk(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out.rfind("VESK", 0), 0u) << r.out;
    EXPECT_NE(r.out.find("v0.55"), std::string::npos);
    ASSERT_GE(r.out.size(), std::string(kUsage).size());
    EXPECT_EQ(r.out.substr(r.out.size() - std::string(kUsage).size()), kUsage);
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 6);  // three banner lines, then the usage
  }
  EXPECT_FALSE(Exists(".bin"));
}

TEST_F(DriverTest, WritesTheBytesBesideTheSource) {
  Write("src/boot.asm", "[ORG 0x7c00]\nstart: jmp start\n");
  RunResult r = Vesk("./src/boot.asm");
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(Read("src/boot.bin"), std::string("\xEB\xFE", 2));
  EXPECT_FALSE(Exists(".bin"));
}

TEST_F(DriverTest, OutputNames) {
  EXPECT_EQ(vesk::OutputNameFor("boot.asm"), "boot.bin");
  EXPECT_EQ(vesk::OutputNameFor("boot.old.asm"), "boot.bin");
  EXPECT_EQ(vesk::OutputNameFor("boot"), "boot.bin");
  EXPECT_EQ(vesk::OutputNameFor("../src/boot.asm"), "../src/boot.bin");
  EXPECT_EQ(vesk::OutputNameFor("./boot.asm"), "./boot.bin");
  EXPECT_EQ(vesk::OutputNameFor("a.b/boot"), "a.b/boot.bin");
}

TEST_F(DriverTest, EmptySourceGivesEmptyOutput) {
  Write("empty.asm", "");
  RunResult r = Vesk("empty.asm");
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(Exists("empty.bin"));
  EXPECT_EQ(Read("empty.bin"), "");
}

TEST_F(DriverTest, ErrorReportsFileAndLineAndKeepsTheLastOutput) {
  Write("old.bin", "last good build");
  Write("old.asm", "nop\nnop\nmov ax, bogus\n");
  RunResult r = Vesk("old.asm");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("\nold.asm:3: Undefined label/identifier\n"), std::string::npos) << r.out;
  EXPECT_EQ(Read("old.bin"), "last good build");
  Write("new.asm", "mov ax, bogus\n");
  EXPECT_EQ(Vesk("new.asm").status, 1);
  EXPECT_FALSE(Exists("new.bin"));
}

TEST_F(DriverTest, MissingSourceIsReportedWithTheSystemText) {
  RunResult r = Vesk("nothere.asm");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("Error opening nothere.asm\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.err, "nothere.asm: No such file or directory\n");
  EXPECT_FALSE(Exists("nothere.bin"));
}

TEST_F(DriverTest, OutputThatCannotBeCreated) {
  fs::create_directories(dir_ / "x.bin");  // a folder where the output would go
  Write("x.asm", "nop\n");
  RunResult r = Vesk("x.asm");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "x.bin: Is a directory\n");
}

TEST_F(DriverTest, LongLinesAreReadWhole) {
  // A comment longer than any buffer, holding an instruction past character 499.
  std::string comment = "; " + std::string(600, 'x') + " nop";
  std::string data = "db 1";
  for (int i = 0; i < 400; ++i) data += ",2";
  Write("long.asm", comment + "\n" + data + "\nbad-label: nop\n");
  RunResult r = Vesk("long.asm");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("long.asm:3: Invalid label name"), std::string::npos) << r.out;

  Write("long2.asm", comment + "\n" + data + "\n");
  r = Vesk("long2.asm");
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(Read("long2.bin"), std::string(1, '\1') + std::string(400, '\2'));
}

// A source with includes, mode changes in several spellings, labels,
// branches and data, assembled from the records and again with every
// statement assembled in every pass: the same bytes and warnings, and an
// error at the same line.
TEST_F(DriverTest, RecordsGiveWhatEveryStatementAgainGives) {
  Write("b32.inc", "[BITS 32]\n.in: mov ax, bx\n");
  // The last label of an included file owns the local labels after it.
  Write("scope.inc", "db 5\ninc_owner:\n");
  const char* modes[] = {"[BITS 32]", "bits 16", "[ bits 32 ]", "[bits 16+16]", "[bits\t16]",
                         "BITS 16 ; back", "[bits 32] ", "%include \"b32.inc\"", "[BITS 16]"};
  std::string text;
  for (int i = 0; i < 20000; ++i) {
    if (i % 4096 == 0 || i % 7001 == 3) text += std::string(modes[(i / 13) % 9]) + "\r\n";
    if (i == 9000) text += ".before: dw .before\n%include \"scope.inc\"\n.after: dd .after, inc_owner.after\n";
    // Labels the preprocessor skips or collects own no local label after
    // them; from line 15000 on a macro is defined.
    if (i % 997 == 5) text += "%if 0\nskipped" + std::to_string(i) + ":\n%endif\n.y: dw .y\n";
    if (i % 1499 == 7) text += "%macro m" + std::to_string(i) + " 0\nin_m" + std::to_string(i) + ":\n%endmacro\n.z: dw .z\n";
    if (i == 15000) text += "%define NEXT(x) (x)+1\ndw NEXT(3)\n%define TWO 2\n%define OWNER1 first1\n%define OWNER2 first2\n%define OWNER3 first3\n";
    // With macros defined, lines that use one are read by the pass among
    // lines the threads parsed: a name met first in such a line (fm...), a
    // warning in one and in the lines around it, a line that names
    // __LINE__, and a label a macro names, which owns the local labels
    // after it.
    if (i > 15000 && i % 37 == 9) {
      const std::string n = std::to_string(i);
      text += "dw TWO*0+fm" + n + "+3*4\ndw 2+3*4\ndd fm" + n + "\nfm" + n + ": db 1\ndw __LINE__\n";
    }
    if (i % 1000 == 600 && i > 15000 && i < 18000) {
      const std::string n = std::to_string(i / 1000 - 14);
      text += "OWNER" + n + ":\n.w: dw .w, first" + n + ".w\nmov ax, bx\n.v: dw .v, first" + n + ".v\n";
    }
    switch (i % 6) {
      case 0: text += "mov ax, bx\n"; break;
      case 1: text += "l" + std::to_string(i) + ": mov eax, " + std::to_string(i) + "\n.x: dw .x, $ - .x\n"; break;
      case 2: text += "jmp l" + std::to_string(i < 19000 ? i + 5 : 1) + "\n"; break;
      case 3: text += "dd l" + std::to_string((i * 7919) % 19000 / 6 * 6 + 1) + ", 7\ndb 'ab'\n"; break;
      case 4: text += "times 3 push word " + std::to_string(i % 300) + "\n"; break;
      default: text += "  lea si, [bx+di+" + std::to_string(i % 200) + "] ; a comment\n"; break;
    }
  }
  // The records, every statement again, the records with the lines read
  // ahead on threads in blocks of a few bytes and of some lines.
  enum How { kRecords, kObvious, kReadAhead, kReadAheadBlocks };
  auto assemble = [&](How how) {
    vesk::ResetState();
    vesk::g_state->reassemble_all = how == kObvious;
    if (how == kReadAhead || how == kReadAheadBlocks) {
      vesk::g_state->reading_threads = 3;
      vesk::g_state->reading_block_bytes = how == kReadAhead ? 5 : 4096;
      vesk::g_state->reading_min_bytes = 0;
    }
    try {
      vesk::AssembleResult r = vesk::AssembleFile((dir_ / "main.asm").string());
      std::string out(r.bytes.begin(), r.bytes.end());
      for (const std::string& w : r.warnings) out += "\n" + w;
      return out;
    } catch (const vesk::AsmError& e) {
      return std::string(e.what());
    }
  };
  Write("main.asm", text);
  const std::string records = assemble(kRecords);
  ASSERT_GT(records.size(), 50000u) << records.substr(0, 200);
  EXPECT_TRUE(assemble(kObvious) == records);
  EXPECT_TRUE(assemble(kReadAhead) == records);
  EXPECT_TRUE(assemble(kReadAheadBlocks) == records);

  Write("main.asm", text + "bad-label: nop\n" + text);
  const std::string error = assemble(kRecords);
  EXPECT_NE(error.find("Invalid label name"), std::string::npos) << error.substr(0, 200);
  EXPECT_EQ(assemble(kObvious), error);
  EXPECT_EQ(assemble(kReadAhead), error);
  EXPECT_EQ(assemble(kReadAheadBlocks), error);
}

TEST_F(DriverTest, IncludedFilesKeepTheirOwnNamesAndLines) {
  Write("inc/part.asm", "db 2\nnop\nmov ax, missing\n");
  Write("main.asm", "db 1\n%include \"inc/part.asm\"\ndb 3\n");
  RunResult r = Vesk("main.asm");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("inc/part.asm:3: Undefined label/identifier"), std::string::npos) << r.out;

  Write("inc/part.asm", "db 2\n[BITS 32]\nlater equ 7\n");
  Write("main.asm", "db 1\n%include \"inc/part.asm\"\nmov eax, later\nbogus-label: nop\n");
  r = Vesk("main.asm");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("main.asm:4: Invalid label name"), std::string::npos) << r.out;

  Write("main.asm", "db 1\n%INCLUDE inc/part.asm\nmov eax, later\n");
  r = Vesk("main.asm");
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(Read("main.bin"), std::string("\x01\x02\xB8\x07\x00\x00\x00", 7));
}

TEST_F(DriverTest, IncludeBesideTheIncludingFile) {
  Write("lib/consts.asm", "SEVEN equ 7\n");
  Write("lib/all.asm", "%include \"consts.asm\"\n");
  Write("main.asm", "%include \"lib/all.asm\"\ndb SEVEN\n");
  RunResult r = Vesk("main.asm");
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(Read("main.bin"), "\x07");
}

TEST_F(DriverTest, FilesThatIncludeThemselvesAreRefused) {
  Write("a.asm", "nop\n%include \"b.asm\"\n");
  Write("b.asm", "%include \"a.asm\"\n");
  RunResult r = Vesk("a.asm");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("b.asm:1: File includes itself: a.asm"), std::string::npos) << r.out;
  EXPECT_FALSE(Exists("a.bin"));
}

TEST_F(DriverTest, ValuesThatNeverSettleLeaveNoOutput) {
  Write("osc.asm", "times 100 - L db 0\nL:\n");
  RunResult r = Vesk("osc.asm");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("osc.asm:2: label values still change after 40 passes"), std::string::npos) << r.out;
  EXPECT_FALSE(Exists("osc.bin"));
}

TEST_F(DriverTest, MissingIncludeNamesTheIncludedFile) {
  Write("m.asm", "%include \"gone.asm\"\n");
  RunResult r = Vesk("m.asm");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("m.asm:1: Error opening gone.asm\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.err, "gone.asm: No such file or directory\n");
}

TEST(Library, AssemblesManySourcesInOneProcess) {
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(vesk::AssembleText("a: nop\njmp a\n").bytes, (std::vector<uint8_t>{0x90, 0xEB, 0xFD}));
    EXPECT_THROW(vesk::AssembleText("a:\na:\n"), vesk::AsmError);
    vesk::AssembleResult r = vesk::AssembleText("[BITS 32]\nmov eax, ebx\n");
    EXPECT_EQ(r.bytes, (std::vector<uint8_t>{0x89, 0xD8}));
    EXPECT_EQ(r.passes, 2u);
  }
}

}  // namespace

// The statement of a line ends at its first carriage return, ";" or NUL,
// wherever that stands within the words the scan reads at once.
TEST(Text, StatementEndsAtItsFirstStopCharacter) {
  for (char stop : {'\r', ';', '\0'}) {
    for (size_t length = 0; length <= 24; ++length) {
      for (size_t at = 0; at <= length; ++at) {
        std::string line(length, 'a');
        for (size_t i = 0; i < length; ++i) line[i] = static_cast<char>("mov ax, \x80\xff:[]"[i % 13]);
        if (at < length) line[at] = stop;
        if (at + 1 < length) line[at + 1] = ';';  // a later stop does not count
        EXPECT_EQ(vesk::StatementLength(line), at) << "stop " << int(stop) << " length " << length << " at " << at;
      }
    }
  }
}

// Line breaks counted eight characters at a time: wherever they stand, among
// characters that differ from a break in one bit, and past the run of words
// after which the counts are summed.
TEST(Text, CountsEveryLineBreak) {
  for (size_t length : {0, 1, 7, 8, 9, 15, 16, 17, 2039, 2040, 2041, 2048, 5000}) {
    std::string text(length, '\n');
    uint64_t expected = length;
    EXPECT_EQ(vesk::CountLineBreaks(text), expected) << length;
    for (size_t i = 0; i < length; ++i) {
      text[i] = "\x0B\x8A\x0A\x08\x02 a\xFF\x0A\x00"[i % 10];
      if (i % 10 != 2 && i % 10 != 8) --expected;
    }
    EXPECT_EQ(vesk::CountLineBreaks(text), expected) << length;
  }
}

// A statement a reading thread packed, copied into the pass's arena with its
// nodes further on and its label renumbered or left out, holds what packing
// the statement so renumbered gives.
TEST(PackedStatements, CopiedAsTheStatementWouldBePacked) {
  const char* lines[] = {
      "start: mov eax, [ebx+esi*4+table-8]",
      "x: dd 1, x, 2.5, 'abc', ?, x+4",
      "lock add dword [es:di], 5",
      "y: times 3 dw y, 7",
      "jmp far 0x10:entry",
      "z: db 'text', 0",
      "push word [bp-2]",
  };
  auto shift = [](vesk::Statement& st, uint32_t by) {
    for (vesk::Statement* at = &st; at != nullptr; at = at->extra ? at->extra->inner : nullptr) {
      for (vesk::Operand& op : at->ops)
        for (vesk::Expr* e : {&op.value, &op.aux})
          if (!e->empty()) e->first += by;
      if (at->extra)
        for (vesk::DataItem& item : at->extra->items)
          if (!item.value.empty()) item.value.first += by;
    }
  };
  auto repacked = [](const uint8_t* packed) {
    std::vector<uint8_t> v;
    vesk::PackStatement(vesk::UnpackStatement(packed), v);
    return v;
  };
  for (const char* line : lines) {
    for (bool drop : {false, true}) {
      vesk::ResetState();
      vesk::LexedLine lexed;
      vesk::Lex(line, lexed);
      vesk::Statement s;
      vesk::ParseStatement(lexed, s);
      std::vector<uint8_t> thread;
      const int32_t label_at = vesk::PackStatement(s, thread);
      EXPECT_EQ(label_at >= 0, s.label_entry != UINT32_MAX) << line;
      constexpr uint32_t kOffset = 1000, kLabel = 77;
      shift(s, kOffset);
      if (s.label_entry != UINT32_MAX) s.label_entry = drop ? UINT32_MAX : kLabel;
      vesk::PackedArena arena;
      const uint32_t packed = vesk::PackStatement(s, arena);
      const uint32_t copied = vesk::CopyPackedStatement(thread, label_at, kOffset, s.label_entry, arena);
      EXPECT_EQ(vesk::PackedLabel(arena.At(copied)), s.label_entry) << line;
      EXPECT_EQ(repacked(arena.At(copied)), repacked(arena.At(packed))) << line << (drop ? " (label left out)" : "");
    }
  }
}

// In struc, absolute and nobits space, data that gives bytes is warned of
// and ignored; data of `?` or of no items gives none. The records and the
// obvious path tell the same (each in a process of its own: whether data of
// no items warned once hung on what the process had assembled before).
TEST_F(DriverTest, NobitsDataIsWarnedOfOnlyWhereItGivesBytes) {
  const std::pair<const char*, bool> cases[] = {
      {"struc S\ndw 1\nendstruc\n", true},      {"struc S\ndw\nendstruc\n", false},
      {"absolute 0x100\ndt\n", false},          {"absolute 0x100\ndb 1, ?\n", true},
      {"struc S\n.a: dd ?\n.b: dw\nendstruc\ndw S.b\n", false},
  };
  for (const auto& [source, warned] : cases) {
    Write("nobits.asm", source);
    for (const char* how : {"", "--assemble-all "}) {
      const RunResult r = Vesk(std::string("-q ") + how + "nobits.asm");
      EXPECT_EQ(r.status, 0) << source << how << r.out;
      EXPECT_EQ(r.out.find("nobits section") != std::string::npos, warned) << source << how << r.out;
    }
  }
}
