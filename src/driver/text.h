// Text helpers. Letters are folded with the ASCII mapping A-Z to a-z only.
#pragma once
#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

namespace vesk {

// Classes of the characters, for the loops that test every character of a
// text: one table lookup instead of a chain of comparisons.
namespace chars {
constexpr uint8_t kNameStart = 1;  // what a name may start with: a letter, _ . ? @
constexpr uint8_t kNameChar = 2;   // what a name may hold: those, digits, $ # ~
constexpr uint8_t kNumberChar = 4;  // what a number may hold: letters, digits, _
constexpr uint8_t kBlank = 8;       // a blank (see IsBlank)
constexpr uint8_t kLineEnd = 16;    // what ends a line's statement: ; (a comment) and the line breaks
struct Table {
  uint8_t cls[256] = {};
  char lower[256] = {};
};
constexpr Table MakeTable() {
  Table t;
  for (int c = 0; c < 256; ++c) {
    t.lower[c] = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    const bool digit = c >= '0' && c <= '9';
    if (letter || c == '_' || c == '.' || c == '?' || c == '@') t.cls[c] |= kNameStart | kNameChar;
    if (digit || c == '$' || c == '#' || c == '~') t.cls[c] |= kNameChar;
    if (letter || digit || c == '_') t.cls[c] |= kNumberChar;
    if (c == ' ' || c == '\t' || c == '\f' || c == '\v') t.cls[c] |= kBlank;
    if (c == ';' || c == '\r' || c == '\n') t.cls[c] |= kLineEnd;
  }
  return t;
}
inline constexpr Table kTable = MakeTable();
inline uint8_t ClassOf(char c) { return kTable.cls[static_cast<uint8_t>(c)]; }
}  // namespace chars

// How many line breaks a text holds: eight characters at a time, each
// that is a break giving a one in its byte of a word of counts (summed
// every 255 words, before a byte can overflow).
inline uint64_t CountLineBreaks(std::string_view text) {
  constexpr uint64_t kLow7 = 0x7F7F7F7F7F7F7F7Full, kBreaks = 0x0A0A0A0A0A0A0A0Aull, kOnes = 0x0101010101010101ull;
  const char* p = text.data();
  const size_t words = text.size() / 8;
  uint64_t n = 0;
  for (size_t w = 0; w < words;) {
    uint64_t counts = 0;
    for (const size_t stop = std::min(words, w + 255); w < stop; ++w) {
      uint64_t v;
      std::memcpy(&v, p + 8 * w, 8);
      const uint64_t x = v ^ kBreaks;  // a break is a zero byte here
      // A byte's high bit is set here unless it is zero (no carry leaves a byte).
      const uint64_t nonzero = ((x & kLow7) + kLow7) | x;
      counts += (~nonzero >> 7) & kOnes;
    }
    // The eight counts summed (in 16-bit lanes: the sum may pass 255).
    constexpr uint64_t kEven = 0x00FF00FF00FF00FFull;
    const uint64_t pairs = (counts & kEven) + ((counts >> 8) & kEven);
    n += (pairs * 0x0001000100010001ull) >> 48;
  }
  for (size_t i = 8 * words; i < text.size(); ++i) n += p[i] == '\n';
  return n;
}

inline char ToLowerAscii(char c) { return chars::kTable.lower[static_cast<uint8_t>(c)]; }

// The first eight characters of a text (all of a shorter one) in one
// integer, the first in the low byte; zeros after a shorter text. Two loads
// that may overlap (an overlapping character is the same in both).
inline uint64_t PackedBytes(std::string_view text) {
  const size_t n = std::min<size_t>(text.size(), 8);
  uint64_t v = 0;
  if (n >= 4) {
    uint32_t lo, hi;
    std::memcpy(&lo, text.data(), 4);
    std::memcpy(&hi, text.data() + n - 4, 4);
    v = uint64_t{lo} | uint64_t{hi} << (8 * (n - 4));
  } else if (n >= 2) {
    uint16_t lo, hi;
    std::memcpy(&lo, text.data(), 2);
    std::memcpy(&hi, text.data() + n - 2, 2);
    v = uint64_t{lo} | uint64_t{hi} << (8 * (n - 2));
  } else if (n == 1) {
    v = static_cast<uint8_t>(text[0]);
  }
  return v;
}

// The same with capitals lower-cased, eight at a time.
inline uint64_t PackedLower(std::string_view text) {
  const uint64_t v = PackedBytes(text);
  constexpr uint64_t kOnes = 0x0101010101010101ull, kHigh = 0x8080808080808080ull;
  const uint64_t seven = v & ~kHigh;  // each character's low seven bits (no carry between them below)
  const uint64_t from_a = seven + kOnes * (0x80 - 'A');       // high bit: at least 'A'
  const uint64_t past_z = seven + kOnes * (0x80 - 'Z' - 1);   // high bit: beyond 'Z'
  const uint64_t capital = from_a & ~past_z & ~v & kHigh;
  return v | capital >> 2;
}

// A name's place in a filter of 4096 bits (case folded): where the
// preprocessor marks the names of its macros, so that a line whose names
// all miss it names none.
constexpr uint32_t kNameFilterBits = 4096;
inline uint32_t NameFilterHash(std::string_view name) {
  uint32_t h = 2166136261u;
  for (char c : name) h = (h ^ static_cast<uint8_t>(ToLowerAscii(c))) * 16777619u;
  return h & (kNameFilterBits - 1);
}

// A blank: a space or a tab, and, as NASM reads them, the form feed and
// the vertical tab (a page break alone on a line).
inline bool IsBlank(char c) { return (chars::ClassOf(c) & chars::kBlank) != 0; }

// The position of the first character at or after `from` that is no blank
// (lines are most often indented by spaces: eight are passed at a time).
inline size_t SkipBlanks(std::string_view text, size_t from) {
  for (uint64_t w; from + 8 <= text.size() && (std::memcpy(&w, text.data() + from, 8), w == 0x2020202020202020ull);)
    from += 8;
  while (from < text.size() && IsBlank(text[from])) ++from;
  return from;
}

// A line that a backslash at its end (before a carriage return, if any)
// continues on the next one, as in NASM: the line without it.
inline std::optional<std::string_view> ContinuedLine(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (line.empty() || line.back() != '\\') return std::nullopt;
  line.remove_suffix(1);
  return line;
}
inline bool IsDigit(char c) { return c >= '0' && c <= '9'; }
// What a name may start with, and hold.
inline bool IsNameStart(char c) { return (chars::ClassOf(c) & chars::kNameStart) != 0; }
inline bool IsNameChar(char c) { return (chars::ClassOf(c) & chars::kNameChar) != 0; }
inline bool IsNumberChar(char c) { return (chars::ClassOf(c) & chars::kNumberChar) != 0; }
inline bool IsHexDigit(char c) {
  return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// 0 when a and b are equal apart from letter case, else 1.
inline int CompareNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return 1;
  for (size_t i = 0; i < a.size(); ++i)
    if (ToLowerAscii(a[i]) != ToLowerAscii(b[i])) return 1;
  return 0;
}
inline bool EqualsNoCase(std::string_view a, std::string_view b) { return CompareNoCase(a, b) == 0; }
void LowerCase(std::string& s);

// The length of a line's statement: up to its first carriage return, ";" or
// NUL. Eight bytes at a time: in a word, (x - 0x01..01) & ~x & 0x80..80 flags
// each zero byte of x (and may flag a byte above a flagged one, never below),
// so the lowest flag of the three tests is the first stop byte.
inline size_t StatementLength(std::string_view line) {
  constexpr uint64_t kOnes = 0x0101010101010101ull;
  constexpr uint64_t kHighs = 0x8080808080808080ull;
  auto zero_bytes = [](uint64_t x) { return (x - kOnes) & ~x & kHighs; };
  size_t i = 0;
  for (; std::endian::native == std::endian::little && i + 8 <= line.size(); i += 8) {
    uint64_t w;
    std::memcpy(&w, line.data() + i, 8);
    const uint64_t stops = zero_bytes(w) | zero_bytes(w ^ (kOnes * '\r')) | zero_bytes(w ^ (kOnes * ';'));
    if (stops != 0) return i + static_cast<size_t>(std::countr_zero(stops)) / 8;
  }
  if (std::endian::native == std::endian::little && i != line.size() && line.size() >= 8) {
    // The word that ends the line, without the bytes already read.
    const size_t at = line.size() - 8;
    uint64_t w;
    std::memcpy(&w, line.data() + at, 8);
    uint64_t stops = zero_bytes(w) | zero_bytes(w ^ (kOnes * '\r')) | zero_bytes(w ^ (kOnes * ';'));
    stops &= ~uint64_t{0} << (8 * (i - at));
    return stops != 0 ? at + static_cast<size_t>(std::countr_zero(stops)) / 8 : line.size();
  }
  while (i < line.size() && line[i] != '\r' && line[i] != ';' && line[i] != '\0') ++i;
  return i;
}

}  // namespace vesk
