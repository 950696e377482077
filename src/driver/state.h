// The assembler's global state: everything one run of the assembler reads and
// changes, kept in one object so that a fresh run (a test, a library caller)
// starts from a clean slate with ResetState().
#pragma once
#include <cstdint>
#include <deque>
#include <functional>
#include <iosfwd>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/growing_array.h"

#include "driver/relaxation.h"
#include "driver/statement_pack.h"
#include "syntax/statement.h"
#include "symbols/symbol_table.h"

namespace vesk {

// Prefixes written before an instruction.
constexpr uint32_t PREFIX_REPNE = 0x40;  // F2
constexpr uint32_t PREFIX_REPE = 0x80;   // F3
constexpr uint32_t PREFIX_REP = 0x100;   // F3
constexpr uint32_t PREFIX_LOCK = 0x200;  // F0
constexpr uint32_t PREFIX_A16 = 0x400;   // address and operand sizes: 67 and 66 where the mode differs
constexpr uint32_t PREFIX_A32 = 0x800;
constexpr uint32_t PREFIX_O16 = 0x1000;
constexpr uint32_t PREFIX_O32 = 0x2000;

// One line as the listing shows it: where it stands, what it produced.
struct ListedLine {
  std::string_view text;  // the line as written, within its SourceFile
  int32_t line = 0;
  uint32_t depth = 0;     // include nesting: 0 for the main source
  uint32_t macro_depth = 0;  // expansions (macros, %rep) it stands in: 0 for a line of a file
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

// One source file: its text, kept for all passes (statements and the
// listing point into it).
struct SourceFile {
  std::string path;
  std::string text;
};

// One record of the program: what a line (or a part of it) is in every pass
// after the first.
struct Record {
  enum Kind : uint8_t {
    kBytes,      // bytes that do not change: `index` in Program::bytes, `size` of them
    kRepeatedBytes,  // the same `repeat` times: the count (4 bytes) at `index`, the bytes after it
    kLabel,      // a label alone: `index` its entry
    kStatement,  // a statement assembled in every pass: `index` in Program::packed; the n-th of them has Program::kept[n]
    kFileBegin,  // the lines of an included file follow: `index` in Program::file_names
    kFileEnd,
  };
  Kind kind = kBytes;
  uint8_t branch_grown = 0;  // a branch that took its near form in a late pass
  uint32_t line = 0;
  uint32_t index = 0;
  uint32_t size = 0;
};

// The bytes a statement gave when it was last assembled, and what they
// depended on: they hold again while none of that changed.
struct StatementBytes {
  uint32_t at = 0;       // in Program::kept_bytes (an offset of the arena)
  uint32_t repeat = 0;
  uint32_t address = 0;  // where it stood (for a statement that reads $)
  uint16_t size = 0;
  bool mode32 : 1 = false;    // assembled in 32-bit code
  bool keepable : 1 = false;  // what its bytes depend on can be told from its expressions
  bool valid : 1 = false;     // the bytes are kept
  bool room : 1 = false;      // `size` bytes at `at` are its own
};

// The source read once: the records of its lines, in order.
struct Program {
  GrowingArray<Record> records;
  GrowingArray<uint8_t> bytes;
  PackedArena packed;                // the statements (see driver/statement_pack.h)
  GrowingArray<StatementBytes> kept;  // for each statement
  PackedArena kept_bytes;            // blocks that never move, as the statements'
  size_t events = 0;                 // labels and relative branches the first pass met
  std::vector<std::string_view> texts;  // with a listing: the line of each record, empty when it continues one
  std::vector<std::string> file_names;
  // For each of file_names: the macro invocations its lines come from (for
  // messages), and whether it is an expansion rather than an included file.
  struct FrameNote {
    std::string note;
    bool macro = false;
  };
  std::vector<FrameNote> frame_notes;
  std::deque<std::string> listed_texts;  // with a listing: the lines the preprocessor made
};

// A section of the flat binary (section/segment). Without a section
// directive there is one, .text, and the output is its bytes.
struct OutputSection {
  std::string name;
  bool nobits = false;  // laid out after the others, never written (.bss)
  // Its alignment: that of align= (0 where none is written) and the largest
  // that align, alignb and sectalign asked for in it in this pass; 4 where
  // neither says one (see SectionAlignment).
  uint32_t align = 0;
  uint32_t asked_align = 0;
  bool has_start = false, has_vstart = false;
  uint32_t start = 0, vstart = 0;
  std::string follows;
  // Where the layout of the pass before put it: its address, and the value
  // of $ at its first byte (vstart where given).
  uint32_t base = 0, lc_base = 0;
  // This pass.
  bool entered = false;
  bool any = false;         // it produced a byte (first_lc is where)
  uint32_t first_lc = 0, end_lc = 0;
  uint32_t saved_lc = 0, saved_origin = 0;
  std::vector<uint8_t> bytes;  // a writing pass's bytes, while another section is current
};

// A structure being defined (struc), or an instance being placed (istruc).
struct StrucFrame {
  uint32_t entry = 0;        // the structure's name
  bool absolute = false;     // what was current before struc
  bool no_output = false;
  uint32_t lc = 0, origin = 0;
};

// Lines macros and %rep may bring in, in all (as many as included files),
// and tokens of the lines macros make, in all (which bounds the time a
// source that expands without end takes to be told).
constexpr uint64_t kMaxExpandedLines = uint64_t{1} << 24;
constexpr uint64_t kMaxExpandedTokens = uint64_t{1} << 27;

struct AssemblerState {
  // Driver state.
  uint32_t pass_number = 1;
  uint32_t location_counter = 0;  // the value of $; wraps modulo 2^32
  uint32_t origin = 0;            // sum of the [ORG] amounts of this pass: the value of $$
  int32_t line_number = 0;
  int bits_mode = 16;
  std::string source_path;
  // Inside a macro's expansion: " (in macro NAME, FILE:LINE; ...)", the
  // invocations that brought the line in; every message ends with it.
  std::string position_note;
  uint32_t macro_depth = 0;  // expansions the current line stands in
  bool writing = false;            // this pass produces the output bytes
  std::vector<uint8_t> output;     // bytes of the writing pass
  uint64_t produced = 0;           // bytes the lines of this pass stand for
  uint64_t max_output_bytes = uint64_t{1} << 31;  // the output may not grow beyond this
  // What macros and %rep may bring in, in all (see preprocess/preprocessor.h).
  uint64_t max_expanded_lines = kMaxExpandedLines;
  uint64_t max_expanded_tokens = kMaxExpandedTokens;
  // Told, as the first writing pass begins with processors to spare, how
  // many bytes the output will most likely have (the driver gets its file
  // ready meanwhile); may be empty.
  std::function<void(uint64_t)> expect_output;
  // The obvious path: every statement is assembled again in every pass (no
  // line keeps the bytes of the pass before).
  bool reassemble_all = false;
  // Reading ahead (driver/read_ahead.h): the threads that lex and parse the
  // lines of a file of at least reading_min_bytes in blocks of about
  // reading_block_bytes while the first pass works (0: the pass reads alone).
  uint32_t reading_threads = 0;
  size_t reading_block_bytes = size_t{16} << 10;
  size_t reading_min_bytes = size_t{1} << 20;

  // Evaluation: set when a name without a definition was read (pass 1 only).
  bool saw_undefined = false;
  GrowingArray<ExprNode> expr_nodes;  // the nodes of every parsed expression
  std::vector<MixedExpr> mixed_exprs;
  std::vector<uint32_t> big_constants;
  uint8_t* branch_grown = nullptr;   // the state of the branch being assembled
  // How far the label defined last in this pass moved from its place in the
  // pass before.
  int32_t label_shift = 0;
  bool statement_failed = false;  // the statement's fault was put off to the final pass

  // Passes that settle.
  // A name read before its definition in this pass got there a value other
  // than the read took (the pass's bytes are not the last: the next pass
  // reads other values); "file:line" of the first such definition.
  bool read_moved = false;
  std::string first_moved_at;
  std::string deferred_error;         // first range error of a writing pass
  std::string deferred_note;          // printed before that error's report
  uint32_t deferred_count = 0;        // range errors found so far in this pass
  bool recording = false;             // this pass records its layout
  Layout layout;                      // labels and branches of the recording pass

  // The label that owns the local labels (.name) read after it.
  std::string local_scope;

  // Sections and the space without output (absolute, struc, nobits).
  std::vector<OutputSection> sections;  // [0] is .text once any section is named
  uint32_t current_section = 0;
  bool absolute = false;    // after absolute or in struc: labels and res only, no bytes
  bool sectalign = true;    // align and alignb ask their boundary of the section too (sectalign on)
  bool no_output = false;   // absolute, or a nobits section: bytes are counted, not written
  bool layout_moved = false;  // a section's place differs from the one this pass assumed
  std::vector<StrucFrame> strucs;
  std::vector<std::pair<uint32_t, uint32_t>> istrucs;  // each open istruc: where it began, its size's entry
  std::unordered_map<std::string, std::vector<uint8_t>> binaries;  // incbin files, by path
  std::string map_file;  // [map ... FILE] in the source
  int cpu_level = 99;  // what `cpu` allows (see assembler/cpu_level.h): any processor until it is said

  // Sources and includes.
  std::unordered_map<std::string, SourceFile> files;
  std::vector<std::string> include_stack;
  std::vector<std::string> include_dirs;  // searched for %include after the including file's folder
  uint64_t included_lines = 0;            // lines of included files read in this pass

  // Where warnings and notes go (standard output for the program).
  std::ostream* messages = nullptr;

  // Reports of a run (see driver/listing.h and driver/warnings.h).
  std::vector<std::string> defines;     // -D and -U as "%define NAME VALUE" and "%undef NAME", read before the source
  std::vector<std::string> files_read;  // every source file, in the order first read
  std::unordered_set<std::string> streamed_files;  // those read in pieces (see OpenSource)
  std::vector<std::string> warnings;    // "file:line: warning: ..." of this pass
  ListingRecords listing;               // the lines of this pass, when a listing is asked for

  SymbolTable symbols;
  Program program;
};

// The state of the calling thread's run: the main thread's own by default; a
// thread that assembles on its own points it at a state of its own first.
extern constinit thread_local AssemblerState* g_state;

// Puts the whole state back to its initial values (symbol table included).
void ResetState();

}  // namespace vesk
