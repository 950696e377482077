#include "driver/text.h"

namespace vesk {

int CompareNoCaseN(std::string_view a, std::string_view b, size_t n) {
  if (a.size() < n || b.size() < n) return 1;
  for (size_t i = 0; i < n; ++i)
    if (ToLowerAscii(a[i]) != ToLowerAscii(b[i])) return 1;
  return 0;
}

void LowerCase(std::string& s) {
  for (char& c : s) c = ToLowerAscii(c);
}

bool RemoveSubstring(std::string& s, std::string_view part) {
  size_t at = s.find(part);
  if (at == std::string::npos) return false;
  s.erase(at, part.size());
  return true;
}

bool ContainsChar(std::string_view s, char c) { return s.find(c) != std::string_view::npos; }


}  // namespace vesk
