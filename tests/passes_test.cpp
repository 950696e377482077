// Passes that settle: sizes that depend on each other settle in a bounded
// number of passes whatever the size of the source, and a source whose values
// never settle is refused rather than written.
#include <gtest/gtest.h>

#include <string>

#include "driver/driver.h"
#include "driver/error.h"

namespace {

// A chain of forward jumps, each just in short reach of its target unless the
// next one grows; the last one jumps far, so every one of them grows in turn.
std::string Chain(int n, int bits, int pad) {
  std::string s = "[BITS " + std::to_string(bits) + "]\njmp L0\ntimes " + std::to_string(pad) + " nop\n";
  for (int i = 1; i < n; ++i)
    s += "jz L" + std::to_string(i) + "\nL" + std::to_string(i - 1) + ":\ntimes " + std::to_string(pad) + " nop\n";
  s += "times 300 nop\nL" + std::to_string(n - 1) + ":\n";
  return s;
}

TEST(Passes, ChainsSettleInFourPassesWhateverTheirLength) {
  for (int bits : {16, 32}) {
    // In 16-bit code the chain stays below 64 KiB, where near jumps are rel16.
    for (int n : {2, 10, 100, bits == 16 ? 400 : 5000}) {
      // The jz is 2 bytes short; the pad leaves its target exactly at reach 127.
      vesk::AssembleResult r = vesk::AssembleText(Chain(n, bits, 125));
      EXPECT_LE(r.passes, 4u) << bits << " bits, chain of " << n;
      const size_t jmp_near = bits == 16 ? 3 : 5, jz_near = bits == 16 ? 4 : 6;
      EXPECT_EQ(r.bytes.size(), jmp_near + (n - 1) * jz_near + n * 125 + 300) << bits << " bits, chain of " << n;
      EXPECT_EQ(r.bytes[0], 0xE9);
    }
  }
}

TEST(Passes, SourcesWhoseValuesSettleInPassTwoTakeTwo) {
  // (The second pass writes: with nothing moved, a third would give the same bytes.)
  EXPECT_EQ(vesk::AssembleText("jmp a\ntimes 100 nop\na: jmp a\n").passes, 2u);
  EXPECT_EQ(vesk::AssembleText("").passes, 2u);
  // A size that changes in pass 2 moves the labels after it: a third pass.
  EXPECT_EQ(vesk::AssembleText("[BITS 32]\npush L\nL:\n").passes, 3u);
}

TEST(Passes, ValuesThatFeedTimesAndOrg) {
  // The count comes from labels after it and the origin from a constant after
  // its use; in pass 2 the count is still negative.
  vesk::AssembleResult r = vesk::AssembleText(
      "[ORG base]\n"
      "start: jmp done\n"
      "times pad db 0x90\n"
      "done: dw start, done\n"
      "pad equ tail_end - tail\n"
      "tail: times 3 db 0xCC\n"
      "tail_end:\n"
      "base equ 0x100\n");
  std::vector<uint8_t> expected = {0xEB, 0x03, 0x90, 0x90, 0x90, 0x00, 0x01, 0x05, 0x01, 0xCC, 0xCC, 0xCC};
  EXPECT_EQ(r.bytes, expected);
}

TEST(Passes, ValuesThatNeverSettleAreRefused) {
  try {
    vesk::AssembleText("times 100 - L db 0\nL:\n", "osc.asm");
    FAIL() << "assembled";
  } catch (const vesk::AsmError& e) {
    EXPECT_STREQ(e.what(),
                 "osc.asm:2: label values still change after 40 passes; the sizes of the instructions before this "
                 "label do not settle");
  }
}

TEST(Passes, RangeErrorsOfPassesThatDoNotSettleAreNotReported) {
  // In early passes the loop's target looks out of reach; it is not.
  vesk::AssembleResult r = vesk::AssembleText("a: jmp b\ntimes 120 nop\nb: loop a\n");
  EXPECT_EQ(r.bytes.size(), 2u + 120 + 2);
  EXPECT_THROW(vesk::AssembleText("a: times 130 nop\nloop a\n"), vesk::AsmError);
}

}  // namespace
