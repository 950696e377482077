/*
 * Turns source lines into the lines that the passes read, carrying out macros, conditionals, %rep
 * and %include on the way. frames_ is a stack of line sources; Next reads from the top one and
 * either hands a plain line straight on or gives it to ProcessLine, which fills in parameters,
 * runs a directive or expands macros. Results wait in pending_ and are delivered before another
 * line is read. Frame changes travel through the same queue, so the path, line and note in g_state
 * change in step with the output. Begin must run before Next.
 */
#include "preprocess/preprocessor.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "directives/directives.h"
#include "driver/driver.h"
#include "driver/error.h"
#include "driver/read_ahead.h"
#include "driver/state.h"
#include "driver/text.h"
#include "preprocess/expression.h"

namespace vesk {

// A single-line macro: %define NAME BODY or %define NAME(A, B) BODY.
struct SingleMacro {
  std::string name;
  bool insensitive = false;
  int params = -1;  // -1: written without parentheses
  PLine body;       // a name that is a parameter carries its number in `value`
  // Fresh for each definition; the hide sets of ExpandSingle hold these ids, not names.
  uint32_t id = 0;
  bool pastes = false;  // the body holds %+
};

// line is the number in the source, set again when the body runs, so that errors name the place
// where the text stands.
struct BodyLine {
  std::string text;
  int32_t line = 0;
};
// Held by shared_ptr, so an expansion in progress keeps its lines even when the macro is redefined
// or removed meanwhile.
struct Body {
  std::vector<BodyLine> lines;
};

// A multi-line macro: %macro NAME COUNT [DEFAULTS] ... %endmacro.
struct MultiMacro {
  std::string name;
  bool insensitive = false;
  int min = 0;
  int max = 0;  // INT_MAX for *
  bool greedy = false;
  bool recursive = false;  // %rmacro: it may invoke itself
  std::vector<PLine> defaults;  // of the parameters after the first `min`
  std::string file;             // where its body stands
  std::shared_ptr<Body> body = std::make_shared<Body>();
};

// Where lines come from: a file, an expansion of a multi-line macro, or the
// body of a %rep.
struct Preprocessor::Frame {
  enum Kind : uint8_t { kFile, kMacro, kRep };
  Kind kind = kFile;
  bool exiting = false;  // %exitmacro or %exitrep: ends at its next line
  std::string path;      // a file: its name
  OpenedSource source;
  std::string_view text;  // a file in memory, read by the preprocessor alone: its text
  size_t at = 0;
  std::unique_ptr<FileLines> file_lines;  // a file read in pieces
  std::unique_ptr<ReadAhead> reader;      // else: its lines, read (and perhaps parsed) ahead
  int32_t line = 0;
  std::shared_ptr<const Body> body;  // an expansion or a %rep
  size_t next = 0;
  int64_t remaining = 0;  // a %rep: the rounds still to go, this one included
  std::shared_ptr<const MultiMacro> macro;
  std::string invoked_as;
  std::vector<PLine> args;
  size_t argument_tokens = 0;
  size_t rotation = 0;
  uint32_t unique = 0;  // numbers its %%labels
  // Size of conditions_ when the frame began. Entries above it belong to this frame, and only
  // those can be closed or continued here.
  size_t condition_base = 0;
};

// One open %if. An %if inside a skipped region is pushed as kDone, so that its %else or %elif
// cannot turn a branch on; no directive leads out of kDone but %endif.
struct Preprocessor::Condition {
  enum State : uint8_t {
    kActive,   // this branch is assembled
    kWaiting,  // no branch taken yet
    kDone,     // a branch was taken (or the whole construct is skipped)
  };
  State state = kActive;
  bool seen_else = false;
  int32_t line = 0;
};

// The definition being read between %macro or %rep and its end. rep tells which fields count: body
// and count for a %rep, macro for a macro.
struct Preprocessor::Collecting {
  bool rep = false;
  std::shared_ptr<MultiMacro> macro;
  std::shared_ptr<Body> body;
  int64_t count = 0;
  int depth = 0;  // definitions of the same kind nested in it
  size_t frame = 0;
  int32_t line = 0;
};

namespace {

std::string Lower(std::string_view s) {
  std::string l(s);
  LowerCase(l);
  return l;
}

bool IsFileName(std::string_view n) { return n == "__FILE__" || n == "__?FILE?__"; }
bool IsLineName(std::string_view n) { return n == "__LINE__" || n == "__?LINE?__"; }

PToken NumberToken(int64_t v) {
  PToken t;
  t.kind = TokenKind::kNumber;
  t.text = std::to_string(v);
  t.value = static_cast<uint64_t>(v);
  return t;
}

PToken NameToken(std::string text) {
  PToken t;
  t.kind = TokenKind::kName;
  t.text = std::move(text);
  return t;
}

PToken StringToken(std::string characters) {
  PToken t;
  t.kind = TokenKind::kString;
  t.text = Quote(characters);
  t.str = std::move(characters);
  return t;
}

// The directive word at the start of a line's text, lowered, or empty: what
// DirectiveWord gives of its tokens.
std::string RawDirectiveWord(std::string_view raw) {
  size_t p = 0;
  while (p < raw.size() && IsBlank(raw[p])) ++p;
  if (p + 1 >= raw.size() || raw[p] != '%' || !IsNameStart(raw[p + 1])) return {};
  size_t end = p + 1;
  while (end < raw.size() && IsNameChar(raw[end])) ++end;
  return Lower(raw.substr(p, end - p));
}

// The directive word of a line ("%define"), lowered, or empty.
std::string DirectiveWord(const PLine& line) {
  if (line.empty() || !line[0].Is(TokenKind::kPercent) || line[0].text.size() < 2 || !IsNameStart(line[0].text[1]))
    return {};
  return Lower(line[0].text);
}

constexpr std::string_view kConditionKinds[] = {"", "def", "idn", "idni", "num", "str", "id", "token",
                                                "empty", "macro", "ctx", "env"};

// "%ifndef" gives kind "def", negated; false for a word that is no condition.
bool SplitCondition(const std::string& word, bool& elif, std::string& kind, bool& negated) {
  std::string rest;
  if (word.rfind("%elif", 0) == 0) {
    elif = true;
    rest = word.substr(5);
  } else if (word.rfind("%if", 0) == 0) {
    elif = false;
    rest = word.substr(3);
  } else {
    return false;
  }
  for (std::string_view k : kConditionKinds)
    if (rest == k) {
      kind = rest;
      negated = false;
      return true;
    }
  // The kinds as written were tried first, so only a spare n is read as negation: %ifnidni leaves
  // idni, and %ifn leaves the empty kind, that of the plain %if.
  if (!rest.empty() && rest[0] == 'n')
    for (std::string_view k : kConditionKinds)
      if (rest.substr(1) == k) {
        kind = rest.substr(1);
        negated = true;
        return true;
      }
  return false;
}

bool IsConditionWord(const std::string& word) {
  if (word == "%else" || word == "%endif") return true;
  bool elif, negated;
  std::string kind;
  return SplitCondition(word, elif, kind, negated);
}

// Blanks between tokens do not count, and two strings compare by their characters, so 'a' and "a"
// match.
bool SameTokens(const PLine& a, const PLine& b, bool insensitive) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    const bool strings = a[i].Is(TokenKind::kString) && b[i].Is(TokenKind::kString);
    const std::string& x = strings ? a[i].str : a[i].text;
    const std::string& y = strings ? b[i].str : b[i].text;
    if (insensitive ? !EqualsNoCase(x, y) : x != y) return false;
  }
  return true;
}

// Removes each %+ and what blanks stood around it, so that its neighbours
// join; true when there was one.
bool Paste(PLine& line) {
  bool pasted = false;
  // i stays put after an erase, so a second %+ right behind the first is seen too. Only the blank
  // marks change here; callers use Join and Tokenize to make one token of the neighbours.
  for (size_t i = 0; i < line.size();) {
    if (line[i].Is(TokenKind::kPercent) && line[i].text == "%+") {
      line.erase(line.begin() + static_cast<std::ptrdiff_t>(i));
      if (i < line.size()) line[i].space = false;
      pasted = true;
    } else {
      ++i;
    }
  }
  return pasted;
}

// A %-token that no expansion took.
[[noreturn]] void RefuseLeftOver(const std::string& x) {
  if (x == "%[") ReportError("%[...] (evaluation while a macro expands) is not built");
  if (x == "%!") ReportError("%!name (the environment's variables in a line) is not built");
  if (IsNameStart(x[1])) ReportError(x + " cannot stand here: a preprocessor directive is read before macros expand");
  ReportError(x + " stands outside a macro");
}

// The words of NASM's preprocessor that this one does not carry out.
constexpr std::string_view kNotBuilt[] = {
    "%use", "%depend", "%pathsearch", "%line", "%clear", "%pragma", "%arg", "%local", "%stacksize",
    "%defalias", "%idefalias", "%undefalias", "%aliases", "%ifusable", "%ifusing",
    "%ifdefalias", "%elifusable", "%elifusing", "%elifdefalias", "%ifnusable", "%ifnusing", "%ifndefalias",
    "%unimacro", "%null"};

}  // namespace

Preprocessor::Preprocessor(LexedLine& lexed, bool listing) : lexed_(lexed), listing_(listing) {
  for (std::string_view name : {"__OUTPUT_FORMAT__", "__?OUTPUT_FORMAT?__"}) {
    PLine body;
    body.push_back(NameToken("bin"));
    DefineSingle(std::string(name), false, -1, {}, std::move(body));
  }
  // The predefined names are found by their "__" (see NamesAMacro): a source
  // that defines no macro of its own keeps the fast path's shortest way.
  std::fill(std::begin(filter_), std::end(filter_), 0);
  any_macro_ = false;
}

Preprocessor::~Preprocessor() = default;

uint64_t Preprocessor::Begin(const std::string& path) {
  // The -D and -U definitions, in the order given: a fault is reported with
  // the definition's name, not a position.
  for (const std::string& definition : g_state->defines) {
    g_state->source_path.clear();
    g_state->line_number = 0;
    try {
      ReadDefinition(definition);
    } catch (const AsmError& e) {
      std::string_view report = e.what();
      std::string_view message = report.substr(std::min(report.size(), report.find(": ") + 2));
      const bool undef = definition.rfind("%undef", 0) == 0;
      std::string name = definition.substr(undef ? 7 : 8);
      name = name.substr(0, name.find(' '));
      throw AsmError((undef ? "-U " : "-D ") + name + ": " + std::string(message));
    }
  }
  g_state->source_path = path;
  g_state->line_number = 0;
  const uint64_t lines = PushFile(path, OpenSource(path));
  // The root file goes on include_stack here, without a kFrameBegin, so EndFrame takes it off
  // itself when the last frame goes.
  g_state->include_stack.push_back(path);
  return lines;
}

namespace {

// The lines of an opened file, counted ahead of reading them; the file is
// left at its start.
uint64_t CountLines(std::FILE* file) {
  constexpr size_t kChunk = size_t{1} << 18;
  const std::unique_ptr<char[]> chunk = std::make_unique_for_overwrite<char[]>(kChunk);
  uint64_t lines = 1;
  for (size_t got; (got = std::fread(chunk.get(), 1, kChunk, file)) != 0;)
    lines += CountLineBreaks(std::string_view(chunk.get(), got));
  std::rewind(file);
  return lines;
}

}  // namespace

uint64_t Preprocessor::PushFile(const std::string& path, OpenedSource source) {
  Frame f;
  f.kind = Frame::kFile;
  f.path = path;
  f.condition_base = conditions_.size();
  uint64_t lines;
  std::string_view text;
  if (source.loaded != nullptr) {
    text = source.loaded->text;
    lines = CountLineBreaks(text) + (!text.empty() && text.back() != '\n');
  } else {
    lines = CountLines(source.file.get());
  }
  // The lines of a large file are lexed and parsed ahead on other threads
  // (see driver/read_ahead.h); Next takes a statement parsed so only where
  // the preprocessor has nothing to do.
  const bool large = (source.loaded ? text.size() : source.size) >= g_state->reading_min_bytes;
  const uint32_t threads = large ? g_state->reading_threads : 0;
  if (source.loaded != nullptr && threads == 0) {
    f.text = text;
  } else {
    if (source.loaded == nullptr) f.file_lines = std::make_unique<FileLines>(source.file.get());
    f.reader = std::make_unique<ReadAhead>(text, f.file_lines.get(), path, threads, g_state->reading_block_bytes);
  }
  // text still points into *source.loaded, which stays where it is when its owner moves.
  // file_lines is held by pointer too, so the address given to the reader survives the move of the
  // frame into frames_.
  f.source = std::move(source);
  frames_.push_back(std::move(f));
  return lines;
}

// Runs before there is a frame, so the line must be a directive that needs none, such as %define
// or %undef; conditionals, %rep and %macro refer to the top frame. A listing row that was queued
// is dropped, since a definition from an option has no source row.
void Preprocessor::ReadDefinition(const std::string& line) {
  ProcessLine(line);
  pending_.clear();
}

// True when a line may pass through untouched: nothing is being collected, the innermost
// conditional is active, and the line is not from a macro body, whose parameters must be filled
// in. Looking at the innermost conditional is enough, because one nested in a skipped region
// starts as kDone.
bool Preprocessor::FastPath() const {
  return !collecting_ && (conditions_.empty() || conditions_.back().state == Condition::kActive) &&
         frames_.back().kind != Frame::kMacro;
}

// May say yes for a name that is no macro, because the filter knows only hash bits; the slow path
// then finds nothing to expand and emits the line as it was. A no must be right, or a macro would
// stay unexpanded.
bool Preprocessor::NamesAMacro(const LexedLine& lexed) const {
  if (!any_macro_ && !lexed.percent_or_dunder) return false;
  for (const Token& t : lexed.tokens) {
    if (t.kind == TokenKind::kOperator && t.op == '%') return true;  // %$name, %1 ...
    if (t.kind != TokenKind::kName) continue;
    const std::string_view name = lexed.Text(t);
    if (name.size() > 2 && name[0] == '_' && name[1] == '_') return true;  // __FILE__ and the like
    if (!any_macro_) continue;
    if (InFilter(NameFilterHash(name))) return true;
  }
  return false;
}

bool Preprocessor::NamesAMacro(const ParsedLine& parsed) const {
  if (!any_macro_) return false;
  if (parsed.name_count == ParsedLine::kManyNames) return true;
  for (uint8_t i = 0; i < parsed.name_count; ++i)
    if (InFilter(parsed.names[i])) return true;
  return false;
}

// One bit stands for a hash: 130 sets bit 2 of word 2, since 130 is 2 * 64 + 2. %undef and
// %unmacro clear no bits, which costs only some needless trips down the slow path.
void Preprocessor::AddToFilter(std::string_view name) {
  const uint32_t h = NameFilterHash(name);
  filter_[h >> 6] |= uint64_t{1} << (h & 63);
  any_macro_ = true;
}

// A line of the fast path: the fields the first pass reads of it, set one
// by one (the line costs no more than its few stores).
void Preprocessor::FastLine(PreprocessedLine& out, std::string_view line) {
  // Sets the usual values; Next then changes own_text for text in a buffer that does not last, and
  // lexed for a parsed statement.
  out.kind = PreprocessedLine::kLine;
  out.lexed = true;
  out.own_text = false;
  out.parsed = nullptr;
  out.warning = {};
  out.text = line;
  out.listed = line;
}

// Queued output goes first, and only an empty queue lets another line be read: a directive may
// have queued a frame change that must take effect before the new frame's first line. Returns
// false once the last frame is gone. f is fetched anew on each turn, since ProcessLine can push a
// frame and EndFrame removes one.
bool Preprocessor::Next(PreprocessedLine& out) {
  for (;;) {
    if (!pending_.empty()) {
      // current_ keeps the strings that out refers to until the next queued entry replaces them.
      current_ = std::move(pending_.front());
      pending_.pop_front();
      Deliver(current_, out);
      return true;
    }
    if (frames_.empty()) return false;
    Frame& f = frames_.back();
    if (f.kind == Frame::kFile) {
      std::string_view line;
      ParsedLine* parsed = nullptr;
      // The file's next line, up to a NUL (which ends it as a carriage
      // return does).
      auto next_line = [&]() {
        if (f.reader) {
          if (!f.reader->Next(line, parsed)) return false;
        } else {
          if (f.at >= f.text.size()) return false;
          size_t end = f.text.find('\n', f.at);
          if (end == std::string_view::npos) end = f.text.size();
          line = f.text.substr(f.at, end - f.at);
          // Steps past the newline. For a last line without one, end is the size and at lands one
          // beyond it, which the test above takes as the end of the file.
          f.at = end + 1;
        }
        ++f.line;
        // (A line a reading thread parsed ends at its NUL already.)
        if (parsed == nullptr)
          if (size_t nul = line.find('\0'); nul != std::string_view::npos) line = line.substr(0, nul);
        return true;
      };
      if (!next_line()) {
        EndFrame();
        continue;
      }
      g_state->line_number = f.line;
      // A backslash that ends a line continues it on the next one, in a
      // comment too (a comment that ends in one takes the next line in), as
      // in NASM: the lines put together are one line, of the first one's
      // number.
      // (A reading thread parses no line that a backslash continues.)
      const bool joined = parsed == nullptr && ContinuedLine(line).has_value();
      if (joined) {
        joined_.clear();
        for (;;) {
          const std::optional<std::string_view> head = ContinuedLine(line);
          if (!head) {
            joined_.append(line);
            break;
          }
          joined_.append(*head);
          if (!next_line()) break;
        }
        line = joined_;
        parsed = nullptr;
      }
      // A statement a reading thread parsed, taken as it is where the
      // preprocessor has nothing to do in its line: it holds no "%", names
      // no __LINE__ or the like, and no name of it is a macro's (as
      // NamesAMacro tells of a lexed line). A thread stops parsing its block
      // at the first %-word, an error to its parser: the lines it parsed
      // stand before every directive of their block, so a label it saw in a
      // line the preprocessor skips or collects has no statement after it
      // that the pass takes. After a line of its block that the pass reads
      // itself, a statement is taken where what the thread made of it holds
      // (see ReadAhead::MayTake).
      if (parsed != nullptr) {
        if (parsed->plain && FastPath() && contexts_.empty() && !NamesAMacro(*parsed) && f.reader->MayTake(*parsed)) {
          FastLine(out, line);
          out.lexed = false;
          out.parsed = parsed;
          out.reader = f.reader.get();
          return true;
        }
        f.reader->Skip(*parsed);
      }
      if (FastPath()) {
        const size_t first = SkipBlanks(line, 0);
        if (first == line.size() || line[first] != '%') {
          bool lexed = true;
          if (!any_macro_) {
            Lex(line, lexed_);
          } else {
            // A line the statement lexer cannot read may still be a macro's invocation.
            try {
              Lex(line, lexed_);
            } catch (const AsmError&) {
              lexed = false;
            }
          }
          if (lexed && !NamesAMacro(lexed_)) {
            FastLine(out, line);
            // A joined line lies in joined_, which the next joined line overwrites.
            out.own_text = joined;
            return true;
          }
        }
      }
      ProcessLine(line);
      continue;
    }
    if (f.exiting || f.next >= f.body->lines.size()) {
      // remaining includes the round just finished: from 3 it drops to 2, 1 and 0, so the body
      // runs three times. %exitrep leaves early because exiting makes this test fail.
      if (f.kind == Frame::kRep && !f.exiting && --f.remaining > 0) {
        // Each round of a %rep closes the conditionals it opens.
        if (conditions_.size() > f.condition_base) {
          g_state->line_number = conditions_.back().line;
          ReportError("%if without %endif");
        }
        f.next = 0;
        continue;
      }
      EndFrame();
      continue;
    }
    const std::shared_ptr<const Body> body = f.body;  // the line stays while a directive ends the frame
    const BodyLine& line = body->lines[f.next++];
    g_state->line_number = line.line;
    if (++expanded_lines_ > g_state->max_expanded_lines)
      ReportError("Macros and %rep bring in more than " + std::to_string(g_state->max_expanded_lines) +
                  " lines (the limit of expanded lines)");
    // A line of a %rep outside macros with nothing for the preprocessor in
    // it goes the fast way too (its text lives with the body, not beyond).
    if (f.kind == Frame::kRep && FastPath() && !MacroFrame() && !line.text.empty() && line.text[0] != '%' &&
        line.text.find('%') == std::string::npos) {
      bool lexed = true;
      try {
        Lex(line.text, lexed_);
      } catch (const AsmError&) {
        lexed = false;
      }
      if (lexed && !NamesAMacro(lexed_)) {
        FastLine(out, line.text);
        out.own_text = true;
        return true;
      }
    }
    ProcessLine(line.text);
  }
}

// g_state changes here, at delivery, and not when the directive was read, so lines queued ahead of
// a frame change keep the old position. kFrameBegin saves the position on saved_ and kFrameEnd
// restores it. The two pair up because Invoke, Collect and Include each push a frame along with
// the begin they queue, and EndFrame queues the end.
void Preprocessor::Deliver(Pending& p, PreprocessedLine& out) {
  out = PreprocessedLine{};
  out.kind = p.kind;
  switch (p.kind) {
    case PreprocessedLine::kLine:
      g_state->line_number = p.line;
      out.own_text = true;
      out.text = p.text;
      out.listed = p.listed;
      out.warning = p.warning;
      break;
    case PreprocessedLine::kFrameBegin:
      saved_.push_back({g_state->source_path, g_state->line_number, g_state->position_note});
      g_state->source_path = p.path;
      g_state->position_note = p.note;
      if (p.macro) {
        ++g_state->macro_depth;
      } else {
        g_state->include_stack.push_back(p.path);
        g_state->line_number = 0;
      }
      out.macro = p.macro;
      out.path = p.path;
      out.note = p.note;
      out.lines = p.lines;
      break;
    case PreprocessedLine::kFrameEnd: {
      Saved& s = saved_.back();
      g_state->source_path = std::move(s.path);
      g_state->line_number = s.line;
      g_state->position_note = std::move(s.note);
      saved_.pop_back();
      if (p.macro) --g_state->macro_depth;
      else g_state->include_stack.pop_back();
      out.macro = p.macro;
      break;
    }
  }
}

// Closes the top frame once its lines are used up or an exit was asked for. An %if or a definition
// must end in the frame that began it, so one left open is an error, reported at the line where it
// started. The last frame had no kFrameBegin, so no kFrameEnd is queued for it.
void Preprocessor::EndFrame() {
  Frame& f = frames_.back();
  if (conditions_.size() > f.condition_base) {
    g_state->line_number = conditions_.back().line;
    ReportError("%if without %endif");
  }
  if (collecting_ && collecting_->frame + 1 == frames_.size()) {
    g_state->line_number = collecting_->line;
    ReportError(collecting_->rep ? "%rep without %endrep" : "%macro without %endmacro");
  }
  const bool macro = f.kind != Frame::kFile;
  if (f.kind == Frame::kMacro) --macro_depth_;
  argument_tokens_ -= f.argument_tokens;
  if (f.file_lines) {
    f.reader.reset();  // its threads stop first
    if (const int err = f.file_lines->error(); err != 0)
      throw FileError("Error opening " + f.path + "\n", f.path + ": " + std::strerror(err));
  }
  frames_.pop_back();
  if (frames_.empty()) {
    g_state->include_stack.pop_back();
    return;
  }
  Pending p;
  p.kind = PreprocessedLine::kFrameEnd;
  p.macro = macro;
  pending_.push_back(std::move(p));
}

// Records the line number at once, because delivery comes later and sets g_state from it. The text
// for the listing is dropped when there is no listing.
void Preprocessor::Emit(std::string text, std::string listed) {
  Pending p;
  p.kind = PreprocessedLine::kLine;
  p.line = g_state->line_number;
  p.text = std::move(text);
  if (listing_) p.listed = std::move(listed);
  pending_.push_back(std::move(p));
}

// A warning is a line of its own for the passes after, so that the final
// pass, whose warnings are the ones shown, gives it in its place.
void Preprocessor::EmitWarning(std::string message, std::string listed) {
  // With a listing on, ProcessLine has just queued an empty row for the %warning line itself; the
  // message joins that row, so the line is not listed twice. Otherwise there is no such row and
  // Emit below adds one to carry the message.
  if (!pending_.empty()) {
    Pending& last = pending_.back();  // the directive's own row in the listing
    if (last.kind == PreprocessedLine::kLine && last.text.empty() && last.warning.empty() &&
        last.line == g_state->line_number) {
      last.warning = std::move(message);
      return;
    }
  }
  Emit(std::string(), std::move(listed));
  pending_.back().warning = std::move(message);
}

void Preprocessor::EmitListed(std::string_view raw) {
  if (listing_) Emit({}, std::string(raw));
}

// Finds the macro whose parameters apply to the current line. A %rep is looked through, since it
// may stand inside a macro; a file stops the search, so a file included from a macro does not see
// that macro's parameters.
Preprocessor::Frame* Preprocessor::MacroFrame() {
  for (size_t i = frames_.size(); i-- > 0;) {
    if (frames_[i].kind == Frame::kMacro) return &frames_[i];
    if (frames_[i].kind == Frame::kFile) return nullptr;
  }
  return nullptr;
}

// The order matters: lines of a definition go to Collect unread, skipped lines reach only the
// listing, then parameters are filled in, and only then does a directive run or a macro expand.
// Condition words are handled even in a skipped region, or the %endif that closes it would be
// missed.
void Preprocessor::ProcessLine(std::string_view raw) {
  // A line collected for a definition or skipped by a conditional counts
  // only by its first word: it is not lexed.
  std::string word = RawDirectiveWord(raw);
  if (collecting_) return Collect(raw, word);
  const bool condition = !word.empty() && IsConditionWord(word);
  if (!condition && !conditions_.empty() && conditions_.back().state != Condition::kActive) return EmitListed(raw);
  PLine line;
  Tokenize(raw, line, scratch_);
  if (condition) {
    EmitListed(raw);
    ConditionDirective(word, line);
    return;
  }
  bool changed = false;
  if (MacroFrame()) {
    Substitute(line);
    changed = true;
    word = DirectiveWord(line);
  }
  if (!word.empty()) {
    EmitListed(changed ? std::string_view(Join(line)) : raw);
    Directive(line);
    return;
  }
  // Invoke comes after the single-line macros, so a multi-line macro receives arguments that are
  // already expanded, and its name may itself come from a %define.
  changed |= ExpandSingle(line);
  if (Invoke(line)) return;
  for (const PToken& t : line)
    if (t.Is(TokenKind::kPercent)) RefuseLeftOver(t.text);
  // An untouched line keeps its own text and spacing; only a changed one is rebuilt from tokens.
  if (changed) {
    std::string text = Join(line);
    Emit(text, text);
  } else {
    Emit(std::string(raw), std::string(raw));
  }
}

// --- Directives ---

void Preprocessor::Directive(PLine& line) {
  // The line has not been through ExpandSingle, so %define and %undef see the macro's name and not
  // its replacement. Branches that need expanded text, such as %assign and %include, expand their
  // own part of the line.
  const std::string& word = Lower(line[0].text);
  if (word == "%define") Define(line, false, false, false);
  else if (word == "%idefine") Define(line, false, true, false);
  else if (word == "%xdefine") Define(line, true, false, false);
  else if (word == "%ixdefine") Define(line, true, true, false);
  else if (word == "%defstr") Define(line, true, false, true);
  else if (word == "%idefstr") Define(line, true, true, true);
  else if (word == "%deftok" || word == "%ideftok") {
    if (line.size() < 2) ReportError(word + " needs a macro name");
    PToken name = line[1];
    if (!ResolveContextName(name) && !name.Is(TokenKind::kName)) ReportError(word + " needs a macro name");
    PLine rest(line.begin() + 2, line.end());
    ExpandSingle(rest);
    PLine body;
    // The one quoted text that remains is cut into tokens again: %deftok A '1 + 2' defines A as
    // the tokens 1, + and 2.
    Tokenize(StringArgument(rest, 0, rest.size(), word), body, scratch_);
    DefineSingle(name.text, word == "%ideftok", -1, {}, std::move(body));
  } else if (word == "%undef") {
    if (line.size() < 2) ReportError("%undef needs a macro name");
    PToken name = line[1];
    if (!ResolveContextName(name) && !name.Is(TokenKind::kName)) ReportError("%undef needs a macro name");
    auto it = singles_.find(Lower(name.text));
    if (it != singles_.end())
      std::erase_if(it->second, [&](const SingleMacro& m) {
        return m.insensitive ? EqualsNoCase(m.name, name.text) : m.name == name.text;
      });
  } else if (word == "%assign") Assign(line, false);
  else if (word == "%iassign") Assign(line, true);
  else if (word == "%strlen" || word == "%substr" || word == "%strcat") StringFunction(word, line);
  else if (word == "%macro") BeginMacroDefinition(line, false);
  else if (word == "%imacro") BeginMacroDefinition(line, true);
  else if (word == "%rmacro") BeginMacroDefinition(line, false, true);
  else if (word == "%irmacro") BeginMacroDefinition(line, true, true);
  else if (word == "%endmacro" || word == "%endm") ReportError(word + " without %macro");
  else if (word == "%exitmacro") Exit(false);
  else if (word == "%rotate") Rotate(line);
  else if (word == "%unmacro") Unmacro(line);
  else if (word == "%rep") BeginRep(line);
  else if (word == "%endrep" || word == "%endr") ReportError(word + " without %rep");
  else if (word == "%exitrep") Exit(true);
  else if (word == "%include") Include(line);
  else if (word == "%error" || word == "%warning" || word == "%fatal") Message(word, line);
  else if (word == "%push" || word == "%pop" || word == "%repl") Context(word, line);
  else if (std::find(std::begin(kNotBuilt), std::end(kNotBuilt), word) != std::end(kNotBuilt))
    ReportError(line[0].text + " is a directive of NASM's preprocessor that this assembler does not have");
  else
    ReportError("Unknown preprocessor directive " + line[0].text);
}

int64_t Preprocessor::Evaluate(PLine& line, size_t from, std::string_view what) {
  PLine expr(line.begin() + static_cast<std::ptrdiff_t>(std::min(from, line.size())), line.end());
  ExpandSingle(expr);
  return EvaluatePreprocessorExpression(expr, 0, expr.size(), what);
}

// Only conditionals above the frame's base count as open, so an included file or a macro body
// cannot close or continue an %if of its caller. At most one branch is taken: kWaiting may become
// kActive, and kActive can only become kDone. An %elif after a taken branch is not even tested.
void Preprocessor::ConditionDirective(const std::string& word, PLine& line) {
  const size_t base = frames_.back().condition_base;
  const bool open = conditions_.size() > base;
  if (word == "%endif") {
    if (!open) ReportError("%endif without %if");
    conditions_.pop_back();
    return;
  }
  if (word == "%else") {
    if (!open) ReportError("%else without %if");
    Condition& c = conditions_.back();
    if (c.seen_else) ReportError("%else after %else");
    c.seen_else = true;
    // An %else runs only when no branch was taken before it. An %if nested in a skipped region
    // began as kDone and stays so.
    c.state = c.state == Condition::kWaiting ? Condition::kActive : Condition::kDone;
    return;
  }
  bool elif = false, negated = false;
  std::string kind;
  SplitCondition(word, elif, kind, negated);
  auto test = [&] {
    if (MacroFrame()) Substitute(line);
    return EvaluateCondition(kind, line, 1) != negated;
  };
  if (!elif) {
    Condition c;
    c.line = g_state->line_number;
    // Inside a skipped region the condition is neither filled in nor evaluated, so text that could
    // not be evaluated raises no error there.
    if (!conditions_.empty() && conditions_.back().state != Condition::kActive) c.state = Condition::kDone;
    else c.state = test() ? Condition::kActive : Condition::kWaiting;
    conditions_.push_back(c);
    return;
  }
  if (!open) ReportError(word + " without %if");
  Condition& c = conditions_.back();
  if (c.seen_else) ReportError(word + " after %else");
  if (c.state == Condition::kActive) c.state = Condition::kDone;
  else if (c.state == Condition::kWaiting && test()) conditions_.back().state = Condition::kActive;
}

// The kinds def, macro, env and ctx read names as they are written; the others expand macros
// first. An empty kind is the plain %if, true when its value is not 0.
bool Preprocessor::EvaluateCondition(std::string_view kind, PLine& line, size_t from) {
  const std::string what = line[0].text;
  if (kind.empty()) return Evaluate(line, from, what) != 0;
  if (kind == "def" || kind == "macro" || kind == "env") {
    if (line.size() <= from) ReportError(what + " needs a name");
    PToken name = line[from];
    ResolveContextName(name);
    if (kind == "env") {
      const std::string var = name.Is(TokenKind::kString) ? name.str : name.text;
      return std::getenv(var.c_str()) != nullptr;
    }
    if (!name.Is(TokenKind::kName)) ReportError(what + " needs a name");
    if (kind == "def") return IsFileName(name.text) || IsLineName(name.text) || FindSingle(name.text, 0, true);
    std::vector<MultiMacro*> found;
    auto it = multis_.find(Lower(name.text));
    if (it == multis_.end()) return false;
    // %ifmacro NAME COUNT: a macro of that name that takes that many.
    int min = -1, max = -1;
    if (from + 1 < line.size() && line[from + 1].Is(TokenKind::kNumber)) {
      min = max = static_cast<int>(line[from + 1].value);
      // The count may be a range: 1-3 gives 1 and 3, while 1-* leaves the upper end open, as does
      // whatever else after the dash is no number.
      if (from + 3 < line.size() && line[from + 2].Is(TokenKind::kOperator) && line[from + 2].op == '-')
        max = line[from + 3].Is(TokenKind::kNumber) ? static_cast<int>(line[from + 3].value) : INT_MAX;
    }
    for (const auto& m : it->second) {
      if (m->insensitive ? !EqualsNoCase(m->name, name.text) : m->name != name.text) continue;
      // Two ranges overlap when each begins no later than the other ends: 1-3 against a macro that
      // takes 2 tests 1 <= 2 and 3 >= 2, so it matches.
      if (min < 0 || (min <= m->max && max >= m->min)) return true;
    }
    return false;
  }
  if (kind == "ctx") {
    if (contexts_.empty()) return false;
    for (size_t i = from; i < line.size(); ++i)
      if (line[i].Is(TokenKind::kName) && line[i].text == contexts_.back().name) return true;
    return false;
  }
  PLine text(line.begin() + static_cast<std::ptrdiff_t>(std::min(from, line.size())), line.end());
  ExpandSingle(text);
  if (kind == "idn" || kind == "idni") {
    size_t comma = 0;
    int braces = 0;
    while (comma < text.size() && !(text[comma].IsComma() && braces == 0)) {
      if (text[comma].IsOther("{")) ++braces;
      if (text[comma].IsOther("}")) --braces;
      ++comma;
    }
    if (comma == text.size()) ReportError(what + " needs two texts separated by a comma");
    PLine a(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(comma));
    PLine b(text.begin() + static_cast<std::ptrdiff_t>(comma + 1), text.end());
    return SameTokens(a, b, kind == "idni");
  }
  if (kind == "empty") return text.empty();
  if (kind == "token") return text.size() == 1;
  if (text.empty()) return false;
  if (kind == "str") return text[0].Is(TokenKind::kString);
  if (kind == "id") return text[0].Is(TokenKind::kName);
  // num: a number, perhaps after a sign.
  size_t i = 0;
  if (text[0].Is(TokenKind::kOperator) && (text[0].op == '-' || text[0].op == '+')) ++i;
  return i < text.size() && text[i].Is(TokenKind::kNumber);
}

// With expand, the body is expanded now and later changes to the macros in it have no effect;
// without it, the body is stored as written and expands where the macro is used. as_string makes
// the joined body one string token and reads no parameter list.
void Preprocessor::Define(PLine& line, bool expand, bool insensitive, bool as_string) {
  const std::string what = line[0].text;
  if (line.size() < 2) ReportError(what + " needs a macro name");
  PToken name = line[1];
  if (!ResolveContextName(name) && !name.Is(TokenKind::kName)) ReportError(what + " needs a macro name, not " + name.text);
  size_t p = 2;
  std::vector<std::string> params;
  bool has_params = false;
  // The ( must touch the name: %define A(x) takes a parameter, while %define A (x) has the body
  // (x).
  if (!as_string && p < line.size() && line[p].Is(TokenKind::kOpenParen) && !line[p].space) {
    has_params = true;
    ++p;
    while (p < line.size() && !line[p].Is(TokenKind::kCloseParen)) {
      if (!line[p].Is(TokenKind::kName)) ReportError(what + " " + name.text + ": a parameter must be a name, not " + line[p].text);
      params.push_back(line[p].text);
      ++p;
      if (p < line.size() && line[p].IsComma()) ++p;
      else if (p < line.size() && !line[p].Is(TokenKind::kCloseParen))
        ReportError(what + " " + name.text + ": the parameters are names separated by commas");
    }
    if (p >= line.size()) ReportError(what + " " + name.text + ": the parameter list has no )");
    ++p;
  }
  PLine body(line.begin() + static_cast<std::ptrdiff_t>(p), line.end());
  if (expand) ExpandSingle(body);
  if (as_string) {
    PToken s = StringToken(Join(body));
    body.clear();
    body.push_back(std::move(s));
  }
  if (!body.empty()) body[0].space = false;
  DefineSingle(name.text, insensitive, has_params ? static_cast<int>(params.size()) : -1, params, std::move(body));
}

// A name may have one definition for each parameter count. A new one with the same count replaces
// the old in place, and a name cannot have forms both with and without parentheses.
void Preprocessor::DefineSingle(std::string name, bool insensitive, int params, const std::vector<std::string>& names,
                                PLine body) {
  std::vector<SingleMacro>& list = singles_[Lower(name)];
  SingleMacro m;
  m.name = std::move(name);
  m.insensitive = insensitive;
  m.params = params;
  m.id = ++next_id_;
  for (PToken& t : body) {
    // Hide numbers have a meaning only within one call of ExpandSingle, so none is stored.
    t.hide = 0;
    if (!t.Is(TokenKind::kName)) continue;
    // Parameters are numbered from 1 because 0 marks an ordinary name: in %define add(a, b) a+b,
    // the a of the body gets 1 and the b gets 2.
    t.value = 0;
    for (size_t i = 0; i < names.size(); ++i)
      if (t.text == names[i]) t.value = static_cast<uint32_t>(i + 1);
  }
  for (const PToken& t : body)
    if (t.Is(TokenKind::kPercent) && t.text == "%+") m.pastes = true;
  m.body = std::move(body);
  for (auto it = list.begin(); it != list.end(); ++it) {
    const bool same_name = (it->insensitive || m.insensitive) ? EqualsNoCase(it->name, m.name) : it->name == m.name;
    if (!same_name) continue;
    if ((it->params < 0) != (m.params < 0))
      ReportError("macro `" + m.name + "' defined both with and without parameters");
    if (it->params == m.params) {
      *it = std::move(m);
      return;
    }
  }
  AddToFilter(m.name);
  list.push_back(std::move(m));
}

// The result points into singles_, so it holds only until the next definition or %undef.
const SingleMacro* Preprocessor::FindSingle(std::string_view name, int params, bool any) const {
  auto it = singles_.find(Lower(name));
  if (it == singles_.end()) return nullptr;
  for (const SingleMacro& m : it->second) {
    if (m.insensitive ? !EqualsNoCase(m.name, name) : m.name != name) continue;
    if (any || m.params == params) return &m;
  }
  return nullptr;
}

void Preprocessor::Assign(PLine& line, bool insensitive) {
  const std::string what = line[0].text;
  if (line.size() < 2) ReportError(what + " needs a macro name");
  PToken name = line[1];
  if (!ResolveContextName(name) && !name.Is(TokenKind::kName)) ReportError(what + " needs a macro name, not " + name.text);
  const int64_t v = Evaluate(line, 2, what);
  PLine body;
  // The sign is a token of its own, so -5 becomes the tokens - and 5.
  if (v < 0) {
    PToken minus;
    minus.kind = TokenKind::kOperator;
    minus.op = '-';
    minus.text = "-";
    body.push_back(minus);
    body.push_back(NumberToken(static_cast<int64_t>(0 - static_cast<uint64_t>(v))));
    // Matters for the smallest value: its magnitude, 2 to the 63rd, does not fit int64_t, so
    // NumberToken would spell it with a minus. The unsigned spelling is 9223372036854775808.
    body.back().text = std::to_string(0 - static_cast<uint64_t>(v));
  } else {
    body.push_back(NumberToken(v));
  }
  DefineSingle(name.text, insensitive, -1, {}, std::move(body));
}

std::string Preprocessor::StringArgument(PLine& line, size_t from, size_t to, std::string_view what) {
  if (from >= to || to - from != 1 || !line[from].Is(TokenKind::kString))
    ReportError(std::string(what) + " needs a quoted text" + (from < to ? ", not " + Join(line, from, to) : ""));
  return line[from].str;
}

void Preprocessor::StringFunction(const std::string& word, PLine& line) {
  if (line.size() < 2) ReportError(word + " needs a macro name");
  PToken name = line[1];
  if (!ResolveContextName(name) && !name.Is(TokenKind::kName)) ReportError(word + " needs a macro name, not " + name.text);
  PLine rest(line.begin() + 2, line.end());
  ExpandSingle(rest);
  PLine body;
  if (word == "%strlen") {
    body.push_back(NumberToken(static_cast<int64_t>(StringArgument(rest, 0, rest.size(), word).size())));
  } else if (word == "%strcat") {
    std::string all;
    for (const ArgRange& a : SplitArgs(rest, 0, rest.size(), false)) all += StringArgument(rest, a.begin, a.end, word);
    body.push_back(StringToken(std::move(all)));
  } else {
    const std::vector<ArgRange> args = SplitArgs(rest, 0, rest.size(), true);
    if (args.size() < 2 || args.size() > 3) ReportError("%substr needs a text, a start and perhaps a length");
    const std::string s = StringArgument(rest, args[0].begin, args[0].end, word);
    const int64_t len = static_cast<int64_t>(s.size());
    PLine start_expr(rest.begin() + static_cast<std::ptrdiff_t>(args[1].begin), rest.begin() + static_cast<std::ptrdiff_t>(args[1].end));
    int64_t start = EvaluatePreprocessorExpression(start_expr, 0, start_expr.size(), word) - 1;
    int64_t count = 1;
    if (args.size() == 3) {
      PLine count_expr(rest.begin() + static_cast<std::ptrdiff_t>(args[2].begin), rest.begin() + static_cast<std::ptrdiff_t>(args[2].end));
      count = EvaluatePreprocessorExpression(count_expr, 0, count_expr.size(), word);
    }
    // As NASM: a start before the first character is the first; a negative
    // length leaves that many characters less one at the end.
    if (start < 0) start = 0;
    // For 'abcdef', 2, -2 the start is 1 and the count becomes 6 - 2 + 1 - 1 = 4, giving bcde; a
    // length of -1 runs to the end.
    if (count < 0) count = len + count + 1 - start;
    // Clips a length that reaches past the end. The test below then gives an empty string for a
    // start beyond the text or a length that is not positive, so substr is not asked for a
    // position outside the text.
    if (start + count > len) count = len - start;
    std::string sub;
    if (len != 0 && count > 0 && start < len) sub = s.substr(static_cast<size_t>(start), static_cast<size_t>(count));
    body.push_back(StringToken(std::move(sub)));
  }
  DefineSingle(name.text, false, -1, {}, std::move(body));
}

// Reads only the heading: the name, the counts and the defaults. Setting collecting_ then makes
// ProcessLine send the following lines to Collect until the matching %endmacro, and Invoke cannot
// find the macro before that.
void Preprocessor::BeginMacroDefinition(PLine& line, bool insensitive, bool recursive) {
  const std::string what = line[0].text;
  if (line.size() < 2 || !line[1].Is(TokenKind::kName)) ReportError(what + " needs a macro name");
  auto m = std::make_shared<MultiMacro>();
  m->name = line[1].text;
  m->insensitive = insensitive;
  m->recursive = recursive;
  m->file = g_state->source_path;
  size_t p = 2;
  if (p >= line.size() || !line[p].Is(TokenKind::kNumber)) ReportError(what + " " + m->name + " needs its parameter count");
  m->min = m->max = static_cast<int>(std::min<uint32_t>(line[p].value, 100000));
  ++p;
  // The signs must follow without a blank, as in 1-3+; after a blank they are read as part of the
  // default parameters.
  auto op = [&](char c) { return p < line.size() && line[p].Is(TokenKind::kOperator) && line[p].op == c && !line[p].space; };
  if (op('-')) {
    ++p;
    if (op('*')) {
      m->max = INT_MAX;
      ++p;
    } else if (p < line.size() && line[p].Is(TokenKind::kNumber)) {
      m->max = static_cast<int>(std::min<uint32_t>(line[p].value, 100000));
      ++p;
    } else {
      ReportError(what + " " + m->name + ": the parameter count ends in a number or *");
    }
    if (m->max < m->min) ReportError(what + " " + m->name + ": the largest parameter count is below the smallest");
  }
  if (op('+')) {
    // A greedy macro has a max of at least 1, enforced below; Invoke relies on it when it indexes
    // max - 1.
    m->greedy = true;
    ++p;
    // (NASM takes the parameters of a "0+" macro and drops them all.)
    if (m->max == 0) ReportError(what + " " + m->name + ": a greedy macro takes at least one parameter");
  }
  if (p < line.size() && line[p].Is(TokenKind::kName) && EqualsNoCase(line[p].text, ".nolist")) ++p;
  if (p < line.size())
    for (const ArgRange& a : SplitArgs(line, p, line.size(), false)) {
      PLine d(line.begin() + static_cast<std::ptrdiff_t>(a.begin), line.begin() + static_cast<std::ptrdiff_t>(a.end));
      if (!d.empty()) d[0].space = false;
      m->defaults.push_back(std::move(d));
    }
  collecting_ = std::make_unique<Collecting>();
  collecting_->macro = std::move(m);
  collecting_->frame = frames_.size() - 1;
  collecting_->line = g_state->line_number;
}

// The count is evaluated once, before the body is read. Zero or a negative count is accepted: the
// body is still collected, and Collect then drops it.
void Preprocessor::BeginRep(PLine& line) {
  const int64_t count = Evaluate(line, 1, "%rep");
  if (count > kMaxRepCount)
    ReportError("%rep " + std::to_string(count) + " repeats more than " + std::to_string(kMaxRepCount) +
                " times (the limit of %rep counts)");
  collecting_ = std::make_unique<Collecting>();
  collecting_->rep = true;
  collecting_->body = std::make_shared<Body>();
  collecting_->count = count;
  collecting_->frame = frames_.size() - 1;
  collecting_->line = g_state->line_number;
}

void Preprocessor::Collect(std::string_view raw, const std::string& word) {
  Collecting& c = *collecting_;
  EmitListed(raw);
  // Only the same kind nests: a %macro inside a %rep is plain text here and is defined when the
  // body runs.
  const bool opens = c.rep ? word == "%rep" : word == "%macro" || word == "%imacro" || word == "%rmacro" || word == "%irmacro";
  const bool closes = c.rep ? word == "%endrep" || word == "%endr" : word == "%endmacro" || word == "%endm";
  if (opens) ++c.depth;
  // With one inner %rep, its %endrep finds depth 1, lowers it to 0 and is stored as body text; the
  // outer %endrep finds 0 and ends the collection.
  if (closes && c.depth-- == 0) {
    std::unique_ptr<Collecting> done = std::move(collecting_);
    if (done->rep) {
      // A body that runs no times gets neither a frame nor a kFrameBegin, which keeps begins and
      // ends paired.
      if (done->count <= 0 || done->body->lines.empty()) return;
      Frame f;
      f.kind = Frame::kRep;
      f.body = done->body;
      f.remaining = done->count;
      f.condition_base = conditions_.size();
      frames_.push_back(std::move(f));
      Pending p;
      p.kind = PreprocessedLine::kFrameBegin;
      p.macro = true;
      p.path = g_state->source_path;
      p.note = g_state->position_note;
      pending_.push_back(std::move(p));
      return;
    }
    std::shared_ptr<MultiMacro>& m = done->macro;
    // Definitions with other counts stay beside the new one, and Invoke picks among them. A
    // replaced macro that is still expanding lives on through its frame's shared_ptr.
    std::vector<std::shared_ptr<MultiMacro>>& list = multis_[Lower(m->name)];
    // A definition of the same name and counts replaces the one before.
    std::erase_if(list, [&](const std::shared_ptr<MultiMacro>& o) {
      return o->name == m->name && o->min == m->min && o->max == m->max && o->greedy == m->greedy;
    });
    AddToFilter(m->name);
    list.push_back(std::move(m));
    return;
  }
  // Lines are kept raw, so the parameters and macros in them are read anew in each expansion or
  // round.
  Body& body = c.rep ? *c.body : *c.macro->body;
  body.lines.push_back({std::string(raw), g_state->line_number});
}

void Preprocessor::Include(PLine& line) {
  PLine rest(line.begin() + 1, line.end());
  ExpandSingle(rest);
  if (rest.empty()) ReportError("%include needs a file name");
  std::string name;
  if (rest[0].Is(TokenKind::kString)) {
    if (rest.size() > 1) ReportError("Unexpected text after the file name");
    name = rest[0].str;
  } else {
    name = Join(rest);
  }
  const std::string resolved = ResolveInclude(name);
  size_t files = 0;
  for (const Frame& f : frames_) {
    if (f.kind != Frame::kFile) continue;
    ++files;
    if (f.path == resolved) ReportError("File includes itself: " + name);
  }
  if (files >= kMaxIncludeDepth) ReportError("Includes nested too deeply");
  // A file that cannot be read is reported at the line that includes it.
  OpenedSource source;
  try {
    source = OpenSource(resolved);
  } catch (const FileError& e) {
    throw FileError(CurrentPosition() + ": " + e.out_text(), e.err_text());
  }
  // The frame is pushed at once, but g_state follows only when the kFrameBegin queued below is
  // delivered; Next empties the queue before it reads the file's first line.
  const uint64_t lines = PushFile(resolved, std::move(source));
  // Includes that fan out (a file that includes another twice, and so on)
  // would otherwise bring in lines without end.
  g_state->included_lines += lines;
  if (g_state->included_lines > kMaxIncludedLines)
    ReportError("The included files bring in more than " + std::to_string(kMaxIncludedLines) +
                " lines in one pass (the limit of included lines)");
  Pending p;
  p.kind = PreprocessedLine::kFrameBegin;
  p.path = resolved;
  p.note = g_state->position_note;
  p.lines = lines;
  pending_.push_back(std::move(p));
}

void Preprocessor::Message(const std::string& word, PLine& line) {
  PLine rest(line.begin() + 1, line.end());
  ExpandSingle(rest);
  std::string text = rest.size() == 1 && rest[0].Is(TokenKind::kString) ? rest[0].str : Join(rest);
  if (text.empty()) text = word;
  if (word == "%warning") EmitWarning(text, {});
  else ReportError(text);
}

void Preprocessor::Context(const std::string& word, PLine& line) {
  const std::string name = line.size() > 1 ? line[1].text : std::string();
  if (line.size() > 2) ReportError(word + " takes one context name");
  if (word == "%push") {
    // The id keeps two contexts of the same name apart, as %$ names are built on it. %repl changes
    // the name alone, so those names survive it.
    contexts_.push_back({name, ++next_id_});
    return;
  }
  if (contexts_.empty()) ReportError(word + ": the context stack is empty");
  if (word == "%repl") {
    contexts_.back().name = name;
    return;
  }
  if (!name.empty() && name != contexts_.back().name)
    ReportError("%pop " + name + ": the context on top is `" + contexts_.back().name + "'");
  contexts_.pop_back();
}

void Preprocessor::Rotate(PLine& line) {
  Frame* m = MacroFrame();
  if (!m) ReportError("%rotate outside a macro");
  const int64_t n = Evaluate(line, 1, "%rotate");
  if (m->args.empty()) return;
  const int64_t size = static_cast<int64_t>(m->args.size());
  // The added size brings a negative remainder back into range: with three arguments, rotation 0
  // and %rotate -1 this is (-1 + 3) % 3 = 2, so %1 is then the last argument.
  m->rotation = static_cast<size_t>(((static_cast<int64_t>(m->rotation) + n % size) % size + size) % size);
}

void Preprocessor::Unmacro(PLine& line) {
  if (line.size() < 2 || !line[1].Is(TokenKind::kName)) ReportError("%unmacro needs a macro name");
  auto it = multis_.find(Lower(line[1].text));
  if (it == multis_.end()) return;
  // Without a number, min is -1 and all definitions of the name go; with one, only those whose
  // smallest count equals it. The letter case must match, even for a macro that ignores case.
  int min = line.size() > 2 && line[2].Is(TokenKind::kNumber) ? static_cast<int>(line[2].value) : -1;
  std::erase_if(it->second, [&](const std::shared_ptr<MultiMacro>& m) {
    return m->name == line[1].text && (min < 0 || m->min == min);
  });
}

// Finds the innermost frame of the kind asked for, without leaving the current file, and marks it
// and the frames above it: %exitmacro inside a %rep ends the %rep too. The frames are popped later
// by Next, one at a time.
void Preprocessor::Exit(bool rep) {
  for (size_t i = frames_.size(); i-- > 0;) {
    Frame& f = frames_[i];
    if (f.kind == Frame::kFile) break;
    if (f.kind != (rep ? Frame::kRep : Frame::kMacro)) continue;
    for (size_t j = i; j < frames_.size(); ++j) frames_[j].exiting = true;
    // Drops the conditionals opened since that frame began, such as an %if around the exit itself;
    // EndFrame would otherwise report them as unclosed.
    conditions_.resize(f.condition_base);
    return;
  }
  ReportError(rep ? "%exitrep outside a %rep" : "%exitmacro outside a macro");
}

// --- Expansion ---

std::string Preprocessor::CurrentNote() const {
  // Unwraps the note so that Invoke can nest it in a new one: five characters go from the front
  // and the closing parenthesis from the end. An empty note gives an empty chain.
  std::string chain = g_state->position_note;
  if (chain.size() > 5) chain = chain.substr(5, chain.size() - 6);  // " (in " ... ")"
  // A long chain of invocations is cut after a few.
  size_t cut = 0;
  for (int k = 0; k < 3 && cut != std::string::npos; ++k) cut = chain.find("; ", cut == 0 ? 0 : cut + 2);
  if (cut != std::string::npos && chain.find("; ...") != cut) chain = chain.substr(0, cut) + "; ...";
  return chain;
}

// Starts a multi-line macro if the line names one: it queues a kFrameBegin and pushes a kMacro
// frame, whose body Next then reads. On false the caller treats the line as an ordinary statement,
// and nothing but perhaps a warning has been queued.
bool Preprocessor::Invoke(PLine& line) {
  if (line.empty() || !line[0].Is(TokenKind::kName)) return false;
  size_t at = 0;
  std::vector<std::shared_ptr<MultiMacro>>* list = nullptr;
  auto find = [&](const PToken& t) {
    auto it = multis_.find(Lower(t.text));
    return it == multis_.end() || it->second.empty() ? nullptr : &it->second;
  };
  list = find(line[0]);
  if (!list) {
    // A label before the invocation: "name: macro" or "name macro".
    size_t k = 1;
    if (k < line.size() && line[k].Is(TokenKind::kColon)) ++k;
    if (k >= line.size() || !line[k].Is(TokenKind::kName) || !(list = find(line[k]))) return false;
    at = k;
  }
  std::vector<ArgRange> args;
  if (at + 1 < line.size()) args = SplitArgs(line, at + 1, line.size(), false);
  const int count = static_cast<int>(args.size());
  std::shared_ptr<const MultiMacro> m;
  bool named = false;
  // The newest definition comes first, so of several that accept the count the last one added
  // wins.
  for (auto it = list->rbegin(); it != list->rend(); ++it) {
    const MultiMacro& c = **it;
    if (c.insensitive ? !EqualsNoCase(c.name, line[at].text) : c.name != line[at].text) continue;
    // As NASM: a macro that is expanding does not expand again, unless %rmacro made it.
    if (!c.recursive && std::any_of(frames_.begin(), frames_.end(), [&](const Frame& f) { return f.macro.get() == &c; }))
      continue;
    // Reached only by a macro that may expand here. Inside a macro mov, a mov in the body finds
    // its macro already expanding, so named stays false and the line is read as the instruction,
    // without a warning.
    named = true;
    if (count >= c.min && (count <= c.max || c.greedy)) {
      m = *it;
      break;
    }
  }
  if (!named) return false;
  if (!m) {
    // As NASM: the line is read as it stands (an instruction of that name, say).
    EmitWarning("multi-line macro `" + line[at].text + "' exists, but not taking " + std::to_string(count) +
                " parameters", {});
    return false;
  }
  if (macro_depth_ + 1 > kMaxMacroDepth)
    ReportError("Macros expand within each other more than " + std::to_string(kMaxMacroDepth) +
                " deep (the limit of macro depth)");
  ++macro_depth_;
  Frame f;
  f.kind = Frame::kMacro;
  f.macro = m;
  f.body = m->body;
  f.invoked_as = line[at].text;
  // Contexts draw on the same counter, so the ..@N. prefixes of a %%label and of a %$ name do not
  // share a number.
  f.unique = ++next_id_;
  f.condition_base = conditions_.size();
  // The surplus arguments merge into the last one: for a macro taking 2+, the arguments a, b, c
  // become a and "b, c", as the second range is stretched to the end of the third.
  if (m->greedy && count > m->max) {
    args[static_cast<size_t>(m->max) - 1].end = args.back().end;
    args.resize(static_cast<size_t>(m->max));
  }
  for (const ArgRange& a : args) {
    PLine arg(line.begin() + static_cast<std::ptrdiff_t>(a.begin), line.begin() + static_cast<std::ptrdiff_t>(a.end));
    if (!arg.empty()) arg[0].space = false;
    f.args.push_back(std::move(arg));
  }
  // The first default belongs to the parameter after the first min: with 1-3 and the defaults x,
  // y, a call with one argument gets x and y added, and one with two gets only y.
  for (int i = static_cast<int>(f.args.size()); i < m->max && i - m->min < static_cast<int>(m->defaults.size()); ++i)
    f.args.push_back(m->defaults[static_cast<size_t>(i - m->min)]);
  for (const PLine& a : f.args) f.argument_tokens += a.size();
  // Parameters that grow with every level of a recursion would otherwise
  // take memory without end.
  if (argument_tokens_ + f.argument_tokens > kMaxArgumentTokens)
    ReportError("The parameters of the macros expanding hold more than " + std::to_string(kMaxArgumentTokens) +
                " tokens (the limit of expansion size)");
  argument_tokens_ += f.argument_tokens;
  const std::string listed = Join(line);
  // A label before the macro's name is emitted as a line of its own ahead of the kFrameBegin, so
  // it marks the start of the body.
  if (at != 0) Emit(Join(line, 0, at), listed);
  else EmitListed(listed);
  std::string chain = CurrentNote();
  Pending p;
  p.kind = PreprocessedLine::kFrameBegin;
  p.macro = true;
  p.path = m->file;
  p.note = " (in macro " + line[at].text + ", " + CurrentPosition() + (chain.empty() ? "" : "; " + chain) + ")";
  pending_.push_back(std::move(p));
  frames_.push_back(std::move(f));
  return true;
}

// Replaces parameter references by their argument tokens, then joins the line and cuts it into
// tokens again, because an argument can fuse with its neighbours: with the argument ax, e%1
// becomes the single name eax. Outside a macro the line is left alone.
void Preprocessor::Substitute(PLine& line) {
  Frame* m = MacroFrame();
  if (!m) return;
  PLine out;
  out.reserve(line.size());
  const size_t n = m->args.size();
  auto arg = [&](int64_t k, bool space) {
    // A parameter that the invocation lacks vanishes without an error. The test also keeps the
    // remainder below from dividing by an n of zero.
    if (k < 1 || static_cast<uint64_t>(k) > n) return;
    const PLine& a = m->args[(static_cast<size_t>(k) - 1 + m->rotation) % n];
    const size_t first = out.size();
    out.insert(out.end(), a.begin(), a.end());
    if (out.size() > first) out[first].space = space;
  };
  bool changed = false;
  for (PToken& t : line) {
    if (!t.Is(TokenKind::kPercent)) {
      out.push_back(std::move(t));
      continue;
    }
    const std::string& x = t.text;
    changed = true;
    if (x == "%0") {
      out.push_back(NumberToken(static_cast<int64_t>(n)));
      out.back().space = t.space;
    } else if (x.size() > 1 && IsDigit(x[1])) {
      if (x.size() > 2 && x[1] == '0') ReportError(x + " (the label of a macro's invocation) is not built");
      arg(std::strtoll(x.c_str() + 1, nullptr, 10), t.space);
    } else if (x.size() > 2 && x[1] == '{') {
      const std::string inner = x.substr(2, x.size() - 3);
      const size_t colon = inner.find(':');
      auto index = [&](const std::string& s) {
        char* end = nullptr;
        const long long v = std::strtoll(s.c_str(), &end, 10);
        if (s.empty() || *end != '\0') ReportError("Cannot read the parameter reference " + x);
        // Negative numbers count from the end: of 4 parameters, -1 is 4 + 1 - 1 = 4, the last.
        return v < 0 ? static_cast<int64_t>(n) + 1 + v : v;
      };
      if (colon == std::string::npos) {
        arg(index(inner), t.space);
      } else {
        const int64_t a = index(inner.substr(0, colon)), b = index(inner.substr(colon + 1));
        // (As in NASM: a range names parameters the invocation has.)
        const auto given = [&](int64_t k) { return k >= 1 && static_cast<uint64_t>(k) <= n; };
        if (!given(a) || !given(b)) ReportError("Macro parameters out of range: " + x);
        // A range may run backwards: %{3:1} gives the third, second and first parameters, with
        // commas between them.
        const int64_t step = a <= b ? 1 : -1;
        bool first = true;
        for (int64_t k = a;; k += step) {
          if (!first) {
            PToken comma;
            comma.kind = TokenKind::kComma;
            comma.text = ",";
            out.push_back(comma);
          }
          arg(k, first ? t.space : true);
          first = false;
          if (k == b) break;
        }
      }
    } else if (x.size() > 2 && x[1] == '%') {
      // unique differs for each invocation, so one %%label gives two names in two expansions but
      // stays the same within one.
      out.push_back(NameToken("..@" + std::to_string(m->unique) + "." + x.substr(2)));
      out.back().space = t.space;
    } else if (x == "%?" || x == "%??") {
      out.push_back(NameToken(x == "%?" ? m->invoked_as : m->macro->name));
      out.back().space = t.space;
    } else if (x.size() > 2 && (x[1] == '+' || x[1] == '-') && IsDigit(x[2])) {
      ReportError(x + " (a parameter as a condition code) is not built");
    } else {
      out.push_back(std::move(t));
    }
  }
  if (!changed) {
    // The tokens were moved out of line, so they must go back even when nothing was replaced.
    line = std::move(out);
    return;
  }
  CountExpanded(out.size());
  Paste(out);
  Tokenize(Join(out), line, scratch_);
}

void Preprocessor::CountExpanded(size_t tokens) {
  expanded_tokens_ += tokens;
  if (expanded_tokens_ > g_state->max_expanded_tokens)
    ReportError("Macros expand to more than " + std::to_string(g_state->max_expanded_tokens) +
                " tokens in all (the limit of expansion size)");
}

// Turns %$name into an ordinary name tied to a context; for a token of another form it returns
// false and leaves it alone. One $ means the top context, and each further one the next below it.
bool Preprocessor::ResolveContextName(PToken& t) {
  if (!t.Is(TokenKind::kPercent) || t.text.size() < 3 || t.text[1] != '$') return false;
  size_t dollars = 1;
  while (dollars + 1 < t.text.size() && t.text[dollars + 1] == '$') ++dollars;
  if (contexts_.size() < dollars)
    ReportError(t.text + ": " + (contexts_.empty() ? "the context stack is empty" : "not so many contexts on the stack"));
  const ContextEntry& c = contexts_[contexts_.size() - dollars];
  t.kind = TokenKind::kName;
  t.text = "..@" + std::to_string(c.id) + "." + t.text.substr(dollars + 1);
  return true;
}

// Expands the single-line macros of a line in place. A replacement goes where the name stood and i
// does not move, so the new tokens are scanned too. A token's hide is an index into hide_sets_, to
// the set of macro ids that it may not expand, which stops endless recursion: with %define a b and
// %define b a, a becomes b hiding a, then a hiding both, and stays.
bool Preprocessor::ExpandSingle(PLine& line) {
  bool changed = false;
  if (Paste(line)) {
    Tokenize(Join(line), line, scratch_);
    changed = true;
  }
  // Set 0 is empty and is where each token starts; numbers left from another line would point at
  // the wrong sets.
  hide_sets_.assign(1, {});
  for (PToken& t : line) t.hide = 0;
  uint32_t expansions = 0;
  uint64_t work = 0;
  size_t i = 0;
  while (i < line.size()) {
    if (ResolveContextName(line[i])) changed = true;
    PToken& t = line[i];
    if (!t.Is(TokenKind::kName)) {
      ++i;
      continue;
    }
    if (IsFileName(t.text) || IsLineName(t.text)) {
      // Saved first, since the assignment below replaces the whole token that t refers to.
      const bool space = t.space;
      line[i] = IsFileName(t.text) ? StringToken(g_state->source_path) : NumberToken(g_state->line_number);
      line[i].space = space;
      changed = true;
      ++i;
      continue;
    }
    // A call: the name, then its arguments in parentheses.
    size_t close = 0;
    std::vector<ArgRange> args;
    if (i + 1 < line.size() && line[i + 1].Is(TokenKind::kOpenParen)) {
      int depth = 0;
      size_t k = i + 1;
      for (; k < line.size(); ++k) {
        if (line[k].Is(TokenKind::kOpenParen)) ++depth;
        if (line[k].Is(TokenKind::kCloseParen) && --depth == 0) {
          close = k;
          break;
        }
      }
      // (The search for the closing parenthesis is work of the line too: a
      // line of names each before an unclosed one would take its square.)
      work += k - i;
      if (work > kMaxLineWork)
        ReportError("A line grows beyond " + std::to_string(kMaxLineTokens) +
                    " tokens as its macros expand (the limit of expansion size)");
      // Between empty parentheses there is nothing to split, so args stays empty and the lookup
      // asks for a macro of 0 parameters.
      if (close != 0 && close > i + 2) args = SplitArgs(line, i + 2, close, true);
    }
    const SingleMacro* m = close != 0 ? FindSingle(t.text, static_cast<int>(args.size()), false) : nullptr;
    if (close != 0 && !m && args.empty()) m = FindSingle(t.text, 0, false);
    if (!m) {
      // No definition takes these arguments, so one without parentheses is tried. close goes back
      // to 0 so that only the name is replaced and the parentheses stay.
      m = FindSingle(t.text, -1, false);
      close = 0;
    }
    const std::vector<uint32_t>& hidden = hide_sets_[t.hide];
    if (!m || std::find(hidden.begin(), hidden.end(), m->id) != hidden.end()) {
      ++i;
      continue;
    }
    // Copied before hide_sets_ grows, because growing can move the sets and leave hidden dangling.
    std::vector<uint32_t> set = hidden;
    set.push_back(m->id);
    hide_sets_.push_back(std::move(set));
    const uint32_t hide = static_cast<uint32_t>(hide_sets_.size() - 1);
    PLine replacement;
    for (const PToken& b : m->body) {
      if (b.Is(TokenKind::kName) && b.value != 0 && m->params >= 0) {
        // In range, because the lookup matched params against the number of args.
        const ArgRange& a = args[b.value - 1];
        const size_t first = replacement.size();
        replacement.insert(replacement.end(), line.begin() + static_cast<std::ptrdiff_t>(a.begin),
                           line.begin() + static_cast<std::ptrdiff_t>(a.end));
        if (replacement.size() > first) replacement[first].space = b.space;
        // As NASM: a macro does not expand in its own arguments either.
        for (size_t k = first; k < replacement.size(); ++k) replacement[k].hide = hide;
        continue;
      }
      replacement.push_back(b);
      replacement.back().hide = hide;
      if (b.Is(TokenKind::kName)) replacement.back().value = 0;
    }
    // Tokenize makes the tokens anew, so their hide numbers must be set again afterwards.
    if (m->pastes) {
      Paste(replacement);
      Tokenize(Join(replacement), replacement, scratch_);
      for (PToken& r : replacement) r.hide = hide;
    }
    // t refers to line[i], so its blank must be read before the erase below.
    if (!replacement.empty()) replacement[0].space = t.space;
    // For f(1) at i = 0 the ) is token 3, so end is 4 and all four tokens go; for a name alone end
    // is i + 1.
    const size_t end = close != 0 ? close + 1 : i + 1;
    line.erase(line.begin() + static_cast<std::ptrdiff_t>(i), line.begin() + static_cast<std::ptrdiff_t>(end));
    line.insert(line.begin() + static_cast<std::ptrdiff_t>(i), replacement.begin(), replacement.end());
    changed = true;
    if (++expansions > kMaxLineExpansions)
      ReportError("Single-line macros expand more than " + std::to_string(kMaxLineExpansions) +
                  " times in one line (the limit of expansions in a line)");
    // A replacement shifts the rest of the line, so the length is charged as work: a line that
    // never grows too long can still reach the limit by expanding often.
    work += line.size();
    if (line.size() > kMaxLineTokens || work > kMaxLineWork)
      ReportError("A line grows beyond " + std::to_string(kMaxLineTokens) +
                  " tokens as its macros expand (the limit of expansion size)");
  }
  if (changed) CountExpanded(line.size());
  return changed;
}

}  // namespace vesk
