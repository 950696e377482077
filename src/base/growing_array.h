// An array for the large tables of a run (the records, the layout, the
// expression nodes, the names): it grows without copying its elements. Past
// a small size its room is address space that the system maps a page at a
// time as it is first written, and growing it maps the same pages at a
// larger room: a vector that doubles would stand twice in memory while it
// moves, and write every page of it again. Room never used takes no memory.
// For elements that may be copied byte by byte.
//
// While a room::Filler runs, a mapped array asks it for the pages a little
// ahead of its end, so that the system maps them on another processor
// before the array writes them (a first write to a page costs its thread a
// trap into the system and the clearing of the page).
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>

namespace vesk {

namespace room {
// Room of this many bytes or more is mapped, smaller room is the heap's (a
// mapping is whole pages, and many small tables live and die in a run: the
// reading threads', the tests').
constexpr size_t kMappedFrom = size_t{1} << 20;
// How far ahead of its end a mapped array asks for its pages.
constexpr size_t kAhead = size_t{1} << 19;

// Room of at least `bytes`, at `*granted` bytes. Raises std::bad_alloc
// when there is none.
void* Take(size_t bytes, size_t& granted);
// The room at `p` (`bytes` of it granted) at a new size, its first `used`
// bytes kept.
void* Grow(void* p, size_t bytes, size_t used, size_t wanted, size_t& granted);
void Give(void* p, size_t bytes);

// Asks the running Filler, if any, to map the pages of [p, p + bytes) now
// (the whole pages inside it). Their contents do not change: a page not
// mapped yet reads as zeros either way.
void Ahead(void* p, size_t bytes);

// A thread that maps the pages asked for, while it lives: started by the
// first request (one at a time; with `run` false, or where the system
// cannot, it does nothing).
class Filler {
 public:
  explicit Filler(bool run);
  ~Filler();
  Filler(const Filler&) = delete;
  Filler& operator=(const Filler&) = delete;
  struct Work;

 private:
  std::shared_ptr<Work> work_;
};
}  // namespace room

template <typename T>
class GrowingArray {
  static_assert(std::is_trivially_copyable_v<T>, "elements are moved as bytes");

 public:
  GrowingArray() = default;
  GrowingArray(const GrowingArray& o) { Append(o.data_, o.size_); }
  GrowingArray(GrowingArray&& o) noexcept { swap(o); }
  GrowingArray& operator=(const GrowingArray& o) {
    if (this != &o) {
      clear();
      Append(o.data_, o.size_);
    }
    return *this;
  }
  GrowingArray& operator=(GrowingArray&& o) noexcept {
    GrowingArray(std::move(o)).swap(*this);
    return *this;
  }
  ~GrowingArray() {
    if (data_ != nullptr) room::Give(data_, bytes_);
  }

  void swap(GrowingArray& o) noexcept {
    std::swap(data_, o.data_);
    std::swap(size_, o.size_);
    std::swap(limit_, o.limit_);
    std::swap(capacity_, o.capacity_);
    std::swap(bytes_, o.bytes_);
    std::swap(asked_, o.asked_);
  }

  size_t size() const { return size_; }
  size_t capacity() const { return capacity_; }
  bool empty() const { return size_ == 0; }
  T* data() { return data_; }
  const T* data() const { return data_; }
  T* begin() { return data_; }
  T* end() { return data_ + size_; }
  const T* begin() const { return data_; }
  const T* end() const { return data_ + size_; }
  T& operator[](size_t i) { return data_[i]; }
  const T& operator[](size_t i) const { return data_[i]; }
  T& back() { return data_[size_ - 1]; }
  const T& back() const { return data_[size_ - 1]; }

  void reserve(size_t n) {
    if (n > capacity_) Reserve(n);
  }
  void clear() { size_ = 0; }
  void pop_back() { --size_; }
  void push_back(const T& v) {
    if (size_ == limit_) MakeRoom(size_ + 1);
    data_[size_++] = v;
  }
  template <typename... A>
  T& emplace_back(A&&... a) {
    if (size_ == limit_) MakeRoom(size_ + 1);
    T* at = data_ + size_++;
    *at = T{std::forward<A>(a)...};
    return *at;
  }
  void resize(size_t n, const T& v = T{}) {
    if (n > limit_) MakeRoom(n);
    for (size_t i = size_; i < n; ++i) data_[i] = v;
    size_ = n;
  }
  // Adds the elements [first, first + n) at the end.
  void Append(const T* first, size_t n) {
    if (n == 0) return;
    if (limit_ - size_ < n) MakeRoom(size_ + n);
    std::memcpy(static_cast<void*>(data_ + size_), first, n * sizeof(T));
    size_ += n;
  }

 private:
  // Room for `wanted` elements, and the pages a little beyond them asked for.
  void MakeRoom(size_t wanted) {
    if (wanted > capacity_) {
      const size_t doubled = capacity_ < 16 ? 16 : 2 * capacity_;
      Reserve(doubled > wanted ? doubled : wanted);
    }
    if (bytes_ < room::kMappedFrom) {
      limit_ = capacity_;
      return;
    }
    const size_t end = wanted * sizeof(T) + room::kAhead;
    if (asked_ < end) {
      const size_t upto = end < bytes_ ? end : bytes_;
      room::Ahead(reinterpret_cast<char*>(data_) + asked_, upto - asked_);
      asked_ = upto;
    }
    // The next request half a stretch before the end of this one.
    const size_t next = asked_ >= bytes_ ? capacity_ : (asked_ - room::kAhead / 2) / sizeof(T);
    limit_ = next > wanted ? next : wanted;
  }
  void Reserve(size_t n) {
    if (n > SIZE_MAX / sizeof(T)) throw std::bad_alloc();
    size_t granted = 0;
    void* p = data_ == nullptr ? room::Take(n * sizeof(T), granted)
                               : room::Grow(data_, bytes_, size_ * sizeof(T), n * sizeof(T), granted);
    // (Room the heap gave is not mapped ahead.)
    if (granted < room::kMappedFrom || bytes_ < room::kMappedFrom) asked_ = 0;
    data_ = static_cast<T*>(p);
    bytes_ = granted;
    capacity_ = granted / sizeof(T);
    limit_ = size_;
  }

  T* data_ = nullptr;
  size_t size_ = 0;
  size_t limit_ = 0;     // of size_: past it, MakeRoom
  size_t capacity_ = 0;
  size_t bytes_ = 0;     // of room granted
  size_t asked_ = 0;     // bytes of the room whose pages were asked for
};

}  // namespace vesk
