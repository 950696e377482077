// libFuzzer target: assembles an arbitrary source text through the library,
// once from the records and once with every statement assembled again in
// every pass.
// A report (AsmError) or a file that cannot be opened (FileError) is an
// expected outcome; anything else that escapes, a crash, a sanitizer report,
// a hang, a runaway allocation or a difference between the two runs is a
// fault.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "driver/driver.h"
#include "driver/error.h"

namespace {

// The fuzzer's inputs are small; these keep `times` with a huge count from
// writing gigabytes in every run, and nested %rep or macros from bringing
// in millions of lines, while still reaching the checks of those limits.
constexpr uint64_t kFuzzOutputLimit = uint64_t{1} << 24;
constexpr vesk::RunLimits kFuzzLimits{.output_bytes = kFuzzOutputLimit,
                                      .expanded_lines = uint64_t{1} << 17,
                                      .expanded_tokens = uint64_t{1} << 21};

// What a run gave: its bytes, passes and warnings, or the report that stopped it.
struct Outcome {
  int kind = 0;  // 0: assembled, 1: AsmError, 2: FileError
  std::string report;
  vesk::AssembleResult result;
  bool operator==(const Outcome& o) const {
    return kind == o.kind && report == o.report && result.bytes == o.result.bytes &&
           result.passes == o.result.passes && result.warnings == o.result.warnings;
  }
};

Outcome Assemble(std::string_view source, vesk::PassPath path) {
  Outcome o;
  try {
    o.result = vesk::AssembleText(source, "fuzz.asm", kFuzzLimits, path);
    if (o.result.passes < 2 || o.result.passes > vesk::kMaxPasses) __builtin_trap();
    if (o.result.bytes.size() > kFuzzOutputLimit) __builtin_trap();
  } catch (const vesk::AsmError& e) {
    o.kind = 1;
    o.report = e.what();
  } catch (const vesk::FileError& e) {
    o.kind = 2;
    o.report = e.what();
  }
  return o;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view source(reinterpret_cast<const char*>(data), size);
  // The records must give exactly what assembling every statement again
  // gives, and what they give with the source read ahead on threads.
  const Outcome records = Assemble(source, vesk::PassPath::kRecords);
  if (!(records == Assemble(source, vesk::PassPath::kObvious))) __builtin_trap();
  if (!(records == Assemble(source, vesk::PassPath::kReadAhead))) __builtin_trap();
  return 0;
}
