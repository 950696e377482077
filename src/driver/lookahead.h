// Reading ahead of the first pass.
//
// In the first pass every line of a source is new, and many of them give
// bytes that depend on their text and the mode alone (see line_cache.h). For
// a large source other threads read the file ahead of the pass, split it into
// lines and statements, and assemble such statements, each with a state of
// its own: no symbols but the predefined ones, so that a statement reading any
// other name, `$` or the like shows itself as depending on more than its
// text. The pass takes the bytes the threads found as it takes those of the
// statement memo, and assembles every other line itself. What a thread found
// for a line is used only where the pass is in the mode the thread assumed
// there (an included file, or a directive the reading did not understand, may
// change it without the thread knowing).
#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "driver/state.h"

namespace vesk {

class SourceLines;

// What a thread found for one line: 20 bytes, which the pass reads as the
// thread wrote them on another processor.
struct AheadLine {
  enum Kind : uint8_t {
    kUnknown,   // nothing: the pass treats the line as it would without the thread
    kAssemble,  // it depends on more than its text: the pass assembles it, with no look at the memo
    kBytes,     // its bytes depend on its text and the mode alone: they follow those of the lines before
  };
  static constexpr uint8_t kBits32 = 1;    // the thread assembled the line in 32-bit mode
  static constexpr uint8_t kChecked = 2;   // a writing pass assembles the bytes again
  static constexpr uint8_t kRepeated = 4;  // a repeat count of 8 bytes stands before the pattern
  static constexpr uint8_t kSets16 = 8;    // a mode directive the reading understood sets 16-bit mode
  static constexpr uint8_t kSets32 = 16;   // or 32-bit mode
  uint32_t line_length = 0;  // the line without its line feed; the lines of a block follow one another
  uint32_t statement_at = 0;  // the statement within the line: comment and leading blanks cut
  uint32_t statement_length = 0;
  uint32_t name_hash = 0;  // the name the line most likely looks up first (NameHash); 0: none
  uint8_t size = 0;  // kBytes: the bytes of the pattern
  Kind kind = kUnknown;
  uint8_t flags = 0;
  bool bits32() const { return (flags & kBits32) != 0; }
};

// Lines of one source read ahead by threads of their own; the first pass
// takes them in order with Next. The threads take turns at reading the file
// a block of lines at a time, and each assembles the statements of the
// blocks it read, so that blocks are assembled side by side and handed to
// the pass in the order of the file.
class Lookahead {
 public:
  // Starts reading `file`, which must stay in place until the object is gone,
  // assuming the mode `bits_mode` at its first line, with `workers` threads
  // (at least one).
  Lookahead(const SourceFile& file, int bits_mode, size_t workers);
  ~Lookahead();  // stops the threads, wherever they are
  Lookahead(const Lookahead&) = delete;
  Lookahead& operator=(const Lookahead&) = delete;

  // The next line (valid until the next call) and what a thread found for
  // it; false after the last line. An error of reading the file is raised
  // where it happened, after the lines before it.
  bool Next(std::string_view& line, const AheadLine*& ahead);
  // The statement, bytes and repeat count of the line Next gave last.
  std::string_view Statement(const AheadLine& ahead) const {
    return std::string_view(current_->text.data() + line_at_ + ahead.statement_at, ahead.statement_length);
  }
  std::span<const uint8_t> Bytes(const AheadLine& ahead) const {
    const size_t at = bytes_at_ + ((ahead.flags & AheadLine::kRepeated) ? sizeof(uint64_t) : 0);
    return std::span<const uint8_t>(current_->bytes.data() + at, ahead.size);
  }
  uint64_t Repeat(const AheadLine& ahead) const;

 private:
  // A cache line of its own for each: a thread fills one while the pass
  // reads another.
  struct alignas(64) Block {
    std::string text;
    std::vector<AheadLine> lines;
    std::vector<uint8_t> bytes;
    uint64_t ordinal = 0;        // blocks are numbered in the order of the file
    int start_mode = 16;         // the mode at the block's first line, as far as the reading saw
    bool last = false;           // no block follows
    std::exception_ptr error;    // raised after the block's lines
  };
  // A thread's own state, on cache lines of its own: a cache line a thread
  // uses and another writes would go back and forth between the processors
  // at every line.
  struct alignas(64) Worker {
    AssemblerState state;
    std::thread thread;
  };
  void Stop();
  void Run(Worker& worker);
  void Work();
  bool Read(Block& block);
  void AssembleBlock(Block& block);
  void Assemble(std::string_view statement, AheadLine& ahead, Block& block);
  void Recycle();

  const SourceFile& file_;
  std::vector<std::unique_ptr<Block>> blocks_;
  std::vector<std::unique_ptr<Worker>> workers_;
  std::mutex mutex_;
  std::condition_variable filled_;  // a block for the pass
  std::condition_variable freed_;   // a block for a thread
  std::vector<Block*> free_;
  std::vector<Block*> ready_;  // assembled blocks, at their ordinal modulo the number of blocks
  std::atomic<bool> stop_ = false;
  std::atomic<bool> hungry_ = false;  // the pass waits for a block
  bool failed_ = false;  // a thread could not go on
  // The reading, one thread at a time.
  std::mutex read_mutex_;
  std::unique_ptr<SourceLines> reader_;
  std::exception_ptr read_error_;  // the reader could not be made
  uint64_t read_blocks_ = 0;       // blocks read so far
  int read_mode_ = 16;             // the mode after the lines read, 0 when not known
  bool read_all_blocks_ = false;   // the last block has been read
  bool read_all_ = false;          // so, as the threads waiting for a block see it (under mutex_)
  alignas(64) Block* current_ = nullptr;  // the pass's block, on a cache line of the pass's own
  uint64_t taken_ = 0;                    // blocks the pass has taken
  size_t next_ = 0;                       // its next line
  size_t count_ = 0;                      // its number of lines
  size_t line_at_ = 0;    // the text of the line given last, within the block's
  size_t bytes_at_ = 0;   // its bytes
  size_t next_text_ = 0;  // those of the next line
  size_t next_bytes_ = 0;
  bool done_ = false;
};

// The threads a first pass reads ahead with.
size_t LookaheadWorkers();

// Whether the first pass over `file` reads ahead: a large source (at least
// kLookaheadFromBytes) unless g_state->read_ahead says otherwise, no listing,
// and a second processor.
bool UseLookahead(const SourceFile& file);

// Sources from this size on are read ahead (ReadAhead::kLargeSources).
constexpr uint64_t kLookaheadFromBytes = uint64_t{1} << 18;

}  // namespace vesk
