#include "directives/directives.h"
#include "driver/state.h"
#include "symbols/symbol_table.h"

namespace vesk {

void HandleEQU(const Statement& s) {
  const Value v = Eval(s.count());
  WarnPrecedence(s.count());
  DefineEntry(s.label_entry, v.s(), v.places);
}

}  // namespace vesk
