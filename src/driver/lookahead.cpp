#include "driver/lookahead.h"

#include <cstring>

#include "assembler/assembled_line.h"
#include "driver/line_cache.h"
#include "driver/source_lines.h"
#include "driver/text.h"
#include "operands/registers.h"
#include "symbols/symbol_table.h"
#include "tables/instruction_tables.h"

namespace vesk {

namespace {

static_assert(sizeof(AheadLine) == 16);

// Blocks between the thread and the pass: small enough to stay in the
// processors' caches on the way, large enough that handing one over costs
// nothing per line; enough of them that the pass goes on while the thread
// waits for its processor.
constexpr size_t kBlocks = 12;
constexpr size_t kBlockLines = 4096;
constexpr size_t kBlockText = size_t{1} << 18;

bool IsNameChar(char c) { return (chars::ClassOf(c) & chars::kName) != 0; }
bool IsNameStart(char c) { return IsNameChar(c) && !IsDigit(c); }

bool IsPredefined(std::string_view word) {
  // Their names all begin with "D_".
  if (word.size() < 3 || ToLowerAscii(word[0]) != 'd' || word[1] != '_') return false;
  for (const PredefinedSymbol& p : predefined_symbols)
    if (EqualsNoCase(word, p.name)) return true;
  return false;
}

// Whether operands name something other than a register or a size keyword:
// a symbol, most likely, whose value the thread does not know. (Only a
// guess: the pass assembles a line the guess is wrong about, and a line it
// lets through is judged by assembling it.)
bool NamesSymbol(std::string_view operands) {
  const size_t n = operands.size();
  for (size_t i = 0; i < n;) {
    const char c = operands[i];
    if (c == '\'' || c == '"') {
      const size_t close = operands.find(c, i + 1);
      if (close == std::string_view::npos) return false;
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
        return true;
      i = end;
    } else {
      ++i;
    }
  }
  return false;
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

Lookahead::Lookahead(const SourceFile& file, int bits_mode) : file_(file) {
  for (size_t i = 0; i < kBlocks; ++i) {
    blocks_.push_back(std::make_unique<Block>());
    free_.push_back(blocks_.back().get());
  }
  thread_ = std::thread([this, bits_mode] { Run(bits_mode); });
}

Lookahead::~Lookahead() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  freed_.notify_all();
  thread_.join();
}

void Lookahead::Run(int bits_mode) {
  g_state = &state_->state;
  try {
    ResetState();
    g_state->bits_mode = bits_mode;
    ReadAhead();
  } catch (...) {
    // Only running out of memory gets here (errors of reading and of
    // statements are caught where they happen): the pass, once it has taken
    // the blocks made before, runs out of memory as if it had itself.
    std::lock_guard<std::mutex> lock(mutex_);
    failed_ = true;
  }
  filled_.notify_all();
}

void Lookahead::ReadAhead() {
  std::unique_ptr<SourceLines> reader;
  std::exception_ptr error;
  try {
    reader = std::make_unique<SourceLines>(file_);
  } catch (...) {
    error = std::current_exception();
  }
  for (;;) {
    Block* block;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      freed_.wait(lock, [this] { return stop_ || !free_.empty(); });
      if (stop_) return;
      block = free_.back();
      free_.pop_back();
    }
    // A block that held a very long line gives its room back.
    if (block->text.capacity() > 4 * kBlockText) std::string().swap(block->text);
    block->text.clear();
    block->lines.clear();
    block->bytes.clear();
    block->error = nullptr;
    bool last = error != nullptr;
    if (!last) {
      try {
        std::string_view line;
        while (block->lines.size() < kBlockLines && block->text.size() < kBlockText) {
          if (stop_.load(std::memory_order_relaxed)) return;
          if (!reader->Next(line)) {
            last = true;
            break;
          }
          AheadLine ahead;
          ahead.line_length = static_cast<uint32_t>(line.size());
          const std::string_view statement = TrimLeadingBlanks(line.substr(0, StatementLength(line)));
          ahead.statement_at = static_cast<uint32_t>(statement.data() - line.data());
          ahead.statement_length = static_cast<uint32_t>(statement.size());
          Assemble(statement, ahead, *block);
          // The statement is a view of the reader's buffer until the line is
          // copied into the block.
          block->text.append(line);
          block->lines.push_back(ahead);
        }
      } catch (...) {
        error = std::current_exception();
        last = true;
      }
    }
    block->last = last;
    block->error = error;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      full_.push_back(block);
    }
    filled_.notify_one();
    if (last) return;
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
  if (CompareNoCaseN(rest, "equ", 3) == 0 || (!holds_statement && NamesSymbol(rest))) {
    ahead.kind = AheadLine::kAssemble;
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
    if (full_.empty()) hungry_.store(true, std::memory_order_relaxed);
    filled_.wait(lock, [this] { return !full_.empty() || failed_; });
    hungry_.store(false, std::memory_order_relaxed);
    if (full_.empty()) throw std::bad_alloc();
    current_ = full_.front();
    full_.pop_front();
    next_ = 0;
    count_ = current_->lines.size();
    next_text_ = next_bytes_ = 0;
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
