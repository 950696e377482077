// The assembler's global state: everything one run of the assembler reads and
// changes, kept in one object so that a fresh run (a test, a library caller)
// starts from a clean slate with ResetState().
#pragma once
#include <cstdint>
#include <deque>
#include <filesystem>
#include <iosfwd>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "driver/line_cache.h"
#include "driver/relaxation.h"
#include "symbols/symbol_table.h"

namespace vesk {

// Prefixes pending for the current source line.
constexpr uint32_t PREFIX_REPNE = 0x40;  // F2
constexpr uint32_t PREFIX_REPE = 0x80;   // F3
constexpr uint32_t PREFIX_REP = 0x100;   // F3
constexpr uint32_t PREFIX_LOCK = 0x200;  // F0

// One line as the listing shows it: where it stands, what it produced.
struct ListedLine {
  std::string_view text;  // the line as written, within its SourceFile
  int32_t line = 0;
  uint32_t depth = 0;     // include nesting: 0 for the main source
  uint32_t address = 0;   // location counter at the start of the line
  uint32_t first_byte = 0;  // start of its pattern in ListingRecords::bytes
  uint32_t pattern_size = 0;
  uint64_t repeat = 0;
  bool descriptor = false;  // a desc statement (also under times): its pattern is decoded
  int32_t task_state = -1;  // a tss statement: the entry of its name, whose fields follow it
};
struct ListingRecords {
  bool enabled = false;
  std::vector<ListedLine> lines;
  std::vector<uint8_t> bytes;
};

// One source file: its text, kept for all passes, or (streamed) what the
// first pass found of the file that every pass reads again.
struct SourceFile {
  std::string path;
  std::string text;
  bool streamed = false;
  uint64_t size = 0;
  std::filesystem::file_time_type written{};
};

// When the first pass reads a source ahead in a thread of its own (see
// driver/lookahead.h).
enum class ReadAhead : uint8_t { kLargeSources, kAlways, kNever };

struct AssemblerState {
  // Driver state.
  uint32_t pass_number = 1;
  uint32_t location_counter = 0;  // the value of $; wraps modulo 2^32
  uint32_t origin = 0;            // sum of the [ORG] amounts of this pass: the value of $$
  int32_t line_number = 0;
  int bits_mode = 16;
  std::string source_path;
  uint32_t PrefixFlags = 0;
  bool writing = false;            // this pass produces the output bytes
  std::vector<uint8_t> output;     // bytes of the writing pass
  uint64_t max_output_bytes = uint64_t{1} << 31;  // the output may not grow beyond this
  ReadAhead read_ahead = ReadAhead::kLargeSources;
  size_t read_ahead_threads = 0;  // threads that read ahead; 0: as many as the machine spares

  // Per-statement state, set again by every AssembleLine call.
  std::string current_mnemonic;
  bool dword_with_16bit_address = false;
  bool byte_with_32bit_address = false;
  uint32_t statement_prefix_fill = 0;  // override and prefix bytes in front of the instruction
  int statement_depth = 0;             // nesting of AssembleLine calls
  std::deque<std::string> statement_buffers;  // text buffers of AssembleLine, four per nesting level

  // Evaluation: set when a name without a definition was read (pass 1 only).
  bool saw_undefined = false;
  uint32_t undefined_reads = 0;  // times it was set
  // Values of the texts an instruction statement evaluated, while `on`: its
  // classification, form selection and encoding read the same operand texts
  // again and again (see symbols/eval.h).
  struct ValueMemo {
    struct Value {
      const char* text = nullptr;
      size_t size = 0;
      bool parens_route = false;
      bool undefined = false;  // it read a name without a definition
      uint32_t blockers = 0;   // NotReusable calls it made
      int32_t value = 0;
    };
    static constexpr size_t kValues = 4;
    bool on = false;
    size_t count = 0;
    Value values[kValues];
  } value_memo;

  // Passes that settle.
  bool symbol_moved = false;          // a symbol got a value other than in the pass before
  std::string first_moved_at;         // "file:line" of the first such definition
  uint32_t branch_ordinal = 0;        // relative branches sized so far in this pass
  std::vector<uint8_t> branch_near;   // branches that took their near form in an earlier pass
  std::string deferred_error;         // first range error of a writing pass
  std::string deferred_note;          // printed before that error's report
  bool recording = false;             // this pass records its layout
  Layout layout;                      // labels and branches of the recording pass

  // Sources and includes.
  std::unordered_map<std::string, SourceFile> files;
  std::vector<std::string> include_stack;
  std::vector<std::string> include_dirs;  // searched for %include after the including file's folder
  uint64_t included_lines = 0;            // lines of included files read in this pass

  // Where warnings and notes go (standard output for the program).
  std::ostream* messages = nullptr;

  // Reports of a run (see driver/listing.h and driver/warnings.h).
  std::vector<std::string> defines;     // "NAME equ VALUE" statements run before the first line of every pass
  std::vector<std::string> files_read;  // every source file, in the order first read
  std::vector<std::string> warnings;    // "file:line: warning: ..." of this pass
  int generated_statement = 0;          // inside statements that desc builds: no warnings
  ListingRecords listing;               // the lines of this pass, when a listing is asked for

  SymbolTable symbols;
  LineCache line_cache;  // bytes of the lines that come out the same in every pass
};

// The state of the calling thread's run: the main thread's own by default; a
// thread that assembles on its own points it at a state of its own first.
extern constinit thread_local AssemblerState* g_state;

// Puts the whole state back to its initial values (symbol table included).
void ResetState();

}  // namespace vesk
