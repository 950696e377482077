/*
 * Builds each warning as one line of text and appends it to the shared state's list; the range
 * check reports through the same path.
 */
#include "driver/warnings.h"

#include <string>

#include "driver/error.h"
#include "driver/state.h"

namespace vesk {

void Warn(std::string_view message) {
  std::string w = CurrentPosition();
  w += ": warning: ";
  w += message;
  w += g_state->position_note;
  g_state->warnings.push_back(std::move(w));
}

void WarnIfTruncated(int32_t value, int bits, std::string_view what) {
  const int64_t v = value;
  // For 8 bits the bounds are -128 and 255, so -1 and 255 both pass while 256 warns.
  const int64_t low = -(int64_t{1} << (bits - 1));
  const int64_t high = (int64_t{1} << bits) - 1;
  if (v >= low && v <= high) return;
  std::string message(what);
  message += " ";
  message += std::to_string(value);
  message += " does not fit in ";
  message += std::to_string(bits);
  message += " bits; its low ";
  message += std::to_string(bits);
  message += " bits are used";
  Warn(message);
}

}  // namespace vesk
