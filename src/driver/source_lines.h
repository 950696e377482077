// The lines of a source, one after the other, for one pass.
//
// A source kept in memory (a text handed to the library, a file of up to
// kStreamedSourceBytes, a file of a run that writes a listing, which points
// into its lines, or anything that is not a regular file) is split where it
// stands. A larger regular file is read again in every pass, a piece at a
// time, so that a large source does not stay in memory while the passes run;
// each pass checks that it reads the file the first pass read.
#pragma once
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>

#include "driver/lookahead.h"
#include "driver/state.h"

namespace vesk {

class SourceLines {
 public:
  // With `read_ahead`, a thread reads the file ahead (see driver/lookahead.h),
  // assuming the mode `bits_mode` at its first line.
  explicit SourceLines(const SourceFile& file, bool read_ahead = false, int bits_mode = 16);
  ~SourceLines();
  SourceLines(const SourceLines&) = delete;
  SourceLines& operator=(const SourceLines&) = delete;

  // The next line without its line feed; false after the last one. The view
  // holds until the next call. `expected`, when not npos, is the length the
  // line had in the pass before: a line feed there ends it without a search.
  bool Next(std::string_view& line, size_t expected = std::string_view::npos) {
    // Most often a line feed still ends the line where it ended before.
    if (expected != std::string_view::npos && NextOfLength(line, expected)) return true;
    return NextLine(line, expected);
  }
  // The next line when a line feed ends it after `length` bytes and it is
  // at hand; false (nothing read) otherwise.
  bool NextOfLength(std::string_view& line, size_t length) {
    const char* base = in_ != nullptr ? buffer_.get() : text_.data();
    const size_t end = in_ != nullptr ? size_ : text_.size();
    if (pos_ >= end || length >= end - pos_ || base[pos_ + length] != '\n') return false;
    line = std::string_view(base + pos_, length);
    pos_ += length + 1;
    return true;
  }
  // Lines the source has at most about: room to make for their records.
  size_t EstimatedLines() const;
  // What the thread reading ahead found for the line Next gave last; null
  // when there is no such thread.
  const AheadLine* Ahead() const { return ahead_line_; }
  std::string_view AheadStatement() const { return ahead_->Statement(*ahead_line_); }
  std::span<const uint8_t> AheadBytes() const { return ahead_->Bytes(*ahead_line_); }
  uint64_t AheadRepeat() const { return ahead_->Repeat(*ahead_line_); }

 private:
  bool NextLine(std::string_view& line, size_t expected);
  bool Fill();
  [[noreturn]] void Changed() const;

  const SourceFile& file_;
  std::FILE* in_ = nullptr;
  // Streamed: what was read, from `pos_` to `size_` not yet split.
  std::unique_ptr<char[]> buffer_;
  size_t size_ = 0;
  size_t capacity_ = 0;
  std::string_view text_;
  size_t pos_ = 0;
  uint64_t read_ = 0;  // streamed: bytes read so far
  bool at_end_ = false;
  std::unique_ptr<Lookahead> ahead_;
  const AheadLine* ahead_line_ = nullptr;
};

}  // namespace vesk
