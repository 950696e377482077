#include "directives/directives.h"
#include "driver/state.h"
#include "symbols/symbol_table.h"

namespace vesk {

namespace {

// Whether an expression is made of numbers alone: no $ and no name but
// equs of numbers alone (a branch to such a value goes near, as in NASM).
bool OfNumbersAlone(const Expr& e) {
  if (e.reads() & EXPR_READS_HERE) return false;
  const std::vector<ExprNode>& pool = ExprPool();
  for (uint32_t i = e.first; i < e.first + e.size(); ++i)
    if (pool[i].op() == EXPR_SYMBOL) {
      const SymbolEntry& entry = g_state->symbols.entries[pool[i].value()];
      if (!entry.in_use || !entry.absolute) return false;
    }
  return true;
}

}  // namespace

void HandleEQU(const Statement& s) {
  const Value v = Eval(s.count());
  WarnPrecedence(s.count());
  DefineEntry(s.label_entry, v.s());
  g_state->symbols.entries[s.label_entry].absolute = OfNumbersAlone(s.count()) ? 1 : 0;
}

}  // namespace vesk
