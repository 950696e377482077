// Large pages for the large buffers of a run.
#pragma once
#include <cstdint>
#include <vector>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace vesk {

// Asks for large pages for the room a vector has reserved: a large source
// fills tens of megabytes of records, and a page fault per 4 KiB of them costs
// more than writing them. Only whole large pages within the room are asked
// for; elsewhere, and where the system has none, nothing changes.
template <typename T>
void AdviseLargePages(const std::vector<T>& v) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  constexpr uintptr_t kLarge = uintptr_t{2} << 20;
  const uintptr_t begin = reinterpret_cast<uintptr_t>(v.data());
  const uintptr_t end = begin + v.capacity() * sizeof(T);
  const uintptr_t first = (begin + kLarge - 1) & ~(kLarge - 1);
  const uintptr_t last = end & ~(kLarge - 1);
  if (v.data() != nullptr && last > first) madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
#else
  (void)v;
#endif
}

}  // namespace vesk
