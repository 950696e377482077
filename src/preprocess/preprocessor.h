// The preprocessor: reads the source's lines (and those of the files it
// includes) and hands the first pass the lines to assemble, after its
// directives (%define, %if, %macro, %rep, %include ...) have been carried out
// and its macros expanded. It runs once, in the first pass; the passes after
// walk the records that the first pass made of its lines.
//
// A line that holds no "%" and no name of a macro is lexed once, by the
// statement lexer, and passed on as it is: the preprocessor costs such a line
// one look at its tokens.
#pragma once
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "driver/text.h"
#include "preprocess/tokens.h"
#include "syntax/lexer.h"

namespace vesk {

// Limits, each reported by name when a source reaches it (and those of
// lines and tokens in all, AssemblerState::max_expanded_lines and _tokens).
constexpr uint32_t kMaxMacroDepth = 1000;            // macro expansions within each other
constexpr int64_t kMaxRepCount = 1000000;            // the count of one %rep
constexpr size_t kMaxLineTokens = 1u << 17;          // tokens of a line after its single-line macros expanded
constexpr uint32_t kMaxLineExpansions = 1u << 16;    // single-line macro expansions in one line
constexpr uint64_t kMaxLineWork = 1u << 21;          // tokens moved while one line's macros expand
constexpr size_t kMaxArgumentTokens = 1u << 17;      // tokens of the parameters of the expansions under way

struct OpenedSource;
struct ParsedLine;
class ReadAhead;

// What the first pass reads next.
struct PreprocessedLine {
  enum Kind : uint8_t {
    kLine,        // a line to assemble (possibly empty: then only listed)
    kFrameBegin,  // the lines of an included file or of an expansion follow
    kFrameEnd,
  };
  Kind kind = kLine;
  bool lexed = false;     // kLine: the lexed line the preprocessor was given holds its tokens already
  bool own_text = false;  // kLine: `listed` is the preprocessor's, valid until the next call
  bool macro = false;     // kFrameBegin: an expansion (else an included file)
  std::string_view text;    // kLine: what to assemble
  std::string_view listed;  // kLine: what the listing shows
  std::string_view warning;  // kLine: a warning the line stands for (%warning), given in every pass
  std::string_view path;    // kFrameBegin: the file the lines stand in
  std::string_view note;    // kFrameBegin: the macro invocations they come from, for messages
  uint64_t lines = 0;       // kFrameBegin of a file: its lines
  // kLine: the statement a reading thread parsed from the line, which the
  // reader makes the pass's own (see driver/read_ahead.h); else null.
  ParsedLine* parsed = nullptr;
  ReadAhead* reader = nullptr;
};

struct SingleMacro;
struct MultiMacro;
struct Body;

class Preprocessor {
 public:
  // `lexed` is where the lines of the fast path are lexed; `listing` asks for
  // the lines that assemble nothing too (directives, definitions).
  Preprocessor(LexedLine& lexed, bool listing);
  ~Preprocessor();

  // Starts with the -D and -U definitions and the main source; gives the
  // number of its lines.
  uint64_t Begin(const std::string& path);
  // The next line or frame change; false after the source's last line.
  bool Next(PreprocessedLine& out);

 private:
  struct Frame;
  struct Condition;
  struct Collecting;
  struct Pending {
    PreprocessedLine::Kind kind = PreprocessedLine::kLine;
    bool macro = false;
    int32_t line = 0;
    std::string text;
    std::string listed;
    std::string path;
    std::string note;
    std::string warning;
    uint64_t lines = 0;
  };

  void ReadDefinition(const std::string& line);
  bool FastPath() const;
  bool NamesAMacro(const LexedLine& lexed) const;
  bool NamesAMacro(const ParsedLine& parsed) const;  // a name of it, as a reading thread kept them
  static void FastLine(PreprocessedLine& out, std::string_view line);
  void ProcessLine(std::string_view raw);
  void Deliver(Pending& p, PreprocessedLine& out);
  void EndFrame();
  uint64_t PushFile(const std::string& path, OpenedSource source);
  void Emit(std::string text, std::string listed);
  void EmitListed(std::string_view raw);
  void EmitWarning(std::string message, std::string listed);

  // Directives.
  void Directive(PLine& line);
  void ConditionDirective(const std::string& word, PLine& line);
  bool EvaluateCondition(std::string_view kind, PLine& line, size_t from);
  void Define(PLine& line, bool expand, bool insensitive, bool as_string);
  void Assign(PLine& line, bool insensitive);
  void StringFunction(const std::string& word, PLine& line);
  void BeginMacroDefinition(PLine& line, bool insensitive, bool recursive = false);
  void BeginRep(PLine& line);
  void Collect(std::string_view raw, const std::string& word);
  void Include(PLine& line);
  void Message(const std::string& word, PLine& line);
  void Context(const std::string& word, PLine& line);
  void Rotate(PLine& line);
  void Unmacro(PLine& line);
  void Exit(bool rep);

  // Expansion.
  void Substitute(PLine& line);
  bool ExpandSingle(PLine& line);
  bool ResolveContextName(PToken& t);
  bool Invoke(PLine& line);
  void DefineSingle(std::string name, bool insensitive, int params, const std::vector<std::string>& names, PLine body);
  const SingleMacro* FindSingle(std::string_view name, int params, bool any) const;
  std::vector<std::shared_ptr<MultiMacro>>* FindMulti(std::string_view name);
  Frame* MacroFrame();
  std::string CurrentNote() const;
  void AddToFilter(std::string_view name);
  void CountExpanded(size_t tokens);
  int64_t Evaluate(PLine& line, size_t from, std::string_view what);
  std::string StringArgument(PLine& line, size_t from, size_t to, std::string_view what);

  LexedLine& lexed_;
  std::string joined_;  // a line continued by backslashes, put together
  const bool listing_;
  LexedLine scratch_;
  std::vector<Frame> frames_;
  std::vector<Condition> conditions_;
  std::unique_ptr<Collecting> collecting_;
  std::deque<Pending> pending_;
  Pending current_;
  struct Saved {  // the position before a frame began
    std::string path;
    int32_t line = 0;
    std::string note;
  };
  std::vector<Saved> saved_;
  std::unordered_map<std::string, std::vector<SingleMacro>> singles_;
  std::unordered_map<std::string, std::vector<std::shared_ptr<MultiMacro>>> multis_;
  struct ContextEntry {
    std::string name;
    uint32_t id = 0;
  };
  std::vector<ContextEntry> contexts_;
  std::vector<std::vector<uint32_t>> hide_sets_;  // of the line being expanded; [0] is empty
  uint64_t filter_[kNameFilterBits / 64] = {};  // the names of macros, hashed (NameFilterHash)
  bool InFilter(uint32_t hash) const { return (filter_[hash >> 6] >> (hash & 63)) & 1; }
  bool any_macro_ = false;
  uint32_t next_id_ = 0;      // numbers expansions, contexts and single-line macros
  uint64_t expanded_lines_ = 0;
  uint64_t expanded_tokens_ = 0;
  size_t argument_tokens_ = 0;  // in the frames of the expansions under way
  uint32_t macro_depth_ = 0;
};

}  // namespace vesk
