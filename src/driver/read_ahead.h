// Reading ahead: the lines of a large source file are lexed and parsed in
// blocks on other threads while the first pass works through the lines
// before them. A reading thread has a state of its own (its own symbol table
// and expression pool) and touches nothing of the pass's: the pass takes
// each statement over in the order of the file, entering its names into the
// symbol table and its expressions into the pool as the parser would have
// (AdoptStatement), so the program is the same as when the pass reads alone.
// A line a thread could not parse is parsed again by the pass, which raises
// its error at its place, and so are the lines after it in its block: a
// preprocessor directive is such a line (the preprocessor takes a parsed
// statement only where it has nothing to do: see
// preprocess/preprocessor.cpp). A thread knows the owner of local labels
// only from the first label of its block on: a local name read before that
// is left as written, and the pass makes it its full name.
#pragma once
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "driver/state.h"
#include "syntax/lexer.h"
#include "syntax/statement.h"

namespace vesk {

// Reading threads the process may use besides the pass's own: one fewer than
// the processors it may run on (its affinity), at most kMaxReadingThreads.
constexpr uint32_t kMaxReadingThreads = 3;
uint32_t ReadingThreadsOfProcess();

// A line as a reading thread left it.
struct ParsedLine {
  std::string_view text;  // up to a NUL, as the pass reads it
  Statement statement;    // its names and expressions those of the block's state
  uint32_t nodes_begin = 0;  // its expressions' nodes in the block's pool
  uint32_t nodes_end = 0;
  // The block's names it and the lines before it entered (the pass enters
  // those it met first as it takes it over), and those the lines up to the
  // next %include (or the block's end) enter (whose index slots the pass
  // asks for ahead).
  uint32_t names_end = 0;
  uint32_t run_end = 0;
  // The owner of local labels it made (see SetLocalScope), when it made one.
  bool sets_scope = false;
  // No `%` operator and no name that begins with `__` in it: nothing for
  // the preprocessor while no macro is defined (see Preprocessor::Next).
  bool plain = false;
  // Its names (NameFilterHash), mnemonic and registers too, for the
  // preprocessor to tell whether one is a macro's; kManyNames when they are
  // more than the room holds.
  static constexpr uint8_t kNameRoom = 7, kManyNames = 0xFF;
  uint8_t name_count = 0;
  uint16_t names[kNameRoom] = {};
  bool local_names = false;  // a name of it starts with a dot (its owner makes it full)
  std::string scope;
  std::unique_ptr<StatementExtra> spare;  // room for the statement's rare parts while it has none
  // The statement packed by its thread (see PackStatement): in the block's
  // packed bytes from packed_at, packed_size of them; where its label's
  // entry stands there (-1: none). Once taken over, how far on its nodes
  // went in the pass's pool.
  uint32_t packed_at = 0;
  uint32_t packed_size = 0;
  int32_t packed_label = -1;
  uint32_t node_offset = 0;
  bool constant = false;  // IsConstant of the statement
};

// A source file read as the pass goes, in pieces of whole lines (the text of
// a large file is not held all at once).
class FileLines {
 public:
  explicit FileLines(std::FILE* file) : file_(file) {}
  // The next piece: about `bytes` of the file and up to its line break (the
  // rest of the file at its end); false after the last.
  bool Next(std::string& out, size_t bytes);
  // The system's error number of a failed read (EFBIG beyond
  // kMaxSourceBytes), else 0.
  int error() const { return error_; }

 private:
  std::FILE* file_;
  std::string carry_;  // the start of a line the last piece cut
  uint64_t read_ = 0;
  bool end_ = false;
  int error_ = 0;
};

class ReadAhead {
 public:
  // How long a thread waits before it looks again for a free slot of the
  // ring: well below the time the pass takes for a block.
  static constexpr int kLookAgainMicroseconds = 20;

  // Starts reading `text` (or, when `file` is given, that file) in blocks of
  // about `block_bytes` on `threads` threads (with none, Next gives the
  // lines unparsed); `path` names it in the threads' states.
  ReadAhead(std::string_view text, FileLines* file, const std::string& path, uint32_t threads, size_t block_bytes);
  ~ReadAhead();
  ReadAhead(const ReadAhead&) = delete;
  ReadAhead& operator=(const ReadAhead&) = delete;

  // The next line of the file and, when its thread parsed it, its statement
  // (null when the pass is to parse the line itself). False after the last line.
  bool Next(std::string_view& line, ParsedLine*& parsed);

  // Makes a statement of the line Next gave last the pass's own: its names
  // entered into the pass's symbol table and its expressions into the pass's
  // pool, as parsing the line in the pass would have made them.
  void AdoptStatement(ParsedLine& parsed);
  // The pass reads the line Next gave last itself (the preprocessor has
  // something to do in it): what its thread made of it is dropped.
  void Skip(const ParsedLine& parsed);
  // Whether the pass may take the statement of the line Next gave last,
  // once it has read a line of the block itself: the owner of local labels
  // the thread saw there is the pass's (where the line has local names),
  // and no name of it was met first in a line the pass read (the entry of
  // such a name is the pass's to make, where its parser meets it).
  bool MayTake(const ParsedLine& parsed) const;
  // The packed bytes of a statement the pass took over from the block it reads.
  std::span<const uint8_t> PackedOf(const ParsedLine& parsed) const;

 private:
  struct Block;
  void Work();
  // The text of the next block (in turn, under the lock when threads read);
  // false after the last.
  bool Claim(Block& block);
  void Fill(Block& block);
  static void PrefetchAhead(const Block& block, size_t line);

  std::string_view text_;
  FileLines* file_;
  std::string path_;
  size_t block_bytes_;
  size_t claimed_to_ = 0;  // in text_
  std::vector<std::unique_ptr<Block>> blocks_;  // a ring: block n in blocks_[n % size]
  std::vector<std::thread> threads_;

  std::mutex claim_mutex_;  // the threads' turns to claim a block (and the text's position)
  std::mutex mutex_;
  std::condition_variable block_ready_;  // the pass's next block may be done
  size_t next_claim_ = 0;  // the next block a thread takes
  bool done_ = false;      // no block after next_claim_
  bool claim_failed_ = false;  // a thread's claim failed before the end
  bool stop_ = false;
  // Bumped when a slot comes free or the reading ends (after the change,
  // made under the lock): a thread waiting for a slot watches it without
  // the lock.
  std::atomic<uint64_t> changes_{0};

  // The pass's side.
  size_t current_ = 0;     // the block the pass reads
  Block* block_ = nullptr;  // that block, once ready
  size_t line_ = 0;        // the next line in it
  size_t unread_at_ = 0;   // in a block its thread left unread, the next line's start
  uint32_t entered_ = 0;   // the block's names entered into the pass's table
  uint32_t asked_ = 0;     // those whose index slots were asked for ahead
  bool skipped_ = false;   // the pass read a line of the block itself
  std::string_view thread_scope_;  // the owner of local labels its thread last saw (empty: none yet)
};

}  // namespace vesk
