#include "driver/read_ahead.h"

#include <sched.h>

#include <algorithm>
#include <cstring>
#include <system_error>

#include "driver/error.h"
#include "symbols/symbol_table.h"
#include "syntax/expr.h"

namespace vesk {

uint32_t ReadingThreadsOfProcess() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 0;
  const int processors = CPU_COUNT(&set);
  return processors <= 1 ? 0 : std::min<uint32_t>(static_cast<uint32_t>(processors - 1), kMaxReadingThreads);
}

struct ReadAhead::Block {
  static constexpr size_t kNone = SIZE_MAX;
  size_t number = kNone;  // the block it holds; kNone: free for the next claim
  bool ready = false;     // its lines are read
  AssemblerState state;   // the reading thread's, for this block
  LexedLine lexed;
  std::vector<ParsedLine> lines;  // room kept from block to block
  size_t line_count = 0;
  size_t parsed_count = 0;  // lines [0, parsed_count) are parsed
  // Its text; unread: the thread could not even list its lines (out of
  // memory), and the pass splits the text itself.
  size_t begin = 0, end = 0;
  bool unread = false;
  // The pass's side: the pass's entry of each of the block's names, once
  // known (UINT32_MAX before), and the next of the block's precedence
  // programs to take over.
  std::vector<uint32_t> entries;
  std::vector<uint32_t> hashes;  // of the block's names (the thread's work)
  std::string scope;             // the thread's owner of local labels, as last seen
  size_t next_mixed = 0;
};

ReadAhead::ReadAhead(std::string_view text, const std::string& path, uint32_t threads, size_t block_bytes)
    : text_(text), path_(path), block_bytes_(std::max<size_t>(block_bytes, 1)) {
  block_count_ = std::max<size_t>(1, (text_.size() + block_bytes_ - 1) / block_bytes_);
  threads = std::max<uint32_t>(threads, 1);
  // Two blocks a thread: one it reads while the pass takes the other.
  const size_t ring = std::min<size_t>(block_count_, size_t{2} * threads);
  for (size_t i = 0; i < ring; ++i) blocks_.push_back(std::make_unique<Block>());
  threads = static_cast<uint32_t>(std::min<size_t>(threads, block_count_));
  // A thread the system refuses (no room for its stack) leaves the reading
  // to those that started; with none, the pass reads alone.
  try {
    for (uint32_t i = 0; i < threads; ++i) threads_.emplace_back([this] { Work(); });
  } catch (const std::system_error&) {
  }
}

ReadAhead::~ReadAhead() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  block_free_.notify_all();
  for (std::thread& t : threads_) t.join();
}

size_t ReadAhead::BlockStart(size_t number) const {
  if (number == 0) return 0;
  if (number >= block_count_) return text_.size();
  const size_t from = number * block_bytes_ - 1;
  const void* nl = std::memchr(text_.data() + from, '\n', text_.size() - from);
  return nl == nullptr ? text_.size() : static_cast<size_t>(static_cast<const char*>(nl) - text_.data()) + 1;
}

void ReadAhead::Work() {
  for (;;) {
    Block* block = nullptr;
    size_t number = 0;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      block_free_.wait(lock, [&] {
        return stop_ || next_claim_ >= block_count_ || blocks_[next_claim_ % blocks_.size()]->number == Block::kNone;
      });
      if (stop_ || next_claim_ >= block_count_) return;
      number = next_claim_++;
      block = blocks_[number % blocks_.size()].get();
      block->number = number;
      block->ready = false;
    }
    try {
      Fill(*block, number);
    } catch (...) {
      block->unread = true;
    }
    {
      std::lock_guard<std::mutex> lock(mutex_);
      block->ready = true;
    }
    block_ready_.notify_all();
  }
}

void ReadAhead::Fill(Block& block, size_t number) {
  // The thread's state is the block's: the parser enters names and
  // expressions there.
  block.begin = BlockStart(number);
  block.end = BlockStart(number + 1);
  block.unread = false;
  block.line_count = 0;
  block.parsed_count = 0;
  g_state = &block.state;
  AssemblerState& state = block.state;
  state.expr_nodes.clear();
  state.mixed_exprs.clear();
  state.big_constants.clear();
  InitSymbolTable();
  state.source_path = path_;
  state.pass_number = 1;
  state.local_scope.clear();
  block.scope.clear();
  bool failed = false;
  const size_t end = block.end;
  for (size_t at = block.begin; at < end;) {
    const void* nl = std::memchr(text_.data() + at, '\n', end - at);
    const size_t line_end = nl == nullptr ? end : static_cast<size_t>(static_cast<const char*>(nl) - text_.data());
    std::string_view line = text_.substr(at, line_end - at);
    at = line_end + 1;
    // A NUL ends the line as a carriage return does.
    if (size_t nul = line.find('\0'); nul != std::string_view::npos) line = line.substr(0, nul);
    if (block.line_count == block.lines.size()) block.lines.emplace_back();
    ParsedLine& parsed = block.lines[block.line_count++];
    parsed.text = line;
    if (failed) continue;
    // A line that raises an error ends the block's parsing: the pass parses
    // it (and the lines after it) itself.
    try {
      state.line_number = static_cast<int32_t>(block.line_count);
      parsed.nodes_begin = static_cast<uint32_t>(state.expr_nodes.size());
      Lex(line, block.lexed);
      ParseStatement(block.lexed, parsed.statement);
      parsed.nodes_end = static_cast<uint32_t>(state.expr_nodes.size());
      parsed.names_end = static_cast<uint32_t>(state.symbols.entries.size());
      // The owner of the local labels after an %include is the included
      // file's last label: unknown here.
      if (parsed.statement.kind == StatementKind::kInclude) state.local_scope.clear();
      parsed.sets_scope = state.local_scope != block.scope;
      if (parsed.sets_scope) {
        block.scope = state.local_scope;
        parsed.scope = state.local_scope;
      }
      ++block.parsed_count;
    } catch (...) {
      failed = true;
    }
  }
  // Runs of names up to an %include: the pass enters the names of an
  // included file between those of the lines before and after it.
  uint32_t run_end = static_cast<uint32_t>(state.symbols.entries.size());
  for (size_t i = block.parsed_count; i-- > 0;) {
    ParsedLine& p = block.lines[i];
    if (p.statement.kind == StatementKind::kInclude) run_end = i == 0 ? kPredefinedSymbolCount : block.lines[i - 1].names_end;
    p.run_end = std::max(run_end, p.names_end);
  }
  const SymbolTable& symbols = state.symbols;
  block.hashes.resize(symbols.entries.size());
  for (size_t i = kPredefinedSymbolCount; i < symbols.entries.size(); ++i)
    block.hashes[i] = NameHash(symbols.NameOf(symbols.entries[i]));
}

bool ReadAhead::Next(std::string_view& line, ParsedLine*& parsed) {
  for (;;) {
    if (block_ == nullptr) {
      if (current_ >= block_count_) return false;
      Block& b = *blocks_[current_ % blocks_.size()];
      {
        std::unique_lock<std::mutex> lock(mutex_);
        block_ready_.wait(lock, [&] { return b.number == current_ && b.ready; });
      }
      block_ = &b;
      line_ = 0;
      unread_at_ = b.begin;
      if (b.unread) b.line_count = b.parsed_count = 0;
      b.entries.assign(b.state.symbols.entries.size(), UINT32_MAX);
      entered_ = kPredefinedSymbolCount;
      b.next_mixed = 0;
    }
    if (block_->unread && unread_at_ < block_->end) {
      const void* nl = std::memchr(text_.data() + unread_at_, '\n', block_->end - unread_at_);
      const size_t line_end =
          nl == nullptr ? block_->end : static_cast<size_t>(static_cast<const char*>(nl) - text_.data());
      line = text_.substr(unread_at_, line_end - unread_at_);
      unread_at_ = line_end + 1;
      parsed = nullptr;
      return true;
    }
    if (line_ < block_->line_count) {
      ParsedLine& p = block_->lines[line_];
      line = p.text;
      parsed = line_ < block_->parsed_count ? &p : nullptr;
      ++line_;
      return true;
    }
    {
      std::lock_guard<std::mutex> lock(mutex_);
      block_->ready = false;
      block_->number = Block::kNone;
      ++current_;
    }
    block_free_.notify_all();
    block_ = nullptr;
  }
}

namespace {

template <typename F>
void ForEachExpr(Statement& s, F&& f) {
  for (Operand& op : s.ops) {
    f(op.value);
    f(op.aux);
  }
  if (!s.extra) return;
  for (DataItem& item : s.extra->items) f(item.value);
  if (s.extra->inner) ForEachExpr(*s.extra->inner, f);
}

}  // namespace

void ReadAhead::AdoptStatement(ParsedLine& parsed) {
  Block& b = *block_;
  const AssemblerState& from = b.state;
  AssemblerState& to = *g_state;
  // The pass's entry of one of the block's names, entered in the order the
  // parser would have entered it.
  // The block's names up to the next %include enter the pass's table in one
  // run, the index slots of those a few names on asked for ahead, so that
  // the trips to memory overlap.
  if (parsed.sets_scope && !parsed.scope.empty()) SetLocalScope(parsed.scope);
  if (parsed.names_end > entered_) {
    constexpr uint32_t kAhead = 8;
    const uint32_t end = parsed.run_end;
    for (uint32_t i = entered_; i < end && i < entered_ + kAhead; ++i) PrefetchSymbolSlot(b.hashes[i]);
    for (uint32_t i = entered_; i < end; ++i) {
      if (i + kAhead < end) PrefetchSymbolSlot(b.hashes[i + kAhead]);
      const std::string_view name = from.symbols.NameOf(from.symbols.entries[i]);
      // A local name the thread read before it knew their owner.
      if (IsLocalName(name)) {
        const std::string_view full = FullName(name);
        b.entries[i] = InternSymbol(full, NameHash(full));
      } else {
        b.entries[i] = InternSymbol(name, b.hashes[i]);
      }
    }
    entered_ = end;
  }
  auto entry = [&](uint32_t local) { return local < kPredefinedSymbolCount ? local : b.entries[local]; };
  // The nodes, in the order the parser emitted them (names entered as it
  // met them), at the end of the pass's pool.
  const uint32_t offset = static_cast<uint32_t>(to.expr_nodes.size()) - parsed.nodes_begin;
  for (uint32_t i = parsed.nodes_begin; i < parsed.nodes_end; ++i) {
    ExprNode n = from.expr_nodes[i];
    if (n.op() == EXPR_SYMBOL || n.op() == EXPR_BIG_CONST) {
      uint32_t value;
      if (n.op() == EXPR_SYMBOL) {
        value = entry(n.value());
      } else {
        to.big_constants.push_back(from.big_constants[n.value()]);
        value = static_cast<uint32_t>(to.big_constants.size() - 1);
      }
      if (value > ExprNode::kMaxValue) ReportError("Too many names and constants");
      n = ExprNode(n.op(), value);
    }
    to.expr_nodes.push_back(n);
  }
  std::vector<MixedExpr>& mixed = b.state.mixed_exprs;
  for (; b.next_mixed < mixed.size() && mixed[b.next_mixed].of < parsed.nodes_end; ++b.next_mixed) {
    MixedExpr m = std::move(mixed[b.next_mixed]);
    m.of += offset;
    m.first += offset;
    to.mixed_exprs.push_back(std::move(m));
  }
  ForEachExpr(parsed.statement, [&](Expr& e) {
    if (!e.empty()) e.first += offset;
  });
  // The parser enters the label after the names of the statement.
  if (parsed.statement.label_entry != UINT32_MAX) parsed.statement.label_entry = entry(parsed.statement.label_entry);
}

}  // namespace vesk
