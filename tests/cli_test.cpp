// The command line and the reports of a run: options, the listing, the map,
// the make rule, and warnings.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "driver/driver.h"
#include "program_fixture.h"
#include "driver/error.h"
#include "driver/state.h"

namespace fs = std::filesystem;

namespace {

// Gives these tests their own suite name; the helpers Write, Read, Exists and Vesk and the folder
// dir_ come from ProgramTest. Tests that call the assembler inside the process use plain TEST
// instead.
class CliTest : public ProgramTest {};

// --- Options -----------------------------------------------------------------

TEST_F(CliTest, OutputNameOption) {
  Write("boot.asm", "nop\n");
  // The value of -o stands as its own word here and is attached to the option further down; both
  // spellings must work. The default name boot.bin must not appear beside the chosen one.
  RunResult r = Vesk("-q -o floppy.img boot.asm");
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(Read("floppy.img"), "\x90");
  EXPECT_FALSE(Exists("boot.bin"));
  r = Vesk("-q -oout/attached.img boot.asm");
  // The status is compared with 0 rather than with 1, so the test fixes the failure and the path
  // named on stderr but not the exact code.
  EXPECT_NE(r.status, 0) << "a folder that does not exist";
  EXPECT_NE(r.err.find("out/attached.img"), std::string::npos) << r.err;
  // The same command line succeeds once the folder exists, which shows that the missing folder was
  // the reason for the failure above.
  fs::create_directories(dir_ / "out");
  EXPECT_EQ(Vesk("-q -oout/attached.img boot.asm").status, 0);
  EXPECT_EQ(Read("out/attached.img"), "\x90");
  // After an error nothing is left under the chosen name either.
  Write("bad.asm", "nop\ndb 1/0\n");
  r = Vesk("-q -o bad.img bad.asm");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "bad.asm:2: Attempted divide by 0\n");
  EXPECT_FALSE(Exists("bad.img"));
}

TEST_F(CliTest, OutputsNeverOverwriteTheSource) {
  Write("boot.asm", "nop\n");
  // Each option that names an output is pointed at the source in turn: binary, listing, map and
  // make rule. Reading the source back matters as much as the status, since a run could report the
  // clash after it had already truncated the file.
  for (const char* args : {"-q -o boot.asm boot.asm", "-q -l boot.asm boot.asm", "-q --map boot.asm boot.asm",
                           "-q -MD boot.asm boot.asm"}) {
    RunResult r = Vesk(args);
    EXPECT_EQ(r.status, 1) << args;
    EXPECT_EQ(Read("boot.asm"), "nop\n") << args;
  }
  // A source whose derived output name is its own name.
  Write("kernel.bin", "nop\n");
  // The default output name swaps the extension for .bin, as boot.asm gives boot.bin, so a source
  // called kernel.bin would be its own output without any option being given.
  EXPECT_EQ(Vesk("-q kernel.bin").status, 1);
  EXPECT_EQ(Read("kernel.bin"), "nop\n");
}

TEST_F(CliTest, QuietDropsTheBannerOnly) {
  Write("a.asm", "nop\n");
  // A lone nop draws no message, so the output of this run is the banner and nothing else. It
  // serves below as the exact prefix expected before an error message.
  RunResult loud = Vesk("a.asm");
  EXPECT_EQ(loud.status, 0);
  // rfind with start position 0 can match at position 0 alone, which makes it a "starts with"
  // test; the same idiom is used throughout these tests.
  EXPECT_EQ(loud.out.rfind("VESK v0.55", 0), 0u) << loud.out;
  RunResult quiet = Vesk("-q a.asm");
  EXPECT_EQ(quiet.status, 0);
  EXPECT_EQ(quiet.out, "");
  Write("b.asm", "db 1/0\n");
  EXPECT_EQ(Vesk("-q b.asm").out, "b.asm:1: Attempted divide by 0\n");
  EXPECT_EQ(Vesk("b.asm").out, loud.out + "b.asm:1: Attempted divide by 0\n");
}

TEST_F(CliTest, WrongArgumentCountKeepsItsUsageText) {
  Write("a.asm", "nop\n");
  Write("b.asm", "nop\n");
  const std::string banner = Vesk("a.asm").out;
  // The cases leave either no source or two. In "-l a.lst" the only word after the option is taken
  // as its value, so no source remains and the usage text is due.
  for (const char* args : {"", "a.asm b.asm", "-q", "-q a.asm b.asm", "-l a.lst"}) {
    RunResult r = Vesk(args);
    // The banner is expected unless the arguments hold -q, so the usage text is checked exactly in
    // both settings.
    bool quiet = std::string(args).find("-q") != std::string::npos;
    EXPECT_EQ(r.status, 1) << args;
    EXPECT_EQ(r.out, (quiet ? "" : banner) + "\n\nUsage: vesk <source.asm>\n") << args;
  }
  // The run that fetched the banner left a.bin behind. It has to go first, or the check that two
  // sources produce no output would find the old file.
  fs::remove(dir_ / "a.bin");
  Vesk("a.asm b.asm");
  EXPECT_FALSE(Exists("a.bin"));
  EXPECT_FALSE(Exists("b.bin"));
}

TEST_F(CliTest, HelpListsTheOptions) {
  // Help wins over the other complaints: "a.asm b.asm --help" has one source too many and still
  // ends with status 0.
  for (const char* args : {"--help", "-h", "-q -h", "--help a.asm", "a.asm b.asm --help"}) {
    RunResult r = Vesk(args);
    EXPECT_EQ(r.status, 0) << args;
    // The last entry is "--" with two blanks after it. Without the blanks the search would also
    // succeed inside --map or --werror and prove nothing about the entry for the bare double dash.
    for (const char* option : {"-o FILE", "-l FILE", "--map FILE", "-I DIR", "-D NAME[=VALUE]", "-MD FILE", "-q",
                               "--werror", "-h, --help", "--version", "--  "})
      EXPECT_NE(r.out.find(option), std::string::npos) << args << ": " << option;
  }
  // With the banner dropped, the text must begin with the blank line before "Usage"; without -q
  // the banner comes first.
  EXPECT_EQ(Vesk("-q --help").out.rfind("\nUsage: vesk [options] <source.asm>\n", 0), 0u);
  EXPECT_FALSE(Exists("a.bin"));
}

TEST_F(CliTest, VersionPrintsNameAndVersion) {
  RunResult r = Vesk("--version");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "VESK v0.55\n");
  // Neither -q nor a source name changes the answer: the line is still printed, once, and the
  // exact comparison would catch a banner added to it.
  EXPECT_EQ(Vesk("-q --version a.asm").out, "VESK v0.55\n");
}

TEST_F(CliTest, DoubleDashEndsTheOptions) {
  Write("-q.asm", "nop\n");
  // The first -- belongs to the command line and the second word is the source. The banner proves
  // that -q was not read as an option, and the output name is still derived as usual, giving
  // -q.bin.
  RunResult r = Vesk("-- -q.asm");
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out.rfind("VESK", 0), 0u) << "-q after -- is a file name, not an option";
  EXPECT_EQ(Read("-q.bin"), "\x90");
  // A file really named --help shows that after -- even a known long option is a file name. It
  // holds cli, whose byte is FA, so the output proves that this file was assembled.
  Write("--help", "cli\n");
  r = Vesk("-q -o h.bin -- --help");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(Read("h.bin"), "\xFA");
}

TEST_F(CliTest, BadOptionsAreReported) {
  Write("a.asm", "nop\n");
  struct Case {
    const char* args;
    const char* message;
  };
  // The rows cover unknown options, options whose value is absent or empty, and bad macro names.
  // "--werr" shows that a long option cannot be shortened. In "-D a-b=5" the name is the part
  // before the equals sign, so a-b is what gets reported, while "-D =5" has an empty name.
  const Case cases[] = {
      {"-x a.asm", "vesk: unknown option -x\n"},
      {"--werr a.asm", "vesk: unknown option --werr\n"},
      {"a.asm -o", "vesk: option -o needs an argument\n"},
      {"a.asm -l", "vesk: option -l needs an argument\n"},
      {"a.asm --map", "vesk: option --map needs an argument\n"},
      {"a.asm -MD", "vesk: option -MD needs an argument\n"},
      {"a.asm -I", "vesk: option -I needs an argument\n"},
      {"-o '' a.asm", "vesk: option -o needs a non-empty argument\n"},
      {"-D 9lives a.asm", "vesk: -D 9lives: \"9lives\" is not a valid name\n"},
      {"-D =5 a.asm", "vesk: -D =5: \"\" is not a valid name\n"},
      {"-D a-b=5 a.asm", "vesk: -D a-b=5: \"a-b\" is not a valid name\n"},
      {"-U 9lives a.asm", "vesk: -U 9lives: \"9lives\" is not a valid name\n"},
  };
  for (const Case& c : cases) {
    RunResult r = Vesk(std::string("-q ") + c.args);
    EXPECT_EQ(r.status, 1) << c.args;
    // The message is searched for instead of compared with the whole output, so text printed
    // around it does not fail the case. The newline that ends each expected message still pins
    // where it stops.
    EXPECT_NE(r.out.find(c.message), std::string::npos) << c.args << "\n" << r.out;
    EXPECT_FALSE(Exists("a.bin")) << c.args;
  }
}

TEST_F(CliTest, IncludeFoldersAreSearchedInOrder) {
  // x.inc exists in both folders with different bytes, so the first output byte tells which folder
  // won. only2.inc exists in one folder, which shows that the search goes on to the next.
  Write("main.asm", "%include \"x.inc\"\n%include \"only2.inc\"\n");
  Write("one/x.inc", "db 1\n");
  Write("two/x.inc", "db 2\n");
  Write("two/only2.inc", "db 0x22\n");
  EXPECT_EQ(Vesk("-q -I one -I two main.asm").status, 0);
  EXPECT_EQ(Read("main.bin"), "\x01\x22");
  // Swapping the folders turns the first byte from 01 into 02. This run also covers the attached
  // spelling -Itwo and a folder written with a trailing slash.
  EXPECT_EQ(Vesk("-q -Itwo -I one/ main.asm").status, 0);
  EXPECT_EQ(Read("main.bin"), "\x02\x22");
  RunResult r = Vesk("-q -I one main.asm");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "main.asm:2: Error opening only2.inc\n");
  // The including file's own folder comes before the -I folders.
  Write("src/boot.asm", "%include \"x.inc\"\n");
  Write("src/x.inc", "db 3\n");
  // Both src and one hold an x.inc; the byte 03 comes from the one beside the including file. The
  // output lands beside the source too, as src/boot.bin.
  EXPECT_EQ(Vesk("-q -I one src/boot.asm").status, 0);
  EXPECT_EQ(Read("src/boot.bin"), "\x03");
  // A name that exists as written is taken as written.
  Write("x.inc", "db 4\n");
  // The new x.inc in the working folder gives 04, ahead of the copies in one and two. An option
  // after the source name counts as well: only2.inc is found through the trailing -I two.
  EXPECT_EQ(Vesk("-q -I one main.asm -I two").status, 0);
  EXPECT_EQ(Read("main.bin"), "\x04\x22");
}

TEST_F(CliTest, DefinesAreMacrosBeforeTheFirstLine) {
  Write("a.asm", "times COUNT nop\n%ifdef FLAG\ndb 1 FLAG\n%endif\ndw SIZE\nafter: dw after\n");
  // COUNT gives three 90 bytes, and the empty FLAG leaves "db 1". SIZE is 2 * (3+4) = 14, the word
  // 0E 00. That puts the label after at offset 6, the last word. The quotes keep the shell from
  // splitting the value at its blanks.
  RunResult r = Vesk("-q -D COUNT=3 -DFLAG -D 'SIZE=2 * (3+4)' a.asm");
  EXPECT_EQ(r.status, 0) << r.out;
  // -DFLAG defines FLAG as empty, as %define FLAG does.
  EXPECT_EQ(Read("a.bin"), std::string("\x90\x90\x90\x01\x0E\x00\x06\x00", 8));
  // Macro names keep their case (as %define's do): debug is not DEBUG.
  Write("b.asm", "%ifdef debug\ndb 1\n%endif\ndb DEBUG\n");
  EXPECT_EQ(Vesk("-q -D DEBUG=7 b.asm").status, 0);
  EXPECT_EQ(Read("b.bin"), "\x07");
  // A -D value may name labels of the source; -D X= is X defined as empty.
  Write("c.asm", "[ORG 0x100]\ndw END X\nstart: nop\n");
  // With the origin at 0x100 and a word before it, start is 0x102, so END is 0x103, stored as 03
  // 01. At the time of the option the label does not exist yet: the value is kept as text and
  // evaluated where the source uses it. The expected string has an explicit length, as do the
  // others built that way, so that zero bytes would count too.
  EXPECT_EQ(Vesk("-q -D END=start+1 -DX= c.asm").status, 0);
  EXPECT_EQ(Read("c.bin"), std::string("\x03\x01\x90", 3));
  // -U takes a definition back, in the order the options stand.
  Write("d.asm", "%ifdef A\ndb 1\n%else\ndb 2\n%endif\n");
  // The definition is gone again when the source is read, so the %else branch gives 02. In the
  // reverse order the -U finds nothing to remove and the later -D stands.
  EXPECT_EQ(Vesk("-q -D A -U A d.asm").status, 0);
  EXPECT_EQ(Read("d.bin"), "\x02");
  EXPECT_EQ(Vesk("-q -U A -D A d.asm").status, 0);
  EXPECT_EQ(Read("d.bin"), "\x01");

  // A name that is a label's does not clash: the macro replaces it first.
  Write("e.asm", "debug: nop\n");
  r = Vesk("-q -D debug=here e.asm");
  EXPECT_EQ(r.status, 0) << r.out;
  Write("f.asm", "dw X\n");
  r = Vesk("-q -D X=nowhere f.asm");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "f.asm:1: Undefined label/identifier\n");
  // Everything before the equals sign is taken as the name, so "f(x)" fails the name check: macros
  // with parameters cannot be defined from the command line.
  r = Vesk("-q -D 'f(x)=x' f.asm");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("vesk: -D f(x)=x: \"f(x)\" is not a valid name\n"), std::string::npos) << r.out;
}

TEST_F(CliTest, IncbinFilesAreSearchedLikeIncludesAndNamedByTheRule) {
  // The number after the file name skips that many bytes: this include gives 02 03, and the plain
  // incbin in boot.asm then gives 01 02 03.
  Write("inc/x.inc", "incbin \"pic.bin\", 1\n");
  Write("lib/pic.bin", "\x01\x02\x03");
  Write("boot.asm", "%include \"inc/x.inc\"\nincbin \"pic.bin\"\n");
  RunResult r = Vesk("-q -I lib -MD boot.d boot.asm");
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(Read("boot.bin"), "\x02\x03\x01\x02\x03");
  // pic.bin is read by two statements but named once in the rule, with the folder where it was
  // found rather than the bare name in the source.
  EXPECT_EQ(Read("boot.d"), "boot.bin: boot.asm inc/x.inc lib/pic.bin\n");
  Write("bad.asm", "nop\nincbin \"none.bin\"\n");
  r = Vesk("-q bad.asm");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("bad.asm:2: incbin: cannot read none.bin"), std::string::npos) << r.out;
}

TEST_F(CliTest, DependencyRuleNamesEveryFileRead) {
  Write("boot.asm", "%include \"inc/a.inc\"\nnop\n");
  Write("inc/a.inc", "%include \"b.inc\"\n%include \"c.inc\"\n");
  Write("inc/b.inc", "nop\n");
  Write("lib/c.inc", "%include \"b.inc\"\n");
  Write("lib/b.inc", "nop\n");
  fs::create_directories(dir_ / "build");
  // The trace is boot.asm, then inc/a.inc, whose b.inc lies beside it. Its c.inc does not and is
  // found through -I lib. The rule lists the files in the order they were first opened, and its
  // target is the name given with -o.
  RunResult r = Vesk("-q -I lib -o build/boot.img -MD build/boot.d boot.asm");
  EXPECT_EQ(r.status, 0) << r.out;
  // b.inc beside c.inc's includer (inc/a.inc) is not beside c.inc: lib/b.inc.
  EXPECT_EQ(Read("build/boot.d"), "build/boot.img: boot.asm inc/a.inc inc/b.inc lib/c.inc lib/b.inc\n");
  // Without -o the target becomes the derived name boot.bin, while the list of files stays the
  // same.
  EXPECT_EQ(Vesk("-q -I lib -MD boot.d boot.asm").status, 0);
  EXPECT_EQ(Read("boot.d"), "boot.bin: boot.asm inc/a.inc inc/b.inc lib/c.inc lib/b.inc\n");
  // Blanks and dollars are escaped for make.
  Write("my boot.asm", "nop\n");
  EXPECT_EQ(Vesk("-q -o 'o$.bin' -MD dep.d 'my boot.asm'").status, 0);
  EXPECT_EQ(Read("dep.d"), "o$$.bin: my\\ boot.asm\n");
  // No rule after an error.
  Write("bad.asm", "%include \"inc/b.inc\"\ndb 1/0\n");
  EXPECT_EQ(Vesk("-q -MD bad.d bad.asm").status, 1);
  EXPECT_FALSE(Exists("bad.d"));
}

TEST_F(CliTest, MapListsTheSourcesSymbolsByValue) {
  // With the origin at 7C00 the short jmp takes 2 bytes, putting msg at 7C02; its 3 bytes put Fwd
  // at 7C05, and the nop puts t at 7C06. The equ names are declared out of order on purpose, so
  // that sorting by value has something to do.
  Write("a.asm",
        "late equ 0x10\n"
        "[ORG 0x7c00]\n"
        "Start: jmp Fwd\n"
        "msg db 'hi', 0\n"
        "Fwd: nop\n"
        "top equ 0xFFFFFFF0\n"
        "zero equ 0\n"
        "t tss\n");
  RunResult r = Vesk("-q -D SPEED=5 --map a.map a.asm");
  EXPECT_EQ(r.status, 0) << r.out;
  std::string expected =
      "00000000 zero\n"
      "00000010 late\n"
      "00007C00 Start\n"
      "00007C02 msg\n"
      "00007C05 Fwd\n"
      "00007C06 t\n"
      "00007C06 t.back\n"
      "00007C0A t.esp0\n";
  std::string map = Read("a.map");
  // Only the start of the map is compared, up to t.esp0, which leaves the other tss fields
  // unspelled. Where two symbols share a value, as t and t.back do, their order is part of the
  // expectation.
  EXPECT_EQ(map.substr(0, expected.size()), expected);
  // t.io lies 0x66 bytes into the structure: 7C06 + 66 = 7C6C. FFFFFFF0 must follow it, which
  // shows that values are ordered as unsigned; as a signed number, top would be -16 and come
  // before zero.
  EXPECT_NE(map.find("00007C6C t.io\nFFFFFFF0 top\n"), std::string::npos) << map;
  EXPECT_EQ(map.find("D_"), std::string::npos) << "the predefined constants are not the source's";
  EXPECT_EQ(map.find("SPEED"), std::string::npos) << "nor are the -D names";
  // This run covers the spelling with an equals sign. It also leaves out -D SPEED and must still
  // give the same map, so the definition has no influence on it.
  EXPECT_EQ(Vesk("-q --map=b.map a.asm").status, 0);
  EXPECT_EQ(Read("b.map"), map);
  // The source may ask for the map itself, as NASM's [map] does; --map wins.
  Write("c.asm", "[map all c.map]\n" + Read("a.asm"));
  EXPECT_EQ(Vesk("-q -D SPEED=5 c.asm").status, 0);
  EXPECT_EQ(Read("c.map"), map);
  // c.map is left from the run above. Removing it lets its absence after the next run show that
  // --map replaces the name in the source instead of adding a second map.
  fs::remove(dir_ / "c.map");
  EXPECT_EQ(Vesk("-q -D SPEED=5 --map d.map c.asm").status, 0);
  EXPECT_FALSE(Exists("c.map"));
  // An output name set by the source goes through the same check as one from the options: writing
  // over the source is refused.
  Write("e.asm", "[map all e.asm]\nnop\n");
  r = Vesk("-q e.asm");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("the same file as the source"), std::string::npos) << r.out;
}

// --- The listing -------------------------------------------------------------

TEST_F(CliTest, ListingMatchesTheExpectedFile) {
  const fs::path fixtures = VESK_CLI_DIR;
  // The fixtures are copied because the listing's title holds the source name as given; running
  // inside dir_ keeps that name free of the fixture path. The listing is also written there and
  // not among the fixtures.
  fs::copy(fixtures / "listing.asm", dir_ / "listing.asm");
  fs::copy(fixtures / "include", dir_ / "include", fs::copy_options::recursive);
  RunResult r = Vesk("-q -I include -l listing.lst listing.asm");
  ASSERT_EQ(r.status, 0) << r.out;
  // Read in binary, so the comparison covers the line ends exactly as they are stored in the file.
  std::ifstream expected_file(fixtures / "listing.expected", std::ios::binary);
  std::ostringstream expected;
  expected << expected_file.rdbuf();
  EXPECT_EQ(Read("listing.lst"), expected.str());
}

// The bytes a listing shows, in order, with its repeat notes spelled out; and
// the address of the first row of each listed line.
struct ListedBytes {
  std::string bytes;
  std::vector<std::pair<int, uint32_t>> lines;  // line number, address
};

// Reads the listing by fixed columns, counted from 0: the line number in 0 to 5, the address in 13
// to 20, and up to eight bytes in hex from 23. A change to the listing's layout has to be matched
// here.
ListedBytes ParseListing(const std::string& listing) {
  ListedBytes result;
  std::istringstream in(listing);
  std::string row, pattern;
  std::getline(in, row);  // title
  std::getline(in, row);  // column names
  while (std::getline(in, row)) {
    std::string bytes_field = row.size() > 23 ? row.substr(23, 24) : "";
    // The count starts right after the ten characters of "(repeated ". The rows above the note
    // already added the pattern once, so the loop starts at 1: for "times 1000 db 0" it adds 999
    // more zero bytes.
    if (bytes_field.rfind("(repeated ", 0) == 0) {
      uint64_t times = std::stoull(bytes_field.substr(10));
      for (uint64_t i = 1; i < times; ++i) result.bytes += pattern;
      continue;
    }
    // Rows without an address, such as the notes that decode a descriptor, carry no bytes of the
    // program. The length test comes first because it guards the access to column 13.
    if (row.size() < 21 || row[13] == ' ' || bytes_field.rfind(";", 0) == 0) continue;
    std::string line_field = row.substr(0, 6);
    // A row with a line number begins a new statement, so the pattern starts afresh. Continuation
    // rows leave the number blank and keep adding to the pattern, which lets a repeat note cover a
    // pattern longer than eight bytes.
    if (line_field.find_first_not_of(' ') != std::string::npos) {
      result.lines.emplace_back(std::stoi(line_field), static_cast<uint32_t>(std::stoul(row.substr(13, 8), nullptr, 16)));
      pattern.clear();
    }
    std::istringstream hex(bytes_field);
    std::string b;
    while (hex >> b) {
      pattern += static_cast<char>(std::stoi(b, nullptr, 16));
      result.bytes += static_cast<char>(std::stoi(b, nullptr, 16));
    }
  }
  return result;
}

TEST_F(CliTest, ListingShowsTheFinalPassOnly) {
  // Three jumps that grow one after the other: the source takes more than
  // one writing pass' worth of work, and only the last pass is listed.
  std::string source = "jmp L0\ntimes 125 nop\n";
  // A short jump reaches 127 bytes forward. Each of the first two jumps spans 125 bytes plus the
  // next jz: 127 while that is short, 129 once it is near. The last jz has to cross more than 700
  // bytes, so it grows first and pushes the others over the limit one by one.
  for (int i = 1; i < 3; ++i)
    source += "jz L" + std::to_string(i) + "\nL" + std::to_string(i - 1) + ":\ntimes 125 nop\n";
  source += "times 300 db 0x90, 0xCC\nL2:\ndd L2\n";
  // Checks the premise: if the source settled in a single pass, the rest of the test would say
  // nothing about leaving earlier passes out of the listing.
  ASSERT_GE(vesk::AssembleText(source).passes, 2u);
  Write("chain.asm", source);
  RunResult r = Vesk("-q -l chain.lst --map chain.map chain.asm");
  ASSERT_EQ(r.status, 0) << r.out;
  ListedBytes listed = ParseListing(Read("chain.lst"));
  // Rows from an earlier pass would add bytes or carry the short jump encodings, so equality with
  // the binary rules them out.
  EXPECT_EQ(listed.bytes, Read("chain.bin"));
  ASSERT_EQ(listed.lines.size(), 11u) << "every line once";
  for (size_t i = 0; i < listed.lines.size(); ++i) EXPECT_EQ(listed.lines[i].first, static_cast<int>(i + 1));
  // Label lines stand where the map puts their labels: the jmp and both jz near.
  EXPECT_EQ(Read("chain.map"), "00000084 L0\n00000105 L1\n000003DA L2\n");
  EXPECT_EQ(listed.lines[3].second, 0x84u);
  EXPECT_EQ(listed.lines[6].second, 0x105u);
  EXPECT_EQ(listed.lines[9].second, 0x3DAu);
}

TEST_F(CliTest, ListingWrapsAndShortensLongLines) {
  // The five lines cover the shapes of the bytes column: more than one row, a long repeat, a
  // repeat whose pattern itself wraps, a repeat short enough to write out, and a repeat of zero.
  Write("a.asm",
        "db 1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17\n"
        "times 1000 db 0\n"
        "times 2 db 'long pattern!'\n"
        "times 2 dw 0xBEEF\n"
        "times 0 nop\n");
  ASSERT_EQ(Vesk("-q -l a.lst a.asm").status, 0);
  std::string lst = Read("a.lst");
  // Seventeen bytes make rows of 8, 8 and 1. The source text stands on the first row alone, and
  // the others show the address of their own first byte.
  EXPECT_NE(lst.find("     1       00000000  01 02 03 04 05 06 07 08  db 1,2"), std::string::npos) << lst;
  EXPECT_NE(lst.find("\n             00000008  09 0A 0B 0C 0D 0E 0F 10\n             00000010  11\n"),
            std::string::npos)
      << lst;
  EXPECT_NE(lst.find("     2       00000011  00                       times 1000 db 0\n"
                     "                       (repeated 1000 times: 1000 bytes)\n"),
            std::string::npos)
      << lst;
  // The pattern has 13 characters, so two copies make 26 bytes; the total in the note counts the
  // first copy as well.
  EXPECT_NE(lst.find("(repeated 2 times: 26 bytes)"), std::string::npos) << lst;
  EXPECT_NE(lst.find("EF BE EF BE              times 2 dw"), std::string::npos) << "short repeats are spelled out";
  // A statement without bytes still gets its row and address: 17 + 1000 + 26 + 4 = 1047, which is
  // 0x417.
  EXPECT_NE(lst.find("     5       00000417                           times 0 nop\n"), std::string::npos) << lst;
  // Expanding the notes again must give the binary, so the shortened form loses nothing.
  EXPECT_EQ(ParseListing(lst).bytes, Read("a.bin"));
}

TEST_F(CliTest, ListingMarksIncludedLinesWithTheirDepth) {
  Write("main.asm", "nop\n%include \"a.inc\"\nhlt\n");
  Write("a.inc", "cli\n%include \"b.inc\"\nsti\n");
  Write("b.inc", "int 3\n");
  ASSERT_EQ(Vesk("-q -l main.lst main.asm").status, 0);
  // The %include lines take no bytes and show the address at which the included file begins. "int
  // 3" is the two-byte CD 03, so sti follows at 4. The depth falls back to 1 and then to blank as
  // the files end, and line numbers count within their own file.
  EXPECT_EQ(Read("main.lst"),
            "; vesk listing of main.asm\n"
            "  line depth address   bytes                    source\n"
            "     1       00000000  90                       nop\n"
            "     2       00000001                           %include \"a.inc\"\n"
            "     1 <1>   00000001  FA                       cli\n"
            "     2 <1>   00000002                           %include \"b.inc\"\n"
            "     1 <2>   00000002  CD 03                    int 3\n"
            "     3 <1>   00000004  FB                       sti\n"
            "     3       00000005  F4                       hlt\n");
}

TEST_F(CliTest, ListingShowsExpandedLinesUnderTheirInvocation) {
  Write("m.asm",
        "%macro twice 1\n"
        "  %rep 2\n"
        "    db %1\n"
        "  %endrep\n"
        "%endmacro\n"
        "%define X 7\n"
        "start: twice X\n"
        "%if 0\n"
        "db 1\n"
        "%endif\n"
        "nop\n");
  ASSERT_EQ(Vesk("-q -l m.lst m.asm").status, 0);
  // Expanded lines show the text the assembler read, and the expansions
  // they stand in (+1 the macro's lines, +2 its %rep's), under the line of
  // the invocation. Directives, the lines a %rep collects and skipped lines
  // are listed as written, without bytes.
  EXPECT_EQ(Read("m.lst"),
            "; vesk listing of m.asm\n"
            "  line depth address   bytes                    source\n"
            "     1       00000000                           %macro twice 1\n"
            "     2       00000000                             %rep 2\n"
            "     3       00000000                               db %1\n"
            "     4       00000000                             %endrep\n"
            "     5       00000000                           %endmacro\n"
            "     6       00000000                           %define X 7\n"
            "     7       00000000                           start: twice 7\n"
            "     2 +1    00000000                           %rep 2\n"
            "     3 +1    00000000                               db %1\n"
            "     4 +1    00000000                             %endrep\n"
            "     3 +2    00000000  07                       db 7\n"
            "     3 +2    00000001  07                       db 7\n"
            "     8       00000002                           %if 0\n"
            "     9       00000002                           db 1\n"
            "    10       00000002                           %endif\n"
            "    11       00000002  90                       nop\n");
}

TEST_F(CliTest, IncludesInsideMacrosAndConditionals) {
  // The file name reaches %include through a macro parameter, and B is defined nowhere but in
  // a.inc. The last line therefore works only if a definition made in an included file outlives
  // both the file and the macro.
  Write("main.asm",
        "%macro load 1\n"
        "  %include %1\n"
        "%endmacro\n"
        "%ifdef WITH_B\n"
        "  %include \"b.inc\"\n"
        "%else\n"
        "  %include \"missing.inc\"\n"
        "%endif\n"
        "load \"a.inc\"\n"
        "db B\n");
  Write("a.inc", "db 1\n%define B 2\n");
  Write("b.inc", "db 3\n");
  RunResult r = Vesk("-q -D WITH_B -MD main.d main.asm");
  ASSERT_EQ(r.status, 0) << r.out;
  // 03 comes from b.inc in the branch taken, 01 from a.inc, and 02 from B, which a.inc defines.
  EXPECT_EQ(Read("main.bin"), std::string("\x03\x01\x02", 3));
  // The make rule names the files the run read, through macros too.
  EXPECT_EQ(Read("main.d"), "main.bin: main.asm b.inc a.inc\n");
  // The branch not taken is not read: without WITH_B the missing file is.
  r = Vesk("-q main.asm");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("main.asm:7: Error opening missing.inc"), std::string::npos) << r.out;
  // An error in an included file names its line; in a macro's expansion, the
  // invocation too.
  Write("a.inc", "db 1\nmov ax,\n");
  r = Vesk("-q -D WITH_B main.asm");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "a.inc:2: Missing operand after the comma (in macro load, main.asm:9)\n");
  // ... also when the fault is found in a later pass.
  Write("a.inc", "db 1\njmp far_away\n%define B 2\n");
  // Whether far_away exists is not known until the labels have been collected, by which time the
  // expansion is over. The message must still name the macro and its invocation, so that origin
  // has to be kept with the statement.
  r = Vesk("-q -D WITH_B main.asm");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "a.inc:2: Undefined label/identifier (in macro load, main.asm:9)\n");
  // A file that includes itself through a macro is caught like any other.
  Write("self.asm", "%macro again 0\n%include \"self.asm\"\n%endmacro\nagain\n");
  r = Vesk("-q self.asm");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "self.asm:2: File includes itself: self.asm (in macro again, self.asm:4)\n");
}

TEST_F(CliTest, ListingDecodesDescriptorsOfEveryKind) {
  // The rows cover code and data segments, an LDT, a TSS and three kinds of gate. The last desc
  // lines also put a label or a label with times in front, which must not hide the statement from
  // the decoder.
  Write("a.asm",
        "desc 0x100000, 0xFFFFF, D_CODE+D_READ+D_CONFORM+D_DPL1+D_BIG+D_BIG_LIM\n"
        "desc 0x9000, 0x0FFF, D_DATA+D_EXDOWN+D_ACC\n"
        "desc 0, 0x0, D_CODE+D_NOT_PRESENT\n"
        "desc 0x2000, 0x7F, D_LDT+D_DPL3\n"
        "desc 0x3000, 103, D_TSS+D_BUSY\n"
        "desc 0x12345678, 0x18, D_CALL+3\n"
        "desc 0xC0001234, 8, D_TRAP+D_DPL3\n"
        "desc1: desc 1, 2, D_DATA\n"
        "vectors times 2 desc 0x5678, 0x10, D_INT\n"
        "dd 1, 2 ; desc\n");
  ASSERT_EQ(Vesk("-q -l a.lst a.asm").status, 0);
  std::string lst = Read("a.lst");
  // The last byte is base plus limit: 2000 + 7F = 207F. For the first row the limit in 4 KiB units
  // means FFFFFFFF bytes, and 00100000 + FFFFFFFF wraps at 32 bits to 000FFFFF. An expand-down
  // segment gets no last byte, because its valid offsets lie above the limit.
  for (const char* note : {
           "; code segment, execute/read, conforming (type E), DPL 1, present, default size 32-bit\n",
           "; base 00100000, limit FFFFF in 4 KiB units: last byte at 000FFFFF\n",
           "; data segment, read-only, expand-down, accessed (type 5), DPL 0, present, default size 16-bit\n",
           "; base 00009000, limit 00FFF in bytes\n",
           "; code segment, execute-only (type 8), DPL 0, not present, default size 16-bit\n",
           "; LDT (type 2), DPL 3, present\n",
           "; base 00002000, limit 0007F in bytes: last byte at 0000207F\n",
           "; 32-bit TSS, busy (type B), DPL 0, present\n",
           "; call gate (type C): selector 0018, offset 12345678, 3 parameters, DPL 0, present\n",
           "; trap gate (type F): selector 0008, offset C0001234, DPL 3, present\n",
           "; data segment, read-only (type 0), DPL 0, present, default size 16-bit\n",
           "times 2 desc 0x5678, 0x10, D_INT\n"
           "                       (repeated 2 times: 16 bytes)\n"
           "                       ; interrupt gate (type E): selector 0010, offset 00005678, DPL 0, present\n"}) {
    EXPECT_NE(lst.find(note), std::string::npos) << note << lst;
  }
  // Eight bytes of data that are no desc statement are not decoded.
  size_t dd = lst.find("dd 1, 2 ; desc");
  ASSERT_NE(dd, std::string::npos);
  // The search starts 10 characters in, just past the semicolon of the source's own comment, which
  // stands at offset 8. As this is the last line of the source, a further semicolon could only
  // come from a decoding note.
  EXPECT_EQ(lst.find(';', dd + 10), std::string::npos) << lst.substr(dd);
}

// --- Warnings ----------------------------------------------------------------

struct WarningCase {
  const char* source;  // lines joined by " | "
  const char* bytes;   // what it must still give, in hex
  const char* warnings;  // the messages, each ending in "\n"; "" for none
};

// Cuts at a bar with a blank on both sides, three characters in all, hence the step of 3. A bar
// written without blanks stays in the statement: "dd 1<<4|1" is one line, not two.
std::string Lines(const std::string& joined) {
  std::string s;
  for (size_t p = 0;;) {
    size_t bar = joined.find(" | ", p);
    s += joined.substr(p, bar == std::string::npos ? std::string::npos : bar - p) + "\n";
    if (bar == std::string::npos) return s;
    p = bar + 3;
  }
}

std::string Hex(const std::vector<uint8_t>& bytes) {
  std::string s;
  // Room for a blank, two hex digits and the closing NUL. The blank goes in front of each byte but
  // the first, so the result has none at either end and can be compared with the table as it
  // stands.
  char buf[4];
  for (uint8_t b : bytes) {
    std::snprintf(buf, sizeof buf, "%s%02X", s.empty() ? "" : " ", b);
    s += buf;
  }
  return s;
}

TEST(Warnings, ValuesThatFitTheirFieldNeitherWay) {
  // A value fits if it can be read as signed or as unsigned in its field, so a byte takes -128 to
  // 255 and a word -32768 to 65535. Outside that range the low bits are kept: 300 is 0x12C and
  // gives 2C, 70000 is 0x11170 and gives 70 11. Cases with an empty last column matter as much,
  // since they pin what must stay silent.
  const WarningCase cases[] = {
      {"db 300", "2C", "a.asm:1: warning: byte value 300 does not fit in 8 bits; its low 8 bits are used\n"},
      {"db -129", "7F", "a.asm:1: warning: byte value -129 does not fit in 8 bits; its low 8 bits are used\n"},
      {"db 255, -128, -1, 'a', \"z\"", "FF 80 FF 61 7A", ""},
      {"db 1, 256, 2", "01 00 02", "a.asm:1: warning: byte value 256 does not fit in 8 bits; its low 8 bits are used\n"},
      {"dw 70000", "70 11", "a.asm:1: warning: word value 70000 does not fit in 16 bits; its low 16 bits are used\n"},
      {"dw -32769", "FF 7F", "a.asm:1: warning: word value -32769 does not fit in 16 bits; its low 16 bits are used\n"},
      {"dw 65535, -32768, -1", "FF FF 00 80 FF FF", ""},
      {"[ORG 0x100000] | x: dw x", "00 00",
       "a.asm:2: warning: word value 1048576 does not fit in 16 bits; its low 16 bits are used\n"},
      {"dd 0xFFFFFFFF, -1", "FF FF FF FF FF FF FF FF", ""},
      // A quoted character followed by an operator is a value.
      {"db 'a'+1 | dw 'A'*2", "62 82 00", ""},
      // Where precedence would give another value, the left-to-right one is
      // taken and the line warns.
      {"dd 2+3*4", "14 00 00 00",
       "a.asm:1: warning: `2+3*4` is 20 here (left to right); with precedence it would be 14: add parentheses\n"},
      {"mov eax, 1+(2*3) | dd 1<<4|1", "66 B8 07 00 00 00 11 00 00 00", ""},
      {"db 'ab' , 0, \"c\"", "61 62 00 63", ""},
      {"times 3 db 300", "2C 2C 2C",
       "a.asm:1: warning: byte value 300 does not fit in 8 bits; its low 8 bits are used\n"},
      {"mov ax, -65535", "B8 01 00",
       "a.asm:1: warning: word immediate -65535 does not fit in 16 bits; its low 16 bits are used\n"},
      {"mov word [bx], -32769", "C7 07 FF 7F",
       "a.asm:1: warning: word immediate -32769 does not fit in 16 bits; its low 16 bits are used\n"},
      {"add ax, -65535", "83 C0 01",
       "a.asm:1: warning: word immediate -65535 does not fit in 16 bits; its low 16 bits are used\n"},
      {"[BITS 32] | mov ax, -40000", "66 B8 C0 63",
       "a.asm:2: warning: word immediate -40000 does not fit in 16 bits; its low 16 bits are used\n"},
      {"mov ax, 0xFFFF | mov ax, -32768 | mov al, 255 | mov al, -1", "B8 FF FF B8 00 80 B0 FF B0 FF", ""},
      {"add ax, -1 | add ax, 0xFFFF | push -1 | push 0xFFFF", "83 C0 FF 83 C0 FF 6A FF 6A FF", ""},
      {"[BITS 32] | add eax, 0xFFFFFFFF | push -70000", "83 C0 FF 68 90 EE FE FF", ""},
      {"mov byte [bx], 200 | int 0x80 | in al, 0x92 | enter 16, 0", "C6 07 C8 CD 80 E4 92 C8 10 00 00", ""},
      // desc cuts its values to their fields on purpose.
      {"desc 0x12345678, 0xFFFFF, D_CODE+D_READ+D_BIG+D_BIG_LIM", "FF FF 78 56 34 9A CF 12", ""},
      {"desc 0xC0001234, 0x18, D_INT+D_DPL3", "34 12 18 00 00 EE 00 C0", ""},
      // Values seen before the final pass do not count: fwd is 1 in pass 1.
      {"[ORG 0x7c00] | db 300/fwd | fwd:", "00", ""},
      {"[SECTION .text] | nop", "90", ""},
      {"resb 2 | nop", "00 00 90", "a.asm:1: warning: uninitialized space declared in .text section: zeroing\n"},
      {"dw ?, ? | section .bss | dd ?", "00 00 00 00", "a.asm:1: warning: uninitialized space declared in .text section: zeroing\n"},
      {"[ORG\t0x7c00] | dw $", "00 7C", ""},
      // A label alone without its colon; an operand size prefix that
      // contradicts the instruction's own size (the prefix wins, as in NASM);
      // a byte displacement that does not fit; a byte width on a bare address.
      {"start | jmp start", "EB FE", "a.asm:1: warning: label alone on a line without a colon might be in error\n"},
      {"o32 lodsw", "66 AD", "a.asm:1: warning: invalid operand size prefix, must be o16\n"},
      {"mov ax, [byte bp+200]", "8B 46 C8", "a.asm:1: warning: byte displacement out of range\n"},
      {"mov ax, [byte 5]", "8B 06 05 00", "a.asm:1: warning: displacement size ignored on absolute address\n"},
      {"[bits 32] | [org 0x10] | bits 16 | org 0", "", ""},
      // The preprocessor's own words warn only where %warning says so, in
      // a macro with the invocation named.
      {"%define X 1 | %ifdef X | nop | %else | int 3 | %endif", "90", ""},
      {"%DEFINE\tX 1 | db X", "01", ""},
      {"%macro m 0 | %warning in m | %endmacro | m", "",
       "a.asm:2: warning: in m (in macro m, a.asm:4)\n"},
  };
  for (const WarningCase& c : cases) {
    // The source is assembled from memory, and the name passed along is what the messages show as
    // a.asm.
    vesk::AssembleResult r = vesk::AssembleText(Lines(c.source), "a.asm");
    // The warnings are joined and compared as a whole, so an extra, repeated, absent or reordered
    // one fails the case. The bytes are compared separately because a warning must not alter them.
    std::string got;
    for (const std::string& w : r.warnings) got += w + "\n";
    EXPECT_EQ(got, c.warnings) << c.source;
    EXPECT_EQ(Hex(r.bytes), c.bytes) << c.source;
  }
}

TEST(Warnings, ComeOnceFromTheFinalPassOfALongSource) {
  // Lines whose bytes do not change from pass to pass warn in the final one too.
  std::string source = "db 300\nmov ax, -65535\njmp L0\ntimes 125 nop\n";
  for (int i = 1; i < 3; ++i)
    source += "jz L" + std::to_string(i) + "\nL" + std::to_string(i - 1) + ":\ntimes 125 nop\n";
  source += "times 300 nop\nL2:\nresb 1\n";
  vesk::AssembleResult r = vesk::AssembleText(source, "a.asm");
  ASSERT_GE(r.passes, 2u);
  // Asserted, not merely expected, because the lines below index the list. A warning repeated in
  // each pass would make the count larger than 3.
  ASSERT_EQ(r.warnings.size(), 3u);
  EXPECT_EQ(r.warnings[0].rfind("a.asm:1: warning: byte value 300", 0), 0u);
  EXPECT_EQ(r.warnings[1].rfind("a.asm:2: warning: word immediate -65535", 0), 0u);
  EXPECT_EQ(r.warnings[2].rfind("a.asm:13: warning: uninitialized space declared in .text section", 0), 0u);
}

TEST(Warnings, GoThroughTheMessageStream) {
  // The process number in the name keeps test processes that run at the same time out of each
  // other's folder.
  const fs::path dir = fs::temp_directory_path() / ("vesk_cli_stream_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const std::string source = (dir / "w.asm").string();
  // The unnamed stream is destroyed at the end of the statement, which flushes and closes the file
  // before the run below opens it.
  std::ofstream(source) << "db 300\n%include \"w.inc\"\n";
  std::ofstream(dir / "w.inc") << "%warning X is not set\n";
  std::ostringstream captured;
  // Sends std::cout into a string for the length of the call. This works because RunVesk runs in
  // this process and not as a separate program.
  std::streambuf* old = std::cout.rdbuf(captured.rdbuf());
  // argv needs pointers to writable characters, so the words live in strings that outlast the
  // call. The closing nullptr follows the convention for main and is not counted in the 3.
  std::string arg0 = "vesk", arg1 = "-q", arg2 = source;
  char* argv[] = {arg0.data(), arg1.data(), arg2.data(), nullptr};
  int status = vesk::RunVesk(3, argv);
  // Restored before the checks, so that gtest prints its own output normally, and before captured
  // is destroyed, since std::cout would otherwise keep a pointer to a dead buffer.
  std::cout.rdbuf(old);
  EXPECT_EQ(status, 0);
  // The two warnings arise in different places, one from a data value and one from the
  // preprocessor in an included file, yet they must come out in source order, each with the path
  // of its own file.
  EXPECT_EQ(captured.str(), source + ":1: warning: byte value 300 does not fit in 8 bits; its low 8 bits are used\n" +
                                (dir / "w.inc").string() +
                                ":1: warning: X is not set\n");
  fs::remove_all(dir);
}

TEST_F(CliTest, WarningsKeepTheBytesAndTheStatusUnlessWerror) {
  Write("a.asm", "db 300\nnop\n");
  RunResult r = Vesk("-q a.asm");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "a.asm:1: warning: byte value 300 does not fit in 8 bits; its low 8 bits are used\n");
  EXPECT_EQ(Read("a.bin"), "\x2C\x90");
  // The successful run left this file; it is removed so that its absence after the --werror run
  // means something.
  fs::remove(dir_ / "a.bin");
  // The warning itself is still printed, followed by a summary line. The option also withholds the
  // listing, not just the binary, and turns the status into 1.
  r = Vesk("-q --werror -l a.lst a.asm");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out,
            "a.asm:1: warning: byte value 300 does not fit in 8 bits; its low 8 bits are used\n"
            "vesk: 1 warning, treated as an error (--werror)\n");
  EXPECT_FALSE(Exists("a.bin"));
  EXPECT_FALSE(Exists("a.lst"));
  Write("c.asm", "db 300\nresb 1\n");
  // Two warnings test the plural wording, where the run above tested the singular.
  r = Vesk("-q --werror c.asm");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("\nvesk: 2 warnings, treated as errors (--werror)\n"), std::string::npos) << r.out;
  Write("b.asm", "nop\n");
  // A source without warnings must pass unchanged, so the option alone does not cause a failure.
  EXPECT_EQ(Vesk("-q --werror b.asm").status, 0);
  EXPECT_EQ(Read("b.bin"), "\x90");
}

TEST_F(CliTest, WarningsBeforeAnErrorAreShownWithIt) {
  // The warning explains the error.
  Write("a.asm", "%ifndef LOAD\n%warning LOAD is not defined\n%endif\nmov ax, LOAD\n");
  RunResult r = Vesk("-q a.asm");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out,
            "a.asm:2: warning: LOAD is not defined\n"
            "a.asm:4: Undefined label/identifier\n");
}

}  // namespace
