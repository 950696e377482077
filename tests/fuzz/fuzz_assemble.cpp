// libFuzzer target: assembles an arbitrary source text through the library.
// A report (AsmError) or a file that cannot be opened (FileError) is an
// expected outcome; anything else that escapes, a crash, a sanitizer report,
// a hang or a runaway allocation is a fault.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "driver/driver.h"
#include "driver/error.h"

namespace {

// The fuzzer's inputs are small; this keeps `times` with a huge count from
// writing gigabytes in every run while still reaching the output check.
constexpr uint64_t kFuzzOutputLimit = uint64_t{1} << 24;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view source(reinterpret_cast<const char*>(data), size);
  try {
    vesk::AssembleResult result = vesk::AssembleText(source, "fuzz.asm", kFuzzOutputLimit);
    if (result.passes < 3 || result.passes > vesk::kMaxPasses) __builtin_trap();
    if (result.bytes.size() > kFuzzOutputLimit) __builtin_trap();
  } catch (const vesk::AsmError&) {
  } catch (const vesk::FileError&) {
  }
  return 0;
}
