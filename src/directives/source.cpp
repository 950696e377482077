/*
 * Applies ORG and BITS to the pass state; ORG adds its value to both location counter and origin,
 * so offsets from the section start stay unchanged.
 */
#include "directives/directives.h"
#include "driver/error.h"
#include "driver/state.h"

namespace vesk {

void HandleModeDirective(const Statement& s) {
  const Value v = Eval(s.count());
  if (s.kind == StatementKind::kOrg) {
    g_state->location_counter += v.value;
    g_state->origin += v.value;
    return;
  }
  if (v.value == 16) g_state->bits_mode = 16;
  else if (v.value == 32) g_state->bits_mode = 32;
  else ReportError("Invalid BITS operand, valid operands are 16 and 32 only");
}

}  // namespace vesk
