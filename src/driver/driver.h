// The driver: passes over the source, the line loop, and the program itself.
#pragma once
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "driver/state.h"

namespace vesk {

// The name under which an %include name is opened: as written when that file
// exists, else in the including file's folder, else in each include folder.
std::string ResolveInclude(const std::string& name);

struct AssembleResult {
  std::vector<uint8_t> bytes;
  uint32_t passes = 0;
  std::vector<std::string> warnings;  // "file:line: warning: ..." of the final pass
};

// Runs the passes over a source file until the label values settle and
// returns the bytes of the final pass. The state must have been reset; files
// already entered in it are taken from there. Throws AsmError or FileError.
AssembleResult AssembleFile(const std::string& path);

// The output may not grow beyond this many bytes.
constexpr uint64_t kMaxOutputBytes = uint64_t{1} << 31;
// A source file (or an included one) may not be longer than this (1 GiB:
// sources of ten million lines fit; a device that never ends does not).
constexpr size_t kMaxSourceBytes = size_t{1} << 30;

// How the passes after the first assemble: from the records, where a line
// whose bytes cannot change keeps them, or every statement again (the obvious
// path, which checks the other).
// kReadAhead is kRecords with the source lexed and parsed ahead on threads
// (driver/read_ahead.h) in blocks of 5 to 68 bytes (as the source's length
// gives), however small it is: what a large source gets, for the tests.
enum class PassPath : uint8_t { kRecords, kObvious, kReadAhead };

// What a run may reach before it stops with a report: the output's size,
// and the lines and tokens macros and %rep bring in, in all.
struct RunLimits {
  uint64_t output_bytes = kMaxOutputBytes;
  uint64_t expanded_lines = kMaxExpandedLines;
  uint64_t expanded_tokens = kMaxExpandedTokens;
};

// Resets the state and assembles an in-memory source under the given name,
// within the limits.
AssembleResult AssembleText(std::string_view source, const std::string& name = "source.asm",
                            const RunLimits& limits = {}, PassPath path = PassPath::kRecords);

// Loads a source file (once; later calls give the same text).
const SourceFile& LoadSource(const std::string& path);
// Loads a binary file for incbin (once), reported at the line that names it.
const std::vector<uint8_t>& LoadBinary(const std::string& path);

// A source file as the first pass reads it: in memory (a source given as
// text, any file when a listing is made, a file that is not a regular one),
// or else opened, to be read in pieces as the pass goes, so that the text of
// a large file is never held whole.
struct OpenedSource {
  const SourceFile* loaded = nullptr;
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> file{nullptr, &std::fclose};
  uint64_t size = 0;  // of the opened file
};
// Raises the FileError LoadSource raises for a file that cannot be read.
OpenedSource OpenSource(const std::string& path);

// The output name for a source: beside it, its file name up to the first ".", then ".bin".
std::string OutputNameFor(const std::string& source);

// The program: banner, arguments, output file, passes. Returns the exit status.
int RunVesk(int argc, char** argv);

// A source whose values do not settle within this many passes is refused.
constexpr uint32_t kMaxPasses = 40;

}  // namespace vesk
