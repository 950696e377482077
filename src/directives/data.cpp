#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#include "assembler/assembler.h"
#include "directives/directives.h"
#include "driver/error.h"
#include "driver/state.h"
#include "driver/warnings.h"

namespace vesk {

namespace {

// A floating-point number as dd (single), dq (double) or dt (the x87's
// 80-bit extended format), little-endian.
// IEEE half precision (dw), rounded to nearest, ties to even.
uint16_t Half(double d) {
  uint64_t bits;
  std::memcpy(&bits, &d, 8);
  const uint16_t sign = static_cast<uint16_t>((bits >> 48) & 0x8000);
  const int exponent = static_cast<int>((bits >> 52) & 0x7FF);
  uint64_t mantissa = bits & ((uint64_t{1} << 52) - 1);
  if (exponent == 0x7FF) return static_cast<uint16_t>(sign | 0x7C00 | (mantissa != 0 ? 0x200 : 0));
  int e = exponent - 1023 + 15;
  if (exponent == 0) return sign;  // doubles this small are 0 in half precision
  mantissa |= uint64_t{1} << 52;
  int shift = 42;  // 52 - 10 mantissa bits
  if (e <= 0) {    // a subnormal half
    shift += 1 - e;
    e = 0;
    if (shift > 63) return sign;
  }
  uint64_t kept = mantissa >> shift;
  const uint64_t rest = mantissa & ((uint64_t{1} << shift) - 1), half = uint64_t{1} << (shift - 1);
  if (rest > half || (rest == half && (kept & 1))) ++kept;
  if (e == 0) return static_cast<uint16_t>(sign | kept);  // may round up into the normal range
  if (kept >> 11) {  // rounded up to the next power of two
    kept >>= 1;
    ++e;
  }
  if (e >= 31) return static_cast<uint16_t>(sign | 0x7C00);
  return static_cast<uint16_t>(sign | e << 10 | (kept & 0x3FF));
}

void AppendFloat(const FloatValue& v, int unit, AssembledLine& out) {
  uint8_t bytes[16] = {};
  if (unit == 2) {
    const uint16_t h = Half(v.d);
    std::memcpy(bytes, &h, 2);
  } else if (unit == 4) {
    std::memcpy(bytes, &v.f, 4);
  } else if (unit == 8) {
    std::memcpy(bytes, &v.d, 8);
  } else if constexpr (std::numeric_limits<long double>::digits == 64) {
    std::memcpy(bytes, &v.x, 10);  // the x87's own format
  } else {
    // Elsewhere: sign, a 15-bit exponent biased by 16383, and a 64-bit
    // mantissa with its leading 1, from the widest value at hand.
    long double x = v.x;
    uint16_t top = std::signbit(x) ? 0x8000 : 0;
    x = std::fabs(x);
    uint64_t mantissa = 0;
    if (std::isinf(x)) {
      top |= 0x7FFF;
      mantissa = uint64_t{1} << 63;
    } else if (std::isnan(x)) {
      top |= 0x7FFF;
      mantissa = uint64_t{3} << 62;
    } else if (x != 0) {
      int e = 0;
      const long double m = std::frexp(x, &e);  // x = m * 2^e, m in [0.5, 1)
      mantissa = static_cast<uint64_t>(std::ldexp(m, 64));
      top = static_cast<uint16_t>(top | (e - 1 + 16383));
    }
    std::memcpy(bytes, &mantissa, 8);
    std::memcpy(bytes + 8, &top, 2);
  }
  for (int i = 0; i < unit; ++i) out.Append(bytes[i]);
}

}  // namespace

AssembledLine DefineData(const Statement& s) {
  AssembledLine out;
  if (!s.extra) return out;  // no items
  bool warned = false;  // of uninitialized space, once a line
  for (const DataItem& item : s.extra->items) {
    if (item.is_string()) {
      // A quoted text gives its characters, in dw and dd padded with zeros to
      // a whole number of units.
      const std::string_view text = std::string_view(s.extra->text).substr(item.begin, item.length);
      for (char c : text) out.Append(static_cast<uint8_t>(c));
      for (size_t n = text.size(); n % s.unit != 0; ++n) out.Append(0);
      continue;
    }
    if (item.kind == DataItemKind::kFloat) {
      AppendFloat(item.real, s.unit, out);
      continue;
    }
    if (item.kind == DataItemKind::kUninitialized) {
      if (!warned) WarnUninitializedSpace();
      warned = true;
      for (int i = 0; i < s.unit; ++i) out.Append(0);
      continue;
    }
    if (item.kind == DataItemKind::kWide) {
      out.AppendValue(static_cast<uint32_t>(item.wide), 4);
      out.AppendValue(static_cast<uint32_t>(item.wide >> 32), 4);
      continue;
    }
    if (s.unit == 10) ReportError("An integer is no 80-bit data: dt takes floating-point numbers");
    Value v = Eval(item.value);
    WarnPrecedence(item.value);
    // (A value that reads a name not defined yet stands for nothing: pass 1
    // warns of none.)
    const bool known = !v.undefined;
    if (s.unit == 8) {
      // A value is 32 bits wide: dq extends it by its sign.
      out.AppendValue(v.value, 4);
      out.AppendValue(v.s() < 0 ? 0xFFFFFFFFu : 0, 4);
    } else if (s.unit == 1) {
      if (known) WarnIfTruncated(v.s(), 8, "byte value");
      out.Append(static_cast<uint8_t>(v.value));
    } else if (s.unit == 2) {
      if (known) WarnIfTruncated(v.s(), 16, "word value");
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
  // until a writing pass whose values settled reports it. A fault held back
  // marks the statement as failed, so that its bytes are not kept for that
  // pass.
  const bool report = g_state->writing || IsConstant(s);
  if (c.s() < 0) {
    if (report) DeferError("times count is negative (" + std::to_string(c.s()) + ")");
    else g_state->statement_failed = true;
    count = 0;
  } else if (size >= kMaxTimesBytes) {
    bool fits = size <= 0xFFFFFFFFull;
    long long shown = fits ? static_cast<long long>(static_cast<int32_t>(static_cast<uint32_t>(size)))
                           : static_cast<long long>(size);
    std::string note = "Unable to allocate " + std::to_string(shown) + " bytes of memory\n";
    if (report) DeferError("Out of memory", note);
    else g_state->statement_failed = true;
    count = 0;
  }
  line.set_repeat(count == 0 || line.pattern_size() == 0 ? 0 : line.repeat() * count);
  return line;
}

}  // namespace vesk
