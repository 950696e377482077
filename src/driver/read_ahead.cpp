#include "driver/read_ahead.h"

#include <sched.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <system_error>

#include "driver/driver.h"
#include "driver/error.h"
#include "driver/statement_pack.h"
#include "driver/text.h"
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

bool FileLines::Next(std::string& out, size_t bytes) {
  out.assign(carry_);
  carry_.clear();
  while (!end_) {
    const size_t old = out.size();
    out.resize(old + bytes);
    errno = 0;
    const size_t got = std::fread(out.data() + old, 1, bytes, file_);
    out.resize(old + got);
    read_ += got;
    if (read_ > kMaxSourceBytes) {
      error_ = EFBIG;
      end_ = true;
      break;
    }
    if (got < bytes) {
      if (std::ferror(file_)) error_ = errno != 0 ? errno : EIO;
      end_ = true;
      break;
    }
    const size_t nl = std::string_view(out).rfind('\n');
    if (nl != std::string_view::npos && nl >= old) {
      carry_.assign(out, nl + 1);
      out.resize(nl + 1);
      break;
    }
  }
  return !out.empty();
}

struct ReadAhead::Block {
  static constexpr size_t kNone = SIZE_MAX;
  // The block it holds; kNone: free for the next claim. (Set by a thread
  // under the lock; the pass frees the slot without it, then bumps changes_.)
  std::atomic<size_t> number = kNone;
  // Its lines are read. (Set under the lock; the pass may look without it:
  // once it is set, the block is its thread's no more.)
  std::atomic<bool> ready = false;
  std::string_view text;  // within the source text, or the buffer
  std::string buffer;     // a streamed file's piece
  AssemblerState state;   // the reading thread's, for this block
  LexedLine lexed;
  std::vector<ParsedLine> lines;  // room kept from block to block
  size_t line_count = 0;
  size_t parsed_count = 0;  // lines [0, parsed_count) are parsed
  // The thread could not even list its lines (out of memory): the pass
  // splits the text itself.
  bool unread = false;
  std::vector<uint32_t> hashes;  // of the block's names (the thread's work)
  std::vector<uint8_t> packed;   // its lines' statements packed (the thread's work)
  std::string scope;             // the thread's owner of local labels, as last seen
  // The pass's side: the pass's entry of each of the block's names, once
  // known, and the next of the block's precedence programs to take over.
  std::vector<uint32_t> entries;
  size_t next_mixed = 0;
};

ReadAhead::ReadAhead(std::string_view text, FileLines* file, const std::string& path, uint32_t threads,
                     size_t block_bytes)
    : text_(text), file_(file), path_(path), block_bytes_(std::max<size_t>(block_bytes, 1)) {
  // Two blocks a thread: one it reads while the pass takes the other.
  const size_t ring = threads == 0 ? 1 : size_t{threads} + 2;
  for (size_t i = 0; i < ring; ++i) blocks_.push_back(std::make_unique<Block>());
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
    changes_.fetch_add(1, std::memory_order_relaxed);
  }
  for (std::thread& t : threads_) t.join();
}

bool ReadAhead::Claim(Block& block) {
  if (file_ != nullptr) {
    if (!file_->Next(block.buffer, block_bytes_)) return false;
    block.text = block.buffer;
    return true;
  }
  if (claimed_to_ >= text_.size()) return false;
  size_t end = std::min(text_.size(), claimed_to_ + block_bytes_);
  if (end < text_.size()) {
    const void* nl = std::memchr(text_.data() + end - 1, '\n', text_.size() - (end - 1));
    end = nl == nullptr ? text_.size() : static_cast<size_t>(static_cast<const char*>(nl) - text_.data()) + 1;
  }
  block.text = text_.substr(claimed_to_, end - claimed_to_);
  claimed_to_ = end;
  return true;
}

void ReadAhead::Work() {
  for (;;) {
    Block* block = nullptr;
    {
      // The threads claim blocks in turn, and read a block's text outside
      // the lock the pass takes (a piece of a streamed file is read from
      // the file).
      std::lock_guard<std::mutex> turn(claim_mutex_);
      {
        std::unique_lock<std::mutex> lock(mutex_);
        // A thread that finds no slot free looks again a moment later, once
        // something changed: the pass frees a slot a block, and waking a
        // thread would cost the pass a call into the system each time (a
        // thread that looks costs only its own processor). What changed is
        // counted after the change: read before the slot is looked at, the
        // count is one the change has not bumped yet, or the change is seen.
        for (;;) {
          const uint64_t seen = changes_.load(std::memory_order_acquire);
          if (stop_ || done_ || blocks_[next_claim_ % blocks_.size()]->number.load(std::memory_order_acquire) == Block::kNone)
            break;
          lock.unlock();
          while (changes_.load(std::memory_order_acquire) == seen)
            std::this_thread::sleep_for(std::chrono::microseconds(kLookAgainMicroseconds));
          lock.lock();
        }
        if (stop_ || done_) return;
        block = blocks_[next_claim_ % blocks_.size()].get();
      }
      // The slot is free: the pass does not look at it before it is given
      // its number below.
      bool claimed = false, ended = false;
      try {
        claimed = Claim(*block);
        ended = !claimed;
      } catch (...) {
      }
      std::unique_lock<std::mutex> lock(mutex_);
      if (!claimed) {
        done_ = true;
        changes_.fetch_add(1, std::memory_order_relaxed);
        claim_failed_ = !ended;
        lock.unlock();
        block_ready_.notify_all();
        return;
      }
      block->number.store(next_claim_++, std::memory_order_relaxed);
      block->ready = false;
    }
    try {
      Fill(*block);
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

void ReadAhead::Fill(Block& block) {
  block.unread = false;
  block.line_count = 0;
  block.parsed_count = 0;
  block.packed.clear();
  // The thread's state is the block's: the parser enters names and
  // expressions there.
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
  const std::string_view text = block.text;
  for (size_t at = 0; at < text.size();) {
    const void* nl = std::memchr(text.data() + at, '\n', text.size() - at);
    const size_t line_end = nl == nullptr ? text.size() : static_cast<size_t>(static_cast<const char*>(nl) - text.data());
    std::string_view line = text.substr(at, line_end - at);
    at = line_end + 1;
    // A NUL ends the line as a carriage return does.
    if (size_t nul = line.find('\0'); nul != std::string_view::npos) line = line.substr(0, nul);
    if (block.line_count == block.lines.size()) block.lines.emplace_back();
    ParsedLine& parsed = block.lines[block.line_count++];
    parsed.text = line;
    // A line that a backslash continues on the next is the pass's to put
    // together: the block's parsing ends before it.
    if (!failed && ContinuedLine(line)) failed = true;
    if (failed) continue;
    // A line that raises an error ends the block's parsing: the pass parses
    // it (and the lines after it) itself.
    try {
      state.line_number = static_cast<int32_t>(block.line_count);
      parsed.nodes_begin = static_cast<uint32_t>(state.expr_nodes.size());
      Lex(line, block.lexed);
      // The room of the line's rare parts stays with the thread while the
      // statement has none: the pass then finds no such parts to look at
      // (they are written in this processor's cache).
      Statement& s = parsed.statement;
      if (!s.extra) s.extra = std::move(parsed.spare);
      ParseStatement(block.lexed, s);
      if (s.extra && !s.HasExtra()) parsed.spare = std::move(s.extra);
      parsed.nodes_end = static_cast<uint32_t>(state.expr_nodes.size());
      parsed.names_end = static_cast<uint32_t>(state.symbols.entries.size());
      parsed.plain = !block.lexed.percent_or_dunder;
      parsed.name_count = 0;
      parsed.local_names = false;
      for (const Token& t : block.lexed.tokens) {
        if (t.kind != TokenKind::kName) continue;
        const std::string_view name = block.lexed.Text(t);
        parsed.local_names |= name[0] == '.';
        if (parsed.name_count < ParsedLine::kNameRoom)
          parsed.names[parsed.name_count++] = static_cast<uint16_t>(NameFilterHash(name));
        else
          parsed.name_count = ParsedLine::kManyNames;
      }
      // Packed here, for the pass to copy (see CopyPackedStatement).
      parsed.packed_at = static_cast<uint32_t>(block.packed.size());
      parsed.packed_label = PackStatement(s, block.packed);
      parsed.packed_size = static_cast<uint32_t>(block.packed.size() - parsed.packed_at);
      parsed.constant = IsConstant(s);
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
  // The names of the block enter the pass's table in one run. (A %-word,
  // %include with the others, is an error to the parser: the block's parsed
  // lines stand before its first one.)
  const uint32_t run_end = static_cast<uint32_t>(state.symbols.entries.size());
  for (size_t i = block.parsed_count; i-- > 0;) block.lines[i].run_end = run_end;
  const SymbolTable& symbols = state.symbols;
  block.hashes.resize(symbols.entries.size());
  for (size_t i = kPredefinedSymbolCount; i < symbols.entries.size(); ++i)
    block.hashes[i] = NameHash(symbols.NameOf(symbols.entries[i]));
}

namespace {

// The lines a few on, written by their thread in another processor's cache:
// asked for ahead, so that the trips to them overlap, and to be written
// (taking a statement over renumbers its expressions: a copy fetched only
// to be read would cost a second trip). A line's data parts (its items,
// held apart) are asked for once the line is near.
void PrefetchForWriting(const void* object, size_t size) {
  constexpr uintptr_t kCacheLine = 64;
  const uintptr_t begin = reinterpret_cast<uintptr_t>(object) & ~(kCacheLine - 1);
  const uintptr_t end = reinterpret_cast<uintptr_t>(object) + size;
  for (uintptr_t at = begin; at < end; at += kCacheLine) __builtin_prefetch(reinterpret_cast<const void*>(at), 1);
}

}  // namespace

void ReadAhead::PrefetchAhead(const Block& b, size_t line) {
  constexpr size_t kAhead = 8;
  if (line + 2 * kAhead < b.parsed_count) PrefetchForWriting(&b.lines[line + 2 * kAhead], sizeof(ParsedLine));
  if (line + kAhead < b.parsed_count) {
    const Statement& s = b.lines[line + kAhead].statement;
    if (s.extra) PrefetchForWriting(s.extra.get(), sizeof(StatementExtra));
  }
  if (line + kAhead / 2 < b.parsed_count) {
    const Statement& s = b.lines[line + kAhead / 2].statement;
    if (s.extra && !s.extra->items.empty())
      PrefetchForWriting(s.extra->items.data(), std::min<size_t>(s.extra->items.size(), 8) * sizeof(DataItem));
  }
}

bool ReadAhead::Next(std::string_view& line, ParsedLine*& parsed) {
  for (;;) {
    if (block_ == nullptr) {
      Block& b = *blocks_[current_ % blocks_.size()];
      if (threads_.empty()) {
        // The pass reads alone: it takes the pieces and splits them itself.
        if (!Claim(b)) return false;
        b.unread = true;
      } else if (!b.ready.load(std::memory_order_acquire) || b.number != current_) {
        // (A block its thread has read is taken without the lock.)
        std::unique_lock<std::mutex> lock(mutex_);
        block_ready_.wait(lock, [&] { return (b.number == current_ && b.ready) || (done_ && current_ >= next_claim_); });
        if (b.number != current_) {
          // A thread that could not take the next piece (out of memory)
          // leaves the rest to the pass.
          if (!claim_failed_ || !Claim(b)) return false;
          b.number = current_;
          ++next_claim_;
          b.unread = true;
        }
      }
      block_ = &b;
      skipped_ = false;
      thread_scope_ = {};
      line_ = 0;
      unread_at_ = 0;
      if (b.unread) {
        b.line_count = b.parsed_count = 0;
      } else {
        b.entries.assign(b.state.symbols.entries.size(), UINT32_MAX);
        entered_ = asked_ = kPredefinedSymbolCount;
        b.next_mixed = 0;
      }
    }
    const std::string_view text = block_->text;
    if (block_->unread && unread_at_ < text.size()) {
      const void* nl = std::memchr(text.data() + unread_at_, '\n', text.size() - unread_at_);
      const size_t line_end = nl == nullptr ? text.size() : static_cast<size_t>(static_cast<const char*>(nl) - text.data());
      line = text.substr(unread_at_, line_end - unread_at_);
      unread_at_ = line_end + 1;
      parsed = nullptr;
      return true;
    }
    if (line_ < block_->line_count) {
      PrefetchAhead(*block_, line_);
      ParsedLine& p = block_->lines[line_];
      line = p.text;
      parsed = line_ < block_->parsed_count ? &p : nullptr;
      ++line_;
      return true;
    }
    if (!threads_.empty()) {
      // Without the lock (the pass would wait for a thread that holds it
      // while it looks): the slot is free once its number says so, and a
      // thread that sees the count bumped then finds it free.
      block_->ready.store(false, std::memory_order_relaxed);
      block_->number.store(Block::kNone, std::memory_order_release);
      changes_.fetch_add(1, std::memory_order_release);
    }
    ++current_;
    // (One slot of the ring came free: a thread that looks takes it.)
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

void ReadAhead::Skip(const ParsedLine& parsed) {
  Block& b = *block_;
  skipped_ = true;
  // Its names stay out of the pass's table (the pass enters those its own
  // reading of the line meets), and so do its expressions.
  entered_ = std::max(entered_, parsed.names_end);
  const std::vector<MixedExpr>& mixed = b.state.mixed_exprs;
  while (b.next_mixed < mixed.size() && mixed[b.next_mixed].of < parsed.nodes_end) ++b.next_mixed;
  if (parsed.sets_scope) thread_scope_ = parsed.scope;
}

bool ReadAhead::MayTake(const ParsedLine& parsed) const {
  if (!skipped_) return true;
  // (A line without local names reads the same under any owner.)
  if (parsed.local_names && !thread_scope_.empty() && thread_scope_ != g_state->local_scope) return false;
  const Block& b = *block_;
  // (The names from entered_ on are the line's own, met first there.)
  auto entered = [&](uint32_t local) {
    return local < kPredefinedSymbolCount || local >= entered_ || b.entries[local] != UINT32_MAX;
  };
  for (uint32_t i = parsed.nodes_begin; i < parsed.nodes_end; ++i) {
    const ExprNode n = b.state.expr_nodes[i];
    if (n.op() == EXPR_SYMBOL && !entered(n.value())) return false;
  }
  const uint32_t label = parsed.statement.label_entry;
  return label == UINT32_MAX || entered(label);
}

std::span<const uint8_t> ReadAhead::PackedOf(const ParsedLine& parsed) const {
  return std::span<const uint8_t>(block_->packed).subspan(parsed.packed_at, parsed.packed_size);
}

void ReadAhead::AdoptStatement(ParsedLine& parsed) {
  Block& b = *block_;
  const AssemblerState& from = b.state;
  AssemblerState& to = *g_state;
  // The pass's entry of one of the block's names, entered in the order the
  // parser would have entered it: the names the line met first enter the
  // pass's table with it, the index slots of those a few names on (up to
  // the next %include) asked for ahead, so that the trips to memory overlap.
  if (parsed.sets_scope) {
    thread_scope_ = parsed.scope;
    if (!parsed.scope.empty()) SetLocalScope(parsed.scope);
  }
  if (parsed.names_end > entered_) {
    constexpr uint32_t kAhead = 8;
    const uint32_t end = parsed.names_end;
    for (asked_ = std::max(asked_, entered_); asked_ < parsed.run_end && asked_ < end + kAhead; ++asked_)
      PrefetchSymbolSlot(b.hashes[asked_]);
    for (uint32_t i = entered_; i < end; ++i) {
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
  parsed.node_offset = offset;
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
