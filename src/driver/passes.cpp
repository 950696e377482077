// The passes. The first reads every line once, of the source and of each
// file it includes, into the program's records; the passes after it walk the
// records until the label values settle, and the last one writes.
#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <unordered_map>

#include "assembler/assembler.h"
#include "base/growing_array.h"
#include "directives/directives.h"
#include "driver/driver.h"
#include "driver/error.h"
#include "driver/listing.h"
#include "driver/read_ahead.h"
#include "driver/state.h"
#include "driver/statement_pack.h"
#include "driver/warnings.h"
#include "preprocess/preprocessor.h"
#include "symbols/symbol_table.h"
#include "syntax/lexer.h"
#include "syntax/statement.h"

namespace vesk {

namespace {

// Writes `size` bytes `repeat` times in a writing pass; every pass counts them.
void WriteBytes(const uint8_t* bytes, size_t size, uint64_t repeat) {
  const uint64_t count = uint64_t{size} * repeat;
  g_state->produced += count;
  if (count == 0 || g_state->no_output) return;
  if (!g_state->sections.empty()) NoteFirstByte();
  if (!g_state->writing) return;
  std::vector<uint8_t>& out = g_state->output;
  if (out.size() + count > g_state->max_output_bytes) ReportError("Output file too large");
  if (size == 1) {
    out.insert(out.end(), repeat, bytes[0]);
    return;
  }
  for (uint64_t r = 0; r < repeat; ++r) out.insert(out.end(), bytes, bytes + size);
}

void WriteLine(const AssembledLine& line) { WriteBytes(line.pattern().data(), line.pattern_size(), line.repeat()); }

void DefineLabelHere(uint32_t entry) {
  SymbolEntry& e = g_state->symbols.entries[entry];
  if (e.in_use && e.label) g_state->label_shift = static_cast<int32_t>(g_state->location_counter - static_cast<uint32_t>(e.value));
  DefineEntry(entry, static_cast<int32_t>(g_state->location_counter), PlacesHere());
  g_state->symbols.entries[entry].label = 1;
  if (g_state->recording) {
    LayoutEvent e{LayoutEvent::kLabel};
    e.symbol = static_cast<int32_t>(entry);
    e.address = g_state->location_counter;
    g_state->layout.events.push_back(e);
  }
}

// Runs a statement of this pass: defines what it defines, and gives the
// bytes it stands for.
AssembledLine AssembleWithoutLabel(const Statement& s);

// Whether a statement's label names the address where it stands (not a
// value of its own, as equ and tss give, or a structure's 0).
bool LabelIsHere(const Statement& s) {
  return s.label_entry != UINT32_MAX && s.kind != StatementKind::kEqu && s.kind != StatementKind::kTss &&
         s.kind != StatementKind::kStruc;
}

// Whether a statement gives bytes of its own (data of `?` alone is space,
// and data of no items gives none, whether or not room for items is there).
bool InitializesMemory(const Statement& s) {
  if (s.kind != StatementKind::kData) return true;
  if (!s.extra) return false;
  for (const DataItem& item : s.extra->items)
    if (item.kind != DataItemKind::kUninitialized) return true;
  return false;
}

AssembledLine RunStatement(const Statement& s) {
  if (LabelIsHere(s)) DefineLabelHere(s.label_entry);
  return AssembleWithoutLabel(s);
}

// The same, once its label is defined.
AssembledLine AssembleWithoutLabel(const Statement& s) {
  switch (s.kind) {
    case StatementKind::kEqu: HandleEQU(s); return {};
    case StatementKind::kOrg: case StatementKind::kBits: HandleModeDirective(s); return {};
    case StatementKind::kWarning: Warn(s.extra->text); return {};
    case StatementKind::kSection: HandleSection(s); return {};
    case StatementKind::kAbsolute: HandleAbsolute(s); return {};
    case StatementKind::kStruc:
      HandleStruc(s);
      DefineLabelHere(s.label_entry);
      return {};
    case StatementKind::kEndStruc: HandleEndStruc(s); return {};
    case StatementKind::kIstruc: HandleIstruc(s); return {};
    case StatementKind::kCpu: HandleCpu(s); return {};
    case StatementKind::kSectalign: HandleSectalign(s); return {};
    case StatementKind::kMap: g_state->map_file = s.extra->text; return {};
    case StatementKind::kData: case StatementKind::kInstruction: case StatementKind::kDesc:
      if ((g_state->absolute || g_state->no_output) && InitializesMemory(s))
        Warn("attempt to initialize memory in a nobits section: ignored");
      break;
    default: break;
  }
  if (IsConstant(s)) return AssembleStatement(s);
  // A statement whose values may still move (a name, $) is judged by the
  // values of the final pass: an earlier pass counts it as empty, and a
  // writing pass reports its fault only if it turns out to be the final one.
  try {
    return AssembleStatement(s);
  } catch (const AsmError& e) {
    if (g_state->writing) DeferReport(e.what());
    g_state->statement_failed = true;
    return {};
  }
}

// Calls f for every expression of a statement.
template <typename F>
void ForEachExpr(const Statement& s, F&& f) {
  for (const Operand& op : s.ops) {
    f(op.value);
    f(op.aux);
  }
  if (!s.extra) return;
  for (const DataItem& item : s.extra->items) f(item.value);
  if (s.extra->inner) ForEachExpr(*s.extra->inner, f);
}

// Whether a statement's bytes may be kept from pass to pass: what they
// depend on can be told from its expressions (a relative branch also enters
// the layout, an equ or tss defines names, a directive changes the pass).
bool KeepableKind(const Statement& s) {
  switch (s.kind) {
    case StatementKind::kInstruction: return !s.info->has_relative;
    case StatementKind::kData: case StatementKind::kDesc: return true;
    case StatementKind::kTimes: return KeepableKind(*s.extra->inner);
    default: return false;
  }
}
bool HasRelative(const Statement& s) {
  if (s.kind == StatementKind::kInstruction) return s.info->has_relative;
  return s.kind == StatementKind::kTimes && HasRelative(*s.extra->inner);
}
// ($$ is left out: a statement keeps the place it stood at, not the origin.)
bool Keepable(const Statement& s) {
  if (!KeepableKind(s)) return false;
  bool start = false;
  ForEachExpr(s, [&](const Expr& e) { start |= (e.reads() & EXPR_READS_START) != 0; });
  return !start;
}

// Calls f for every name a packed statement's expressions read, in order.
template <typename F>
void ForEachNameRead(const uint8_t* packed, F&& f) {
  const GrowingArray<ExprNode>& pool = ExprPool();
  const uint32_t n = PackedExprCount(packed);
  for (uint32_t x = 0; x < n; ++x) {
    const Expr e = PackedExpr(packed, x);
    if (!(e.reads() & EXPR_READS_SYMBOLS)) continue;
    for (uint32_t i = e.first; i < e.first + e.size(); ++i)
      if (pool[i].op() == EXPR_SYMBOL) f(pool[i].value());
  }
}

bool ReadsHere(const uint8_t* packed) {
  const uint32_t n = PackedExprCount(packed);
  for (uint32_t x = 0; x < n; ++x)
    if (PackedExpr(packed, x).reads() & EXPR_READS_HERE) return true;
  return false;
}

// What a statement read of the names it reads: the value of each as read,
// and a word with a bit for each that counts places (which decides short
// forms: see Value::places). A statement that reads more names than the
// word has bits keeps no bytes.
constexpr size_t kMaxKeptNames = 32;

// Whether the bytes a statement was given still hold: the same mode, the
// same place where it reads $, and every name it reads reads as it did then.
// (A fault held back in an earlier pass, a warning or a relative branch keeps
// no bytes: bytes kept from an earlier pass hold in the writing pass too.)
bool StillHolds(const uint8_t* packed, const StatementBytes& k, const PackedArena& kept_bytes) {
  if (!k.valid || k.mode32 != (g_state->bits_mode == 32)) return false;
  if (k.address != g_state->location_counter && ReadsHere(packed)) return false;
  GrowingArray<SymbolEntry>& entries = g_state->symbols.entries;
  const uint8_t* read = kept_bytes.At(k.at) + k.size;
  uint32_t places_then;
  std::memcpy(&places_then, read, sizeof places_then);
  read += sizeof places_then;
  uint32_t places = 0, bit = 1;
  bool holds = true;
  ForEachNameRead(packed, [&](uint32_t entry) {
    if (!holds) return;
    SymbolEntry& s = entries[entry];
    uint32_t then;
    std::memcpy(&then, read, sizeof then);
    read += sizeof then;
    holds = s.in_use && ReadName(s) == then;
    if (s.places != 0) places |= bit;
    bit <<= 1;
  });
  return holds && places == places_then;
}

// Keeps the bytes a statement was given in this pass, for the passes after:
// the bytes, then what it read of the names.
void Keep(Program& program, StatementBytes& k, const AssembledLine& bytes, const uint8_t* packed) {
  const std::span<const uint8_t> pattern = bytes.pattern();
  k.valid = false;
  uint32_t values[kMaxKeptNames];
  uint32_t places = 0;
  size_t names = 0;
  const GrowingArray<SymbolEntry>& entries = g_state->symbols.entries;
  bool defined = true;
  ForEachNameRead(packed, [&](uint32_t entry) {
    const SymbolEntry& s = entries[entry];
    defined &= s.in_use != 0;
    if (names < kMaxKeptNames) {
      if (s.places != 0) places |= 1u << names;
      values[names] = ValueAsRead(s);
    }
    ++names;
  });
  const size_t read_bytes = sizeof places + names * sizeof(uint32_t);
  const size_t room = pattern.size() + read_bytes;
  if (names > kMaxKeptNames || bytes.repeat() > UINT32_MAX || pattern.size() > UINT16_MAX || room > UINT16_MAX) {
    k.size = 0;
    k.repeat = 0;
    return;
  }
  // The room of the bytes kept before, when they fit; else room at the end.
  if (!k.room || pattern.size() > k.size) {
    uint8_t* at;
    k.at = program.kept_bytes.Allocate(room, at);
    k.room = true;
  }
  uint8_t* out = program.kept_bytes.At(k.at);
  if (!pattern.empty()) std::memcpy(out, pattern.data(), pattern.size());
  out += pattern.size();
  std::memcpy(out, &places, sizeof places);
  if (names != 0) std::memcpy(out + sizeof places, values, names * sizeof(uint32_t));
  k.size = static_cast<uint16_t>(pattern.size());
  k.repeat = static_cast<uint32_t>(bytes.repeat());
  k.address = g_state->location_counter;
  k.mode32 = g_state->bits_mode == 32;
  k.valid = defined;
}

// Whether the statement assembled since it was made raised no warning, no
// range error put off to the final pass and no fault put off: only then may
// its bytes be kept.
class StatementWatch {
 public:
  StatementWatch() : warnings_(g_state->warnings.size()), deferred_(g_state->deferred_count) {
    g_state->statement_failed = false;
  }
  bool Clean() const {
    return g_state->warnings.size() == warnings_ && g_state->deferred_count == deferred_ &&
           !g_state->statement_failed;
  }

 private:
  size_t warnings_;
  uint32_t deferred_;
};

template <typename Array>
void Reserve(Array& v, size_t more) {
  if (v.capacity() - v.size() < more) v.reserve(std::max(v.capacity() * 2, v.size() + more));
}

// Assembles the statements of pass 1's guesses again where they stood, with
// the names pass 1 defined, and enters what their sizes change by into the
// layout: the labels after them are then estimated where pass 2 will put
// them. Nothing of it stays but the sizes.
void DecideGuesses(const Program& program) {
  AssemblerState& st = *g_state;
  const uint32_t lc = st.location_counter, origin = st.origin;
  const int bits = st.bits_mode, cpu = st.cpu_level;
  const bool recording = st.recording;
  const size_t warnings = st.warnings.size();
  const uint32_t deferred = st.deferred_count;
  st.recording = false;
  for (LayoutEvent& e : st.layout.events) {
    if (e.kind != LayoutEvent::kGuess) continue;
    const Guess& g = st.layout.guesses[static_cast<size_t>(e.symbol)];
    if (g.packed == UINT32_MAX) continue;
    st.location_counter = e.address;
    st.origin = g.origin;
    st.bits_mode = g.bits;
    st.cpu_level = g.cpu;
    st.saw_undefined = false;
    try {
      const Statement& s = UnpackStatement(program.packed.At(g.packed));
      if (s.kind == StatementKind::kEqu) {
        // Its value with the names defined, for the statements after it.
        const Value v = Eval(s.count());
        SymbolEntry& entry = st.symbols.entries[s.label_entry];
        entry.value = v.s();
        entry.places = v.places;
        entry.unknown = v.undefined;
        continue;
      }
      const int64_t growth = static_cast<int64_t>(AssembleStatement(s).count()) - int64_t{g.size};
      e.near = growth != 0 && growth >= INT8_MIN && growth <= INT8_MAX;
      e.guess_growth = e.near ? static_cast<int8_t>(growth) : 0;
    } catch (const AsmError&) {
      // (Pass 2 tells.)
    }
  }
  st.warnings.resize(warnings);
  st.deferred_count = deferred;
  st.statement_failed = false;
  st.location_counter = lc;
  st.origin = origin;
  st.bits_mode = bits;
  st.cpu_level = cpu;
  st.recording = recording;
  st.saw_undefined = false;
}

class FirstPass {
 public:
  explicit FirstPass(Program& program) : program_(program), listing_(g_state->listing.enabled) {}

  // Reads the source through the preprocessor: its lines, those of the
  // files it includes and those its macros bring in.
  void ReadSource(const std::string& path) {
    Preprocessor pre(lexed_, listing_);
    ReserveLines(pre.Begin(path));
    PreprocessedLine e;
    while (pre.Next(e)) {
      switch (e.kind) {
        case PreprocessedLine::kLine: ReadLine(e); break;
        case PreprocessedLine::kFrameBegin: BeginFrame(e); break;
        case PreprocessedLine::kFrameEnd: Add(Record::kFileEnd, 0, {}); break;
      }
    }
  }

 private:
  Record& Add(Record::Kind kind, uint32_t index, std::string_view text) {
    Record r;
    r.kind = kind;
    r.line = static_cast<uint32_t>(g_state->line_number);
    r.index = index;
    program_.records.push_back(r);
    if (listing_) program_.texts.push_back(text);
    return program_.records.back();
  }

  // Room for a record a line and, from the same count, for what the lines
  // add to the layout, the expressions' nodes and the names: the tables then
  // do not grow step by step as they fill, nor the symbol index rebuild
  // itself (room that no line fills is never touched, and takes no memory).
  // The index takes a name for four lines (a program of labels and
  // constants has one for every four to eight lines).
  void ReserveLines(size_t lines) {
    Reserve(program_.records, lines);
    Reserve(program_.kept, lines);
    Reserve(g_state->layout.events, lines);
    Reserve(g_state->expr_nodes, 2 * lines);
    Reserve(g_state->symbols.entries, lines / 2);
    Reserve(g_state->symbols.names, 4 * lines);
    ReserveSymbolIndex(lines / 4);
  }

  void ReadLine(const PreprocessedLine& e) {
    // A line a reading thread parsed already: its statement made the pass's own.
    if (e.parsed != nullptr) {
      e.reader->AdoptStatement(*e.parsed);
      ReadStatement(e.parsed->statement, e.text, e.parsed, e.reader);
      return;
    }
    // One statement for every line, so that its room is reused.
    if (!e.warning.empty()) {
      statement_.Reset();
      statement_.kind = StatementKind::kWarning;
      statement_.Extra().text = std::string(e.warning);
    } else {
      if (!e.lexed) Lex(e.text, lexed_);
      ParseStatement(lexed_, statement_);
    }
    std::string_view listed = e.listed;
    if (listing_ && e.own_text) listed = program_.listed_texts.emplace_back(e.listed);
    ReadStatement(statement_, listed);
  }

  // The lines of an included file or an expansion follow: the passes after
  // learn of it from a kFileBegin record (one name for each file and chain of
  // invocations, however often it comes).
  void BeginFrame(const PreprocessedLine& e) {
    if (!e.macro) ReserveLines(e.lines);
    std::string key(e.path);
    key += '\0';
    key += e.note;
    key += e.macro ? '1' : '0';
    auto [it, added] = frame_index_.try_emplace(std::move(key), static_cast<uint32_t>(program_.file_names.size()));
    if (added) {
      program_.file_names.emplace_back(e.path);
      program_.frame_notes.push_back({std::string(e.note), e.macro});
    }
    Add(Record::kFileBegin, it->second, {});
  }

  // (A statement a reading thread parsed comes with its packed bytes.)
  void ReadStatement(Statement& s, std::string_view line, const ParsedLine* parsed = nullptr,
                     const ReadAhead* reader = nullptr) {
    size_t listed = 0;
    if (listing_) listed = BeginListedLine(line);

    // What the layout of a later pass records: room for it at once.
    if (s.label_entry != UINT32_MAX) ++program_.events;
    if (HasRelative(s)) ++program_.events;
    const bool keep = g_state->reassemble_all || listing_;
    // A label alone, or a label before bytes that never change.
    if (!keep && LabelIsHere(s)) {
      DefineLabelHere(s.label_entry);
      Add(Record::kLabel, s.label_entry, line);
      s.label_entry = UINT32_MAX;
      if (s.kind == StatementKind::kEmpty) return;
    }
    if (!keep && s.kind == StatementKind::kEmpty) return;
    const StatementWatch watch;
    uint8_t grown = 0;
    g_state->branch_grown = &grown;
    g_state->saw_undefined = false;
    AssembledLine bytes = RunStatement(s);
    g_state->branch_grown = nullptr;
    if (listing_) EndListedLine(listed, bytes);
    const bool constant = parsed != nullptr ? parsed->constant : IsConstant(s);
    if (!keep && constant && watch.Clean() && bytes.repeat() <= UINT32_MAX) {
      if (OpenGuess(g_state->layout) != nullptr) {
        g_state->layout.events.pop_back();
        g_state->layout.guesses.pop_back();
      }
      if (bytes.count() != 0) {
        const bool repeated = bytes.repeat() != 1;
        Record& r = Add(repeated ? Record::kRepeatedBytes : Record::kBytes,
                        static_cast<uint32_t>(program_.bytes.size()), line);
        if (repeated) {
          const uint32_t repeat = static_cast<uint32_t>(bytes.repeat());
          const uint8_t* p = reinterpret_cast<const uint8_t*>(&repeat);
          program_.bytes.Append(p, sizeof repeat);
        }
        std::span<const uint8_t> pattern = bytes.pattern();
        program_.bytes.Append(pattern.data(), pattern.size());
        r.size = static_cast<uint32_t>(pattern.size());
      }
    } else {
      Record& r = Add(Record::kStatement, 0, line);
      r.branch_grown = grown;
      r.index = parsed != nullptr ? CopyPackedStatement(reader->PackedOf(*parsed), parsed->packed_label,
                                                        parsed->node_offset, s.label_entry, program_.packed)
                                  : PackStatement(s, program_.packed);
      if (Guess* g = OpenGuess(g_state->layout)) {
        g->packed = r.index;
        g->size = static_cast<uint32_t>(std::min<uint64_t>(bytes.count(), UINT32_MAX));
      }
      StatementBytes& k = program_.kept.emplace_back();
      k.keepable = Keepable(s);
      // Bytes that read only names defined already are kept as they are.
      if (k.keepable && watch.Clean() && !g_state->saw_undefined && !keep)
        Keep(program_, k, bytes, program_.packed.At(r.index));
    }
    WriteLine(bytes);
    g_state->location_counter += static_cast<uint32_t>(bytes.count());
  }

  Program& program_;
  const bool listing_;
  LexedLine lexed_;
  Statement statement_;
  std::unordered_map<std::string, uint32_t> frame_index_;
};

// A pass after the first, over the records.
void WalkRecords(Program& program) {
  const bool listing = g_state->listing.enabled;
  // The obvious path assembles every statement again; a listing too.
  const bool keeping = !listing && !g_state->reassemble_all;
  std::vector<std::string> paths, notes;
  std::vector<int32_t> lines;
  std::vector<uint8_t> macros;
  const Record* records = program.records.data();
  size_t statements = 0;  // the kStatement records before this one
  const size_t n = program.records.size();
  for (size_t i = 0; i < n; ++i) {
    const Record& r = records[i];
    switch (r.kind) {
      case Record::kBytes:
        g_state->line_number = static_cast<int32_t>(r.line);
        WriteBytes(program.bytes.data() + r.index, r.size, 1);
        g_state->location_counter += r.size;
        break;
      case Record::kRepeatedBytes: {
        g_state->line_number = static_cast<int32_t>(r.line);
        uint32_t repeat;
        std::memcpy(&repeat, program.bytes.data() + r.index, sizeof repeat);
        WriteBytes(program.bytes.data() + r.index + sizeof repeat, r.size, repeat);
        g_state->location_counter += r.size * repeat;
        break;
      }
      case Record::kLabel:
        g_state->line_number = static_cast<int32_t>(r.line);
        DefineLabelHere(r.index);
        break;
      case Record::kStatement: {
        const size_t statement = statements++;
        g_state->line_number = static_cast<int32_t>(r.line);
        const uint8_t* packed = program.packed.At(r.index);
        StatementBytes& k = program.kept[statement];
        if (keeping && k.keepable) {
          if (const uint32_t label = PackedLabel(packed); label != UINT32_MAX) DefineLabelHere(label);
          if (StillHolds(packed, k, program.kept_bytes)) {
            WriteBytes(program.kept_bytes.At(k.at), k.size, k.repeat);
            g_state->location_counter += k.size * k.repeat;
            break;
          }
          const StatementWatch watch;
          AssembledLine bytes = AssembleWithoutLabel(UnpackStatement(packed));
          // A writing pass keeps bytes only once a name it read has moved:
          // until then it may be the last, whose bytes nothing reads again.
          if (!watch.Clean())
            k.valid = false;
          else if (g_state->read_moved)
            Keep(program, k, bytes, packed);
          WriteLine(bytes);
          g_state->location_counter += static_cast<uint32_t>(bytes.count());
          break;
        }
        const size_t listed = listing ? BeginListedLine(program.texts[i]) : 0;
        g_state->branch_grown = &program.records[i].branch_grown;
        AssembledLine bytes = RunStatement(UnpackStatement(packed));
        g_state->branch_grown = nullptr;
        if (listing) EndListedLine(listed, bytes);
        WriteLine(bytes);
        g_state->location_counter += static_cast<uint32_t>(bytes.count());
        break;
      }
      case Record::kFileBegin: {
        const Program::FrameNote& frame = program.frame_notes[r.index];
        paths.push_back(g_state->source_path);
        lines.push_back(g_state->line_number);
        notes.push_back(g_state->position_note);
        macros.push_back(frame.macro);
        g_state->source_path = program.file_names[r.index];
        g_state->position_note = frame.note;
        if (frame.macro) ++g_state->macro_depth;
        else g_state->include_stack.push_back(g_state->source_path);
        break;
      }
      case Record::kFileEnd:
        g_state->source_path = paths.back();
        g_state->line_number = lines.back();
        g_state->position_note = notes.back();
        if (macros.back()) --g_state->macro_depth;
        else g_state->include_stack.pop_back();
        paths.pop_back();
        lines.pop_back();
        notes.pop_back();
        macros.pop_back();
        break;
    }
  }
}

}  // namespace

// (A name notes the pass of its definition and of a read ahead of it in a
// byte.)
static_assert(kMaxPasses <= UINT8_MAX);

// An output this large gets its file ready while the passes run.
constexpr uint64_t kPreparedOutputBytes = uint64_t{1} << 20;

AssembleResult AssembleFile(const std::string& path) {
  AssembleResult result;
  Program& program = g_state->program;
  // With processors to spare, the pages of the tables are mapped ahead of
  // their writes on one of them.
  const room::Filler filler(g_state->reading_threads > 0);
  for (uint32_t pass = 1;; ++pass) {
    g_state->pass_number = pass;
    // Pass 1 meets names before their definitions; every pass after it
    // writes, and the first in which every name read before its definition
    // took the value the definition gave is the last (a pass after it would
    // read the same values and give the same bytes).
    g_state->writing = pass >= 2;
    g_state->output.clear();
    BeginSections();
    // Room for what the pass before produced and a quarter more (the second
    // pass may produce more than the first): the output does not grow by
    // doubling (a large one would stand twice in memory while it moves).
    // Room never written takes no memory.
    if (g_state->writing && g_state->produced <= g_state->max_output_bytes) {
      g_state->output.reserve(std::min<uint64_t>(g_state->produced + g_state->produced / 4, g_state->max_output_bytes));
      room::Ahead(g_state->output.data(), g_state->produced);
    }
    if (pass == 2 && g_state->reading_threads > 0 && g_state->expect_output &&
        g_state->produced >= kPreparedOutputBytes && g_state->produced <= g_state->max_output_bytes)
      g_state->expect_output(g_state->produced);
    g_state->produced = 0;
    g_state->read_moved = false;
    g_state->first_moved_at.clear();
    g_state->deferred_error.clear();
    g_state->deferred_note.clear();
    g_state->include_stack.clear();
    g_state->warnings.clear();
    g_state->label_shift = 0;
    // (The layout of branches is one address space: not with sections.)
    g_state->recording = g_state->sections.size() <= 1;
    g_state->layout.events.clear();
    g_state->layout.guesses.clear();
    if (g_state->recording) g_state->layout.events.reserve(program.events);
    ClearListing();
    g_state->position_note.clear();
    g_state->macro_depth = 0;
    g_state->source_path = path;
    g_state->line_number = 0;
    if (pass == 1) {
      FirstPass first(program);
      first.ReadSource(path);
      // The records hold all that later passes need: the text is kept only
      // for the listing.
      if (!g_state->listing.enabled)
        for (auto& [name, file] : g_state->files) std::string().swap(file.text);
      DropSymbolIndex();
    } else {
      g_state->include_stack.push_back(path);
      WalkRecords(program);
    }
    EndSections();
    if (g_state->layout_moved && !g_state->read_moved) {
      g_state->read_moved = true;
      g_state->first_moved_at = path + ":0: the sections";
    }
    g_state->location_counter = 0;
    g_state->origin = 0;
    g_state->line_number = 0;
    g_state->bits_mode = 16;
    if (pass >= 2 && !g_state->read_moved) {
      if (!g_state->deferred_error.empty()) {
        *g_state->messages << g_state->deferred_note;
        throw AsmError(g_state->deferred_error);
      }
      result.bytes = TakeOutput();
      result.warnings = g_state->warnings;
      g_state->output.clear();
      result.passes = pass;
      return result;
    }
    // Grow the recorded layout's branches, so that the next pass sees the
    // forward labels where they will stand.
    if (g_state->recording && g_state->sections.size() <= 1) {
      if (pass == 1) DecideGuesses(program);
      Relax(g_state->layout);
    }
    if (pass >= kMaxPasses) {
      throw AsmError(g_state->first_moved_at + ": label values still change after " + std::to_string(pass) +
                     " passes; the sizes of the instructions before this label do not settle");
    }
  }
}

}  // namespace vesk
