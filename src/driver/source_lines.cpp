#include "driver/source_lines.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "driver/driver.h"
#include "driver/error.h"

namespace vesk {

namespace {

constexpr size_t kPiece = size_t{1} << 20;

}  // namespace

SourceLines::SourceLines(const SourceFile& file, bool read_ahead, int bits_mode) : file_(file) {
  if (read_ahead) {
    try {
      const size_t threads = g_state->read_ahead_threads != 0 ? g_state->read_ahead_threads : LookaheadWorkers();
      ahead_ = std::make_unique<Lookahead>(file, bits_mode, threads);
      return;
    } catch (const std::system_error&) {
      // No thread to be had: the lines are read here.
    }
  }
  if (!file.streamed) {
    text_ = file.text;
    return;
  }
  std::error_code ec;
  const uintmax_t size = std::filesystem::file_size(file.path, ec);
  const auto written = std::filesystem::last_write_time(file.path, ec);
  if (ec || size != file.size || written != file.written) Changed();
  errno = 0;
  in_ = std::fopen(file.path.c_str(), "rb");
  if (in_ == nullptr) {
    const int err = errno != 0 ? errno : ENOENT;
    throw FileError("Error opening " + file.path + "\n", file.path + ": " + std::strerror(err));
  }
  capacity_ = 2 * kPiece;
  buffer_.reset(new char[capacity_]);  // not zeroed: bytes are only read after fread writes them
}

SourceLines::~SourceLines() {
  if (in_ != nullptr) std::fclose(in_);
}

size_t SourceLines::EstimatedLines() const {
  if (!file_.streamed) {
    size_t lines = 1;
    for (char c : file_.text) lines += c == '\n';  // a loop the compiler vectorizes
    return lines;
  }
  // Source lines are rarely shorter than this; more lines only cost a move.
  return static_cast<size_t>(file_.size / 16) + 1;
}

void SourceLines::Changed() const {
  throw AsmError(file_.path + ": the file changed while it was being assembled");
}

// Reads the next piece behind what is left of the buffer; false at the end.
bool SourceLines::Fill() {
  if (at_end_) return false;
  const size_t kept = size_ - pos_;
  if (kept + kPiece > capacity_) {
    // A line longer than the buffer: a larger one.
    const size_t capacity = std::max(2 * capacity_, kept + kPiece);
    std::unique_ptr<char[]> larger(new char[capacity]);
    std::memcpy(larger.get(), buffer_.get() + pos_, kept);
    buffer_ = std::move(larger);
    capacity_ = capacity;
  } else if (kept != 0) {
    std::memmove(buffer_.get(), buffer_.get() + pos_, kept);
  }
  pos_ = 0;
  size_ = kept;
  const size_t got = std::fread(buffer_.get() + kept, 1, kPiece, in_);
  size_ += got;
  read_ += got;
  if (got < kPiece) {
    if (std::ferror(in_)) {
      const int err = errno != 0 ? errno : EIO;
      throw FileError("Error opening " + file_.path + "\n", file_.path + ": " + std::strerror(err));
    }
    at_end_ = true;
    if (read_ != file_.size) Changed();
  }
  if (read_ > file_.size) Changed();
  return got != 0;
}

bool SourceLines::NextLine(std::string_view& line, size_t expected) {
  if (ahead_ != nullptr) return ahead_->Next(line, ahead_line_);
  if (in_ == nullptr) {
    if (pos_ >= text_.size()) return false;
    const size_t rest = text_.size() - pos_;
    size_t eol;
    if (expected < rest && text_[pos_ + expected] == '\n') eol = pos_ + expected;
    else if (expected == rest) eol = text_.size();
    else if ((eol = text_.find('\n', pos_)) == std::string_view::npos) eol = text_.size();
    line = text_.substr(pos_, eol - pos_);
    pos_ = eol + 1;
    return true;
  }
  // Enough of the file for the expected line and its line feed.
  while (expected != std::string_view::npos && size_ - pos_ <= expected && Fill()) {
  }
  if (expected < size_ - pos_ && buffer_[pos_ + expected] == '\n') {
    line = std::string_view(buffer_.get() + pos_, expected);
    pos_ += expected + 1;
    return true;
  }
  size_t from = pos_;  // where the search for the line feed goes on
  for (;;) {
    const void* found = std::memchr(buffer_.get() + from, '\n', size_ - from);
    if (found != nullptr) {
      const size_t eol = static_cast<size_t>(static_cast<const char*>(found) - buffer_.get());
      line = std::string_view(buffer_.get() + pos_, eol - pos_);
      pos_ = eol + 1;
      return true;
    }
    from = size_ - pos_;  // after Fill, the unsplit rest starts at 0
    if (!Fill()) {
      if (pos_ >= size_) return false;
      line = std::string_view(buffer_.get() + pos_, size_ - pos_);
      pos_ = size_;
      return true;
    }
  }
}

}  // namespace vesk
