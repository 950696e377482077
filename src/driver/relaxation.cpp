#include "driver/relaxation.h"

#include "driver/state.h"

namespace vesk {

namespace {

// Sums of growth over event positions, for prefix queries while branches grow.
class GrowthSums {
 public:
  explicit GrowthSums(size_t n) : tree_(n + 1, 0) {}
  void Add(size_t i, int64_t v) {
    for (++i; i < tree_.size(); i += i & (~i + 1)) tree_[i] += v;
  }
  // Growth of the events before i.
  int64_t Before(size_t i) const {
    int64_t s = 0;
    for (; i > 0; i -= i & (~i + 1)) s += tree_[i];
    return s;
  }

 private:
  std::vector<int64_t> tree_;
};

}  // namespace

size_t Relax(const Layout& layout) {
  const std::vector<LayoutEvent>& ev = layout.events;
  const size_t n = ev.size();
  std::vector<int32_t> label_event(g_state->symbols.entries.size(), -1);
  std::vector<size_t> branches;
  for (size_t i = 0; i < n; ++i) {
    if (ev[i].kind == LayoutEvent::kLabel) {
      if (ev[i].symbol >= 0 && static_cast<size_t>(ev[i].symbol) < label_event.size())
        label_event[static_cast<size_t>(ev[i].symbol)] = static_cast<int32_t>(i);
    } else {
      branches.push_back(i);
    }
  }

  // Branches with a known target start short: the record's near ones give
  // their growth back, and grow again only if the layout needs it.
  auto known_target = [&](const LayoutEvent& b) {
    if (b.absolute) return true;
    return b.symbol >= 0 && static_cast<size_t>(b.symbol) < label_event.size() &&
           label_event[static_cast<size_t>(b.symbol)] >= 0;
  };
  GrowthSums growth(n);
  std::vector<uint8_t> grown(n, 0);
  for (size_t i : branches) {
    const LayoutEvent& b = ev[i];
    if (b.near && !b.kept && b.near_growth != 0 && known_target(b)) growth.Add(i, -int64_t{b.near_growth});
    else if (b.near) grown[i] = 1;
  }
  size_t total = 0;

  // Whether branch i, short, cannot reach its target in the current layout.
  auto out_of_reach = [&](size_t i) {
    const LayoutEvent& b = ev[i];
    int64_t target;
    if (b.absolute) {
      target = static_cast<uint32_t>(b.symbol);
    } else {
      if (b.symbol < 0 || static_cast<size_t>(b.symbol) >= label_event.size()) return false;
      int32_t t = label_event[static_cast<size_t>(b.symbol)];
      if (t < 0) return false;
      target = static_cast<int64_t>(ev[static_cast<size_t>(t)].address) + growth.Before(static_cast<size_t>(t) + 1);
    }
    int64_t end = static_cast<int64_t>(b.short_end()) + growth.Before(i);
    const uint32_t distance = static_cast<uint32_t>(target - end);
    int64_t d = b.wrap16 ? static_cast<int16_t>(static_cast<uint16_t>(distance)) : static_cast<int32_t>(distance);
    return d < -128 || d > 127;
  };

  for (bool changed = true; changed;) {
    changed = false;
    // Backwards, so that a branch sees the growth of those after it; then forwards.
    for (int dir = 0; dir < 2; ++dir) {
      for (size_t k = 0; k < branches.size(); ++k) {
        size_t i = dir == 0 ? branches[branches.size() - 1 - k] : branches[k];
        const LayoutEvent& b = ev[i];
        if (grown[i] || b.near_growth == 0) continue;
        if (out_of_reach(i)) {
          grown[i] = 1;
          growth.Add(i, b.near_growth);
          ++total;
          changed = true;
        }
      }
    }
  }

  for (size_t i = 0; i < n; ++i) {
    const LayoutEvent& e = ev[i];
    if (e.kind != LayoutEvent::kLabel || e.symbol < 0) continue;
    SymbolEntry& entry = g_state->symbols.entries[static_cast<size_t>(e.symbol)];
    const int32_t value = static_cast<int32_t>(static_cast<int64_t>(e.address) + growth.Before(i + 1));
    if (entry.value != value) entry.changed_at = ++g_state->changes;
    entry.value = value;
  }
  return total;
}

}  // namespace vesk
