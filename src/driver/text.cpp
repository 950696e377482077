/*
 * Folds a string's ASCII capitals in place through the shared table; length and other bytes stay.
 */
#include "driver/text.h"

namespace vesk {

void LowerCase(std::string& s) {
  for (char& c : s) c = ToLowerAscii(c);
}

}  // namespace vesk
