#include "driver/relaxation.h"

#include "driver/state.h"

namespace vesk {

Guess* OpenGuess(Layout& layout) {
  if (layout.events.empty() || layout.events.back().kind != LayoutEvent::kGuess) return nullptr;
  Guess& g = layout.guesses[static_cast<size_t>(layout.events.back().symbol)];
  return g.packed == UINT32_MAX ? &g : nullptr;
}

void RecordGuess() {
  Layout& layout = g_state->layout;
  if (OpenGuess(layout) != nullptr) return;
  LayoutEvent e{LayoutEvent::kGuess};
  e.address = g_state->location_counter;
  e.symbol = static_cast<int32_t>(layout.guesses.size());
  Guess& g = layout.guesses.emplace_back();
  g.origin = g_state->origin;
  g.bits = static_cast<uint8_t>(g_state->bits_mode);
  g.cpu = static_cast<uint8_t>(g_state->cpu_level);
  layout.events.push_back(e);
}

size_t Relax(const Layout& layout) {
  const GrowingArray<LayoutEvent>& ev = layout.events;
  const size_t n = ev.size();
  std::vector<int32_t> label_event(g_state->symbols.entries.size(), -1);
  for (size_t i = 0; i < n; ++i)
    if (ev[i].kind == LayoutEvent::kLabel && ev[i].symbol >= 0 && static_cast<size_t>(ev[i].symbol) < label_event.size())
      label_event[static_cast<size_t>(ev[i].symbol)] = static_cast<int32_t>(i);

  auto target_event = [&](const LayoutEvent& b) -> int32_t {
    if (b.symbol < 0 || static_cast<size_t>(b.symbol) >= label_event.size()) return -1;
    return label_event[static_cast<size_t>(b.symbol)];
  };
  // Branches with a known target start short: the record's near ones give
  // their growth back, and grow again only if the layout needs it. growth[i]
  // is what event i adds to the recorded layout; grown marks the branches
  // that are near.
  std::vector<int8_t> growth(n, 0);
  std::vector<uint8_t> grown(n, 0);
  for (size_t i = 0; i < n; ++i) {
    const LayoutEvent& b = ev[i];
    if (b.kind == LayoutEvent::kGuess && b.near) growth[i] = b.guess_growth;
    if (b.kind != LayoutEvent::kBranch || !b.near) continue;
    if (!b.kept && b.near_growth != 0 && (b.absolute || target_event(b) >= 0))
      growth[i] = static_cast<int8_t>(-int32_t{b.near_growth});
    else grown[i] = 1;
  }
  // before[i]: the growth of the events before event i (addresses are 32
  // bits: so is any sum of growth).
  std::vector<int32_t> before(n, 0);
  int32_t sum = 0;
  for (size_t i = 0; i < n; ++i) {
    before[i] = sum;
    sum += growth[i];
  }

  // Sweeps from the start, growing each short branch that cannot reach its
  // target, until a sweep grows none. The growth between a branch and a
  // target further on is taken as the sweep before left it: growth only
  // lengthens distances, so a branch found out of reach stays out of reach,
  // and only branches that must be near become near.
  size_t total = 0;
  for (bool changed = true; changed;) {
    changed = false;
    sum = 0;
    for (size_t i = 0; i < n; ++i) {
      // (A target further on moves with the growth of this sweep before the
      // branch, and with that of the sweep before between them.)
      const int64_t moved = int64_t{sum} - before[i];
      before[i] = sum;
      const LayoutEvent& b = ev[i];
      if (b.kind == LayoutEvent::kBranch && !grown[i] && b.near_growth != 0) {
        int64_t target = 0;
        bool known = true;
        if (b.absolute) {
          target = static_cast<uint32_t>(b.symbol);
        } else {
          const int32_t t = target_event(b);
          known = t >= 0;
          if (known) {
            target = static_cast<int64_t>(ev[static_cast<size_t>(t)].address) + before[static_cast<size_t>(t)];
            if (static_cast<size_t>(t) > i) target += moved;
          }
        }
        if (known) {
          const int64_t end = static_cast<int64_t>(b.short_end()) + sum;
          const uint32_t distance = static_cast<uint32_t>(target - end);
          const int64_t d = b.wrap16 ? static_cast<int16_t>(static_cast<uint16_t>(distance)) : static_cast<int32_t>(distance);
          if (d < -128 || d > 127) {
            grown[i] = 1;
            growth[i] = static_cast<int8_t>(growth[i] + b.near_growth);
            ++total;
            changed = true;
          }
        }
      }
      sum += growth[i];
    }
  }

  for (size_t i = 0; i < n; ++i) {
    const LayoutEvent& e = ev[i];
    if (e.kind != LayoutEvent::kLabel || e.symbol < 0) continue;
    SymbolEntry& entry = g_state->symbols.entries[static_cast<size_t>(e.symbol)];
    entry.value = static_cast<int32_t>(static_cast<int64_t>(e.address) + before[i]);
  }
  return total;
}

}  // namespace vesk
