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
  // An immediate that reads a label further on is short in pass 1 and long
  // after: the layout pass 2 starts from has it long.
  EXPECT_EQ(vesk::AssembleText("[BITS 32]\npush L\nL:\n").passes, 2u);
  // Through an equ further on that reads the label, the guess is wrong: the
  // size changes in pass 2 and moves the label, which the equ read ahead in
  // pass 2 and push reads ahead through the equ in pass 3.
  const vesk::AssembleResult chain = vesk::AssembleText("[BITS 32]\npush A\nA equ L\nL:\n");
  EXPECT_EQ(chain.passes, 4u);
  EXPECT_EQ(chain.bytes, (std::vector<uint8_t>{0x68, 5, 0, 0, 0}));
}

TEST(Passes, SizesThePassOneCouldOnlyGuessSettleInTwo) {
  // An equ of labels further on, a displacement of their difference (a byte
  // in the end, full width in pass 1), immediates of labels (long in the
  // end, short in pass 1) and one of the equ (long: it is 200): all before
  // the labels they read, and before the branches that reach over them.
  const std::string source =
      "[BITS 32]\n"
      "of equ (vr-tb)*4\n"
      "start: jmp done\n"
      "lea ecx, [edx+ecx*2+vr-tb]\n"
      "add esi, of\n"
      "push vr\n"
      "cmp eax, tb+1\n"
      "shl eax, of-199\n"
      "done: jmp start\n"
      "tb: times 50 db 0\n"
      "vr: dd 0\n";
  const vesk::AssembleResult r = vesk::AssembleText(source);
  EXPECT_EQ(r.passes, 2u);
  // jmp 2, lea 4, add 6, push 5, cmp 5 (3D), shl 2 (D1), jmp 2
  EXPECT_EQ(r.bytes.size(), 2u + 4 + 6 + 5 + 5 + 2 + 2 + 50 + 4);
  EXPECT_EQ(r.bytes[0], 0xEB);
  EXPECT_EQ(r.bytes[2 + 4], 0x81);
}

TEST(Passes, ALabelThatMovedIsReadAgainOnlyWhereItWasReadAhead) {
  // The push grows in pass 2 (its equ was guessed wrong) and moves L, which
  // only a statement after it reads: pass 2 read what L is, and is the last.
  const vesk::AssembleResult r = vesk::AssembleText("[BITS 32]\npush A\nA equ B+1000\nB equ 0\nL: dd L\n");
  EXPECT_EQ(r.passes, 2u);
  EXPECT_EQ(r.bytes, (std::vector<uint8_t>{0x68, 0xE8, 0x03, 0, 0, 5, 0, 0, 0}));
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
