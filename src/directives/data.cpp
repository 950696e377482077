#include <string>

#include "assembler/assembler.h"
#include "directives/directives.h"
#include "driver/error.h"
#include "driver/state.h"
#include "driver/warnings.h"

namespace vesk {

AssembledLine DefineData(const Statement& s) {
  AssembledLine out;
  if (!s.extra) return out;  // no items
  for (const DataItem& item : s.extra->items) {
    if (item.is_string) {
      // A quoted text gives its characters, in dw and dd padded with zeros to
      // a whole number of units.
      const std::string_view text = std::string_view(s.extra->text).substr(item.begin, item.length);
      for (char c : text) out.Append(static_cast<uint8_t>(c));
      for (size_t n = text.size(); n % s.unit != 0; ++n) out.Append(0);
      continue;
    }
    Value v = Eval(item.value);
    WarnPrecedence(item.value);
    if (s.unit == 1) {
      WarnIfTruncated(v.s(), 8, "byte value");
      out.Append(static_cast<uint8_t>(v.value));
    } else if (s.unit == 2) {
      WarnIfTruncated(v.s(), 16, "word value");
      out.AppendValue(v.value, 2);
    } else {
      out.AppendValue(v.value, 4);
    }
  }
  return out;
}

AssembledLine HandleTimes(const Statement& s) {
  AssembledLine line = AssembleStatement(*s.extra->inner);
  Value c = Eval(s.count());
  WarnPrecedence(s.count());
  uint32_t count = c.value;
  uint64_t size = line.count() * count;
  // A count may come from label values that still move: it counts as 0
  // until a writing pass whose values settled reports it.
  const bool report = g_state->writing || IsConstant(s);
  if (c.s() < 0) {
    if (report) DeferError("times count is negative (" + std::to_string(c.s()) + ")");
    count = 0;
  } else if (size >= kMaxTimesBytes) {
    bool fits = size <= 0xFFFFFFFFull;
    long long shown = fits ? static_cast<long long>(static_cast<int32_t>(static_cast<uint32_t>(size)))
                           : static_cast<long long>(size);
    std::string note = "Unable to allocate " + std::to_string(shown) + " bytes of memory\n";
    if (report) DeferError("Out of memory", note);
    count = 0;
  }
  line.set_repeat(count == 0 || line.pattern_size() == 0 ? 0 : line.repeat() * count);
  return line;
}

}  // namespace vesk
