#include "driver/lookahead.h"

#include <algorithm>
#include <cstring>

#include "assembler/assembled_line.h"
#include "driver/line_cache.h"
#include "driver/output_file.h"
#include "driver/source_lines.h"
#include "driver/text.h"
#include "operands/registers.h"
#include "symbols/symbol_table.h"
#include "tables/instruction_tables.h"

namespace vesk {

namespace {

static_assert(sizeof(AheadLine) == 20);

// Blocks between the thread and the pass: small enough to stay in the
// processors' caches on the way, large enough that handing one over costs
// nothing per line; enough of them that the pass goes on while the thread
// waits for its processor.
constexpr size_t kBlocks = 12;
constexpr size_t kBlockLines = 4096;
constexpr size_t kBlockText = size_t{1} << 18;
constexpr size_t kMaxWorkers = 3;
// Lines between the one the pass takes and the one whose name it prefetches.
constexpr size_t kPrefetchLines = 8;

bool IsNameChar(char c) { return (chars::ClassOf(c) & chars::kName) != 0; }
bool IsNameStart(char c) { return IsNameChar(c) && !IsDigit(c); }

bool IsPredefined(std::string_view word) {
  // Their names all begin with "D_".
  if (word.size() < 3 || ToLowerAscii(word[0]) != 'd' || word[1] != '_') return false;
  for (const PredefinedSymbol& p : predefined_symbols)
    if (EqualsNoCase(word, p.name)) return true;
  return false;
}

// The first word of operands that is not a register or a size keyword: a
// symbol, most likely, whose value the thread does not know; empty when
// there is none. (Only a guess: the pass assembles a line the guess is wrong
// about, and a line it lets through is judged by assembling it.)
std::string_view NamedSymbol(std::string_view operands) {
  const size_t n = operands.size();
  for (size_t i = 0; i < n;) {
    const char c = operands[i];
    if (c == '\'' || c == '"') {
      const size_t close = operands.find(c, i + 1);
      if (close == std::string_view::npos) return {};
      i = close + 1;
    } else if (IsDigit(c)) {
      while (i < n && IsNameChar(operands[i])) ++i;  // a number: 10, 0x1F, 0ffh
    } else if (IsNameStart(c)) {
      size_t end = i;
      while (end < n && IsNameChar(operands[end])) ++end;
      const std::string_view word = operands.substr(i, end - i);
      if (FindGeneralRegister(word).size == 0 && !IsSegmentRegister(word) && !IsControlRegister(word) &&
          !IsDebugRegister(word) && !EqualsNoCase(word, "byte") && !EqualsNoCase(word, "word") &&
          !EqualsNoCase(word, "dword") && !IsPredefined(word))
        return word;
      i = end;
    } else {
      ++i;
    }
  }
  return {};
}

// The mode a `[bits 16]`, `[bits 32]`, `bits 16` or `bits 32` statement
// sets, written plainly (blanks around the number and the bracket allowed):
// 16 or 32; -1 for another statement that may set it (one with `bits` and a
// tab, or an expression); 0 for the rest. The reading follows the mode from
// block to block with it, without assembling anything.
int ModeSet(std::string_view statement) {
  std::string_view s = statement;
  const bool bracket = !s.empty() && s[0] == '[';
  if (bracket) {
    s.remove_prefix(1);
    while (!s.empty() && s[0] == ' ') s.remove_prefix(1);  // the directive's word follows spaces only
  }
  if (s.size() < 4 || CompareNoCaseN(s, "bits", 4) != 0) return 0;
  if (s.size() == 4 || s[4] != ' ') return bracket || (s.size() > 4 && IsBlank(s[4])) ? -1 : 0;
  s = TrimLeadingBlanks(s.substr(5));
  const int mode = s.starts_with("16") ? 16 : s.starts_with("32") ? 32 : 0;
  if (mode == 0) return -1;
  s = TrimLeadingBlanks(s.substr(2));
  if (bracket) {
    if (s.empty() || s[0] != ']') return -1;
    s = TrimLeadingBlanks(s.substr(1));
  }
  return s.empty() ? mode : -1;
}

}  // namespace

bool UseLookahead(const SourceFile& file) {
  switch (g_state->read_ahead) {
    case ReadAhead::kNever:
      return false;
    case ReadAhead::kAlways:
      return !g_state->listing.enabled;
    case ReadAhead::kLargeSources:
      break;
  }
  const uint64_t size = file.streamed ? file.size : file.text.size();
  return !g_state->listing.enabled && size >= kLookaheadFromBytes && std::thread::hardware_concurrency() >= 2;
}

size_t LookaheadWorkers() {
  // One processor for the pass; a few threads keep up with it, more would
  // only take processors from other work.
  const size_t processors = std::thread::hardware_concurrency();
  return std::clamp<size_t>(processors > 1 ? processors - 1 : 1, 1, kMaxWorkers);
}

Lookahead::Lookahead(const SourceFile& file, int bits_mode, size_t workers) : file_(file), read_mode_(bits_mode) {
  try {
    reader_ = std::make_unique<SourceLines>(file_);
  } catch (...) {
    read_error_ = std::current_exception();  // raised where the first line would be
  }
  for (size_t i = 0; i < kBlocks; ++i) {
    blocks_.push_back(std::make_unique<Block>());
    free_.push_back(blocks_.back().get());
  }
  ready_.assign(kBlocks, nullptr);
  workers = std::max<size_t>(workers, 1);
  for (size_t i = 0; i < workers; ++i) workers_.push_back(std::make_unique<Worker>());
  try {
    for (auto& worker : workers_) worker->thread = std::thread([this, w = worker.get()] { Run(*w); });
  } catch (...) {
    // Without the first thread there is nothing to read with; the others
    // only share the work.
    if (!workers_.front()->thread.joinable()) {
      Stop();
      throw;
    }
  }
}

Lookahead::~Lookahead() { Stop(); }

void Lookahead::Stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  freed_.notify_all();
  for (auto& worker : workers_)
    if (worker->thread.joinable()) worker->thread.join();
}

void Lookahead::Run(Worker& worker) {
  BlockCleanupSignals();
  g_state = &worker.state;
  try {
    ResetState();
    Work();
  } catch (...) {
    // Only running out of memory gets here (errors of reading and of
    // statements are caught where they happen): the pass, once it has taken
    // the blocks made before, runs out of memory as if it had itself.
    std::lock_guard<std::mutex> lock(mutex_);
    failed_ = true;
  }
  filled_.notify_all();
}

void Lookahead::Work() {
  for (;;) {
    Block* block;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      freed_.wait(lock, [this] { return stop_ || read_all_ || !free_.empty(); });
      if (stop_ || read_all_) return;
      block = free_.back();
      free_.pop_back();
    }
    const bool read = Read(*block);
    if (!read) {
      // The last block went to another thread.
      std::lock_guard<std::mutex> lock(mutex_);
      free_.push_back(block);
      return;
    }
    if (block->last) {
      {
        std::lock_guard<std::mutex> lock(mutex_);
        read_all_ = true;
      }
      freed_.notify_all();  // the threads waiting for a block have nothing left to read
    }
    AssembleBlock(*block);
    if (stop_.load(std::memory_order_relaxed)) return;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ready_[block->ordinal % kBlocks] = block;
    }
    filled_.notify_all();
  }
}

// Reads the next lines of the file into the block, with where their
// statements stand; false when the last block has been read before.
bool Lookahead::Read(Block& block) {
  std::lock_guard<std::mutex> lock(read_mutex_);
  if (read_all_blocks_) return false;
  // A block that held a very long line gives its room back.
  if (block.text.capacity() > 4 * kBlockText) std::string().swap(block.text);
  block.text.clear();
  block.lines.clear();
  block.bytes.clear();
  block.error = read_error_;
  block.ordinal = read_blocks_++;
  block.start_mode = read_mode_;
  bool last = read_error_ != nullptr;
  if (!last) {
    try {
      std::string_view line;
      while (block.lines.size() < kBlockLines && block.text.size() < kBlockText) {
        if (stop_.load(std::memory_order_relaxed)) break;
        if (!reader_->Next(line)) {
          last = true;
          break;
        }
        AheadLine ahead;
        ahead.line_length = static_cast<uint32_t>(line.size());
        const std::string_view statement = TrimLeadingBlanks(line.substr(0, StatementLength(line)));
        ahead.statement_at = static_cast<uint32_t>(statement.data() - line.data());
        ahead.statement_length = static_cast<uint32_t>(statement.size());
        if (const int mode = ModeSet(statement); mode != 0) {
          read_mode_ = mode > 0 ? mode : 0;
          if (mode > 0) ahead.flags = mode == 32 ? AheadLine::kSets32 : AheadLine::kSets16;
        }
        block.text.append(line);
        block.lines.push_back(ahead);
      }
    } catch (...) {
      block.error = std::current_exception();
      last = true;
    }
  }
  block.last = last;
  read_all_blocks_ = last;
  return true;
}

void Lookahead::AssembleBlock(Block& block) {
  // A mode the reading did not know is guessed: the pass checks each line's.
  g_state->bits_mode = block.start_mode != 0 ? block.start_mode : 16;
  size_t at = 0;
  for (AheadLine& ahead : block.lines) {
    if (stop_.load(std::memory_order_relaxed)) return;
    const std::string_view statement(block.text.data() + at + ahead.statement_at, ahead.statement_length);
    at += ahead.line_length;
    // A mode directive the reading understood sets the mode whether or not
    // the statement is assembled here.
    if (ahead.flags & AheadLine::kSets16) g_state->bits_mode = 16;
    if (ahead.flags & AheadLine::kSets32) g_state->bits_mode = 32;
    Assemble(statement, ahead, block);
  }
}

void Lookahead::Assemble(std::string_view statement, AheadLine& ahead, Block& block) {
  if (g_state->bits_mode == 32) ahead.flags |= AheadLine::kBits32;
  size_t p = 0;
  while (p < statement.size() && !IsBlank(statement[p])) ++p;
  const std::string_view word = statement.substr(0, p);
  // An include is left to the pass; a label, an equ and a relative branch
  // depend on more than their text, and the pass assembles them.
  if (!word.empty() && word[0] == '%') return;
  if (!word.empty() && word.back() == ':') {
    ahead.kind = AheadLine::kAssemble;
    ahead.name_hash = NameHash(word.substr(0, word.size() - 1));  // the pass defines the label
    return;
  }
  const std::string_view rest = TrimLeadingBlanks(statement.substr(p));
  // (After a prefix or a count of `times`, the operands hold an instruction,
  // whose mnemonic is no symbol.)
  const char first = word.empty() ? '\0' : ToLowerAscii(word[0]);
  const bool holds_statement =
      (first == 't' && EqualsNoCase(word, "times")) || (first == 'l' && EqualsNoCase(word, "lock")) ||
      (first == 'r' && (EqualsNoCase(word, "rep") || EqualsNoCase(word, "repe") || EqualsNoCase(word, "repz") ||
                        EqualsNoCase(word, "repne") || EqualsNoCase(word, "repnz")));
  if (CompareNoCaseN(rest, "equ", 3) == 0) {
    ahead.kind = AheadLine::kAssemble;
    ahead.name_hash = NameHash(word);  // the pass defines the name
    return;
  }
  if (const std::string_view symbol = holds_statement ? std::string_view() : NamedSymbol(rest); !symbol.empty()) {
    ahead.kind = AheadLine::kAssemble;
    ahead.name_hash = NameHash(symbol);
    return;
  }
  // (Relative branches: jmp, call, the jumps on a condition and the loops.)
  if (const MnemonicInfo* info = first == 'j' || first == 'c' || first == 'l' ? FindMnemonic(word) : nullptr;
      info != nullptr && info->has_relative) {
    ahead.kind = AheadLine::kAssemble;
    return;
  }
  AssembledLine result;
  bool checked = false;
  try {
    bool found = RecallAhead(statement, result, checked);
    // While the pass waits for lines, a statement new to the memo goes to the
    // pass as it is, which assembles it rather than wait.
    if (!found && !hungry_.load(std::memory_order_relaxed)) {
      found = AssembleAhead(statement, result, checked);
      if (!found) ahead.kind = AheadLine::kAssemble;
    }
    if (found) {
      std::span<const uint8_t> bytes = result.pattern();
      ahead.kind = AheadLine::kBytes;
      ahead.size = static_cast<uint8_t>(bytes.size());
      if (checked) ahead.flags |= AheadLine::kChecked;
      if (const uint64_t repeat = result.repeat(); repeat != 1) {
        ahead.flags |= AheadLine::kRepeated;
        uint8_t count[sizeof repeat];
        std::memcpy(count, &repeat, sizeof repeat);
        block.bytes.insert(block.bytes.end(), count, count + sizeof count);
      }
      block.bytes.insert(block.bytes.end(), bytes.begin(), bytes.end());
    }
  } catch (...) {
    // An error here is the pass's to report, if it is one there.
    ahead.kind = AheadLine::kUnknown;
  }
  g_state->PrefixFlags = 0;
  g_state->warnings.clear();
}

bool Lookahead::Next(std::string_view& line, const AheadLine*& ahead) {
  while (next_ == count_) {
    if (current_ != nullptr) {
      const bool last = current_->last;
      const std::exception_ptr error = current_->error;
      Recycle();
      if (error) std::rethrow_exception(error);
      if (last) {
        done_ = true;
        return false;
      }
    }
    if (done_) return false;
    std::unique_lock<std::mutex> lock(mutex_);
    Block*& slot = ready_[taken_ % kBlocks];
    if (slot == nullptr) hungry_.store(true, std::memory_order_relaxed);
    filled_.wait(lock, [&] { return slot != nullptr || failed_; });
    hungry_.store(false, std::memory_order_relaxed);
    if (slot == nullptr) throw std::bad_alloc();
    current_ = slot;
    slot = nullptr;
    ++taken_;
    next_ = 0;
    count_ = current_->lines.size();
    next_text_ = next_bytes_ = 0;
  }
  // The slot of a name a line a little further on looks up, on its way into
  // the caches while the lines before it are assembled.
  if (next_ + kPrefetchLines < count_) {
    if (const uint32_t hash = current_->lines[next_ + kPrefetchLines].name_hash; hash != 0) PrefetchSymbol(hash);
  }
  const AheadLine& a = current_->lines[next_++];
  ahead = &a;
  line_at_ = next_text_;
  bytes_at_ = next_bytes_;
  next_text_ += a.line_length;
  if (a.kind == AheadLine::kBytes) next_bytes_ += a.size + ((a.flags & AheadLine::kRepeated) ? sizeof(uint64_t) : 0);
  line = std::string_view(current_->text.data() + line_at_, a.line_length);
  return true;
}

uint64_t Lookahead::Repeat(const AheadLine& ahead) const {
  if (!(ahead.flags & AheadLine::kRepeated)) return 1;
  uint64_t repeat;
  std::memcpy(&repeat, current_->bytes.data() + bytes_at_, sizeof repeat);
  return repeat;
}

void Lookahead::Recycle() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    free_.push_back(current_);
  }
  current_ = nullptr;
  next_ = count_ = 0;
  freed_.notify_one();
}

}  // namespace vesk
