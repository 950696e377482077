// Large pages for the large buffers of a run.
#pragma once
#include <cstddef>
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
inline void AdviseLargePages(const void* data, size_t bytes) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  constexpr uintptr_t kLarge = uintptr_t{2} << 20;
  const uintptr_t begin = reinterpret_cast<uintptr_t>(data);
  const uintptr_t end = begin + bytes;
  const uintptr_t first = (begin + kLarge - 1) & ~(kLarge - 1);
  const uintptr_t last = end & ~(kLarge - 1);
  if (data != nullptr && last > first) madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
#else
  (void)data;
  (void)bytes;
#endif
}
template <typename T>
void AdviseLargePages(const std::vector<T>& v) {
  AdviseLargePages(v.data(), v.capacity() * sizeof(T));
}

}  // namespace vesk
