// Faulting in pages ahead of their use.
//
// The first pass over a large source fills tens of megabytes of records
// front to back, and the system's work for each new page of them (finding a
// page, clearing it) is a good part of the pass's time. A thread of its own
// asks the system for the pages of such buffers a little ahead of the pass,
// which then finds them in place. It only ever makes pages present: what the
// buffers hold is not touched, so the pass needs no other agreement with it
// than telling it how far each buffer is filled.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <thread>

namespace vesk {

class Prefaulter {
 public:
  struct Buffer {
    const void* data = nullptr;
    size_t capacity = 0;  // bytes
  };
  static constexpr size_t kMaxBuffers = 4;
  // Bytes made present ahead of the part of a buffer in use.
  static constexpr size_t kLead = size_t{2} << 20;

  // Starts the thread for up to kMaxBuffers buffers, numbered in their
  // order, of which none is in use yet (one without room is left alone).
  // Where the system cannot make pages present ahead (or has no thread to
  // spare), nothing happens.
  explicit Prefaulter(std::span<const Buffer> buffers);
  ~Prefaulter();  // stops the thread, wherever it is
  Prefaulter(const Prefaulter&) = delete;
  Prefaulter& operator=(const Prefaulter&) = delete;

  // Buffer `i` has `used` bytes in use and stands at `data`; a buffer that
  // has moved (grown past its capacity) is left alone from then on.
  void Used(size_t i, const void* data, size_t used) {
    if (i >= count_) return;
    state_[i].used.store(data == buffers_[i].data ? used : kMoved, std::memory_order_relaxed);
  }

 private:
  static constexpr size_t kMoved = SIZE_MAX;
  void Run();

  Buffer buffers_[kMaxBuffers];
  size_t count_ = 0;
  struct alignas(64) State {
    std::atomic<size_t> used = 0;
  };
  State state_[kMaxBuffers];
  std::atomic<bool> stop_ = false;
  std::thread thread_;
};

}  // namespace vesk
