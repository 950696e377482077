#include "driver/prefault.h"

#include <algorithm>
#include <chrono>
#include <system_error>

#include "driver/output_file.h"

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace vesk {

namespace {

constexpr uintptr_t kPage = 4096;
// Asked for at a time: a large page (see large_pages.h), so that the thread
// looks at the pass's progress between them and stops soon when told.
constexpr uintptr_t kStep = uintptr_t{2} << 20;

uintptr_t Down(uintptr_t a, uintptr_t to) { return a & ~(to - 1); }
uintptr_t Up(uintptr_t a, uintptr_t to) { return (a + to - 1) & ~(to - 1); }

// Makes the pages from `begin` to `end` present and writable; false when the
// system cannot.
bool MakePresent(uintptr_t begin, uintptr_t end) {
#if defined(__linux__) && defined(MADV_POPULATE_WRITE)
  return madvise(reinterpret_cast<void*>(begin), end - begin, MADV_POPULATE_WRITE) == 0;
#else
  (void)begin;
  (void)end;
  return false;
#endif
}

bool Usable(const Prefaulter::Buffer& b) { return b.data != nullptr && b.capacity >= kPage; }

}  // namespace

Prefaulter::Prefaulter(std::span<const Buffer> buffers) {
#if defined(__linux__) && defined(MADV_POPULATE_WRITE)
  // Buffer i keeps its number; one too small to be worth it stays unused.
  bool any = false;
  for (const Buffer& b : buffers) {
    if (count_ == kMaxBuffers) break;
    buffers_[count_++] = b;
    any = any || Usable(b);
  }
  if (!any) return;
  try {
    thread_ = std::thread([this] { Run(); });
  } catch (const std::system_error&) {
    // No thread: the pass makes its pages present itself, as it would anyway.
  }
#else
  (void)buffers;
#endif
}

Prefaulter::~Prefaulter() {
  stop_.store(true, std::memory_order_relaxed);
  if (thread_.joinable()) thread_.join();
}

void Prefaulter::Run() {
  BlockCleanupSignals();
  uintptr_t done[kMaxBuffers];  // present up to here
  bool dropped[kMaxBuffers] = {};
  for (size_t i = 0; i < count_; ++i) {
    done[i] = Down(reinterpret_cast<uintptr_t>(buffers_[i].data), kPage);
    dropped[i] = !Usable(buffers_[i]);
  }
  for (;;) {
    bool worked = false;
    bool left = false;
    for (size_t i = 0; i < count_; ++i) {
      if (dropped[i]) continue;
      const size_t used = state_[i].used.load(std::memory_order_relaxed);
      if (used == kMoved) {
        dropped[i] = true;
        continue;
      }
      const uintptr_t begin = reinterpret_cast<uintptr_t>(buffers_[i].data);
      const uintptr_t end = Down(begin + buffers_[i].capacity, kPage);
      const uintptr_t wanted = std::min(end, Up(begin + std::min(used, buffers_[i].capacity) + kLead, kStep));
      if (done[i] < wanted) {
        if (stop_.load(std::memory_order_relaxed)) return;
        const uintptr_t to = std::min(wanted, Up(done[i] + 1, kStep));
        if (!MakePresent(done[i], to)) {
          dropped[i] = true;
          continue;
        }
        done[i] = to;
        worked = true;
      }
      if (done[i] < end) left = true;
    }
    if (!left) return;
    if (!worked) {
      if (stop_.load(std::memory_order_relaxed)) return;
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  }
}

}  // namespace vesk
