#include "directives/directives.h"
#include "driver/state.h"
#include "symbols/symbol_table.h"

namespace vesk {

void HandleEQU(const Statement& s) {
  const Value v = Eval(s.count());
  WarnPrecedence(s.count());
  DefineEntry(s.label_entry, v.s(), v.places);
  // (Its value is guessed again once pass 1 has defined the names.)
  if (g_state->pass_number == 1 && v.undefined) {
    g_state->symbols.entries[s.label_entry].unknown = 1;
    if (g_state->recording) RecordGuess();
  }
}

}  // namespace vesk
