#include "base/growing_array.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#if defined(__linux__)
#include <sys/mman.h>
#include <unistd.h>
#endif

namespace vesk::room {

namespace {

#if defined(__linux__)
size_t PageSize() {
  static const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  return page;
}

size_t PageRounded(size_t bytes) {
  const size_t page = PageSize();
  if (bytes > SIZE_MAX - page) throw std::bad_alloc();
  return (bytes + page - 1) / page * page;
}

void* Map(size_t bytes) {
  void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  return p;
}
#endif

}  // namespace

void* Take(size_t bytes, size_t& granted) {
#if defined(__linux__)
  if (bytes >= kMappedFrom) {
    granted = PageRounded(bytes);
    return Map(granted);
  }
#endif
  void* p = std::malloc(bytes);
  if (p == nullptr) throw std::bad_alloc();
  granted = bytes;
  return p;
}

void* Grow(void* p, size_t bytes, size_t used, size_t wanted, size_t& granted) {
#if defined(__linux__)
  if (bytes >= kMappedFrom) {
    // The same pages at a larger room: nothing is copied.
    const size_t size = PageRounded(wanted);
    void* q = mremap(p, bytes, size, MREMAP_MAYMOVE);
    if (q == MAP_FAILED) throw std::bad_alloc();
    granted = size;
    return q;
  }
  if (wanted >= kMappedFrom) {
    granted = PageRounded(wanted);
    void* q = Map(granted);
    std::memcpy(q, p, used);
    std::free(p);
    return q;
  }
#endif
  (void)used;
  void* q = std::realloc(p, wanted);
  if (q == nullptr) throw std::bad_alloc();
  granted = wanted;
  return q;
}

void Give(void* p, size_t bytes) {
#if defined(__linux__)
  if (bytes >= kMappedFrom) {
    munmap(p, bytes);
    return;
  }
#endif
  (void)bytes;
  std::free(p);
}

#if defined(__linux__) && defined(MADV_POPULATE_WRITE)
namespace {
// Whether the system maps pages when asked (a system older than the request
// refuses it).
bool CanFill() {
  void* p = mmap(nullptr, PageSize(), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return false;
  const bool can = madvise(p, PageSize(), MADV_POPULATE_WRITE) == 0;
  munmap(p, PageSize());
  return can;
}
}  // namespace
#endif

// The thread starts with the first request (a small source makes none).
struct Filler::Work {
  std::mutex mutex;
  std::condition_variable asked;
  std::vector<std::pair<uintptr_t, uintptr_t>> ranges;  // whole pages: begin, end
  bool started = false;
  bool stop = false;
  std::thread thread;

  void Ask(uintptr_t begin, uintptr_t end) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      if (stop) return;
      if (!started) {
#if defined(__linux__) && defined(MADV_POPULATE_WRITE)
        if (CanFill()) {
          try {
            thread = std::thread([this] { Run(); });
            started = true;
          } catch (const std::system_error&) {
          }
        }
#endif
        // Without a thread the pages are mapped as they are written.
        if (!started) {
          stop = true;
          return;
        }
      }
      ranges.emplace_back(begin, end);
    }
    asked.notify_one();
  }

  void Stop() {
    bool join;
    {
      std::lock_guard<std::mutex> lock(mutex);
      stop = true;
      join = started;
    }
    asked.notify_one();
    if (join) thread.join();
  }

  void Run() {
    std::vector<std::pair<uintptr_t, uintptr_t>> taken;
    for (;;) {
      {
        std::unique_lock<std::mutex> lock(mutex);
        asked.wait(lock, [&] { return stop || !ranges.empty(); });
        if (stop) return;
        taken.swap(ranges);
      }
#if defined(__linux__) && defined(MADV_POPULATE_WRITE)
      // (A range given back meanwhile fails, or maps pages of what took
      // its place: their contents do not change.)
      for (const auto& [begin, end] : taken)
        madvise(reinterpret_cast<void*>(begin), end - begin, MADV_POPULATE_WRITE);
#endif
      taken.clear();
    }
  }
};

namespace {
// The running Filler's work. (A thread that asks while the Filler stops
// holds the work until it has asked: nothing more comes of it.)
std::atomic<std::shared_ptr<Filler::Work>> g_filler;
}  // namespace

Filler::Filler(bool run) {
  if (!run || g_filler.load() != nullptr) return;
  auto work = std::make_shared<Work>();
  std::shared_ptr<Work> none;
  if (g_filler.compare_exchange_strong(none, work)) work_ = std::move(work);
}

Filler::~Filler() {
  if (work_ == nullptr) return;
  g_filler.store(nullptr);
  work_->Stop();
}

void Ahead(void* p, size_t bytes) {
#if defined(__linux__) && defined(MADV_POPULATE_WRITE)
  if (bytes == 0) return;
  const std::shared_ptr<Filler::Work> work = g_filler.load();
  if (work == nullptr) return;
  const uintptr_t page = PageSize();
  const uintptr_t begin = (reinterpret_cast<uintptr_t>(p) + page - 1) / page * page;
  const uintptr_t end = (reinterpret_cast<uintptr_t>(p) + bytes) / page * page;
  if (end > begin) work->Ask(begin, end);
#else
  (void)p;
  (void)bytes;
#endif
}

}  // namespace vesk::room
