#include "driver/source_lines.h"

#include <cerrno>
#include <cstring>

#include "driver/driver.h"
#include "driver/error.h"

namespace vesk {

namespace {

constexpr size_t kPiece = size_t{1} << 20;

}  // namespace

SourceLines::SourceLines(const SourceFile& file) : file_(file) {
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
  buffer_.reserve(kPiece);
}

SourceLines::~SourceLines() {
  if (in_ != nullptr) std::fclose(in_);
}

size_t SourceLines::EstimatedLines() const {
  if (!file_.streamed) {
    size_t lines = 1;
    for (char c : text_) lines += c == '\n';  // a loop the compiler vectorizes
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
  buffer_.erase(0, pos_);
  pos_ = 0;
  const size_t kept = buffer_.size();
  buffer_.resize(kept + kPiece);
  const size_t got = std::fread(buffer_.data() + kept, 1, kPiece, in_);
  buffer_.resize(kept + got);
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

bool SourceLines::Next(std::string_view& line) {
  if (in_ == nullptr) {
    if (pos_ >= text_.size()) return false;
    size_t eol = text_.find('\n', pos_);
    if (eol == std::string_view::npos) eol = text_.size();
    line = text_.substr(pos_, eol - pos_);
    pos_ = eol + 1;
    return true;
  }
  size_t from = pos_;  // where the search for the line feed goes on
  for (;;) {
    const size_t eol = buffer_.find('\n', from);
    if (eol != std::string::npos) {
      line = std::string_view(buffer_).substr(pos_, eol - pos_);
      pos_ = eol + 1;
      return true;
    }
    from = buffer_.size() - pos_;  // after Fill, the unsplit rest starts at 0
    if (!Fill()) {
      if (pos_ >= buffer_.size()) return false;
      line = std::string_view(buffer_).substr(pos_);
      pos_ = buffer_.size();
      return true;
    }
  }
}

}  // namespace vesk
