// The bytes one statement produced: a pattern and how many times it stands
// in a row (1 but for `times`, which does not spell its copies out).
#pragma once
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <span>
#include <vector>

namespace vesk {

class AssembledLine {
 public:
  void Append(uint8_t b) {
    if (!spilled_ && size_ < kInline) {
      inline_[size_++] = b;
      return;
    }
    AppendToHeap(b);
  }
  void Append(std::initializer_list<uint8_t> bytes) {
    for (uint8_t b : bytes) Append(b);
  }
  void Append(std::span<const uint8_t> bytes) {
    if (!spilled_ && size_ + bytes.size() <= kInline) {
      if (!bytes.empty()) std::memcpy(inline_ + size_, bytes.data(), bytes.size());
      size_ += bytes.size();
      return;
    }
    for (uint8_t b : bytes) Append(b);
  }
  // Makes an empty line hold `size` (at most 10) bytes from a block of ten.
  void SetInline(const uint8_t (&block)[10], size_t size) {
    std::memcpy(inline_, block, sizeof block);
    size_ = size;
  }
  // Little-endian value of `width` bytes.
  void AppendValue(uint32_t v, int width) {
    if (!spilled_ && size_ + static_cast<size_t>(width) <= kInline) {
      for (int i = 0; i < width; ++i) inline_[size_ + static_cast<size_t>(i)] = static_cast<uint8_t>(v >> (8 * i));
      size_ += static_cast<size_t>(width);
      return;
    }
    for (int i = 0; i < width; ++i) Append(static_cast<uint8_t>(v >> (8 * i)));
  }

  // Adds to the last byte (a register number folded into an opcode).
  void AddToLast(uint8_t v) {
    if (size_ == 0) return;
    if (spilled_) heap_.back() = static_cast<uint8_t>(heap_.back() + v);
    else inline_[size_ - 1] = static_cast<uint8_t>(inline_[size_ - 1] + v);
  }

  std::span<const uint8_t> pattern() const {
    return spilled_ ? std::span<const uint8_t>(heap_) : std::span<const uint8_t>(inline_, size_);
  }
  size_t pattern_size() const { return size_; }
  uint64_t repeat() const { return repeat_; }
  void set_repeat(uint64_t r) { repeat_ = r; }
  // Total number of bytes the statement stands for.
  uint64_t count() const { return static_cast<uint64_t>(size_) * repeat_; }

 private:
  static constexpr size_t kInline = 32;
  [[gnu::noinline]] void AppendToHeap(uint8_t b) {
    Spill();
    heap_.push_back(b);
    ++size_;
  }
  void Spill() {
    if (spilled_) return;
    heap_.assign(inline_, inline_ + size_);
    spilled_ = true;
  }
  uint8_t inline_[kInline];
  size_t size_ = 0;
  bool spilled_ = false;
  std::vector<uint8_t> heap_;
  uint64_t repeat_ = 1;
};

}  // namespace vesk
