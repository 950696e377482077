// Errors. Every error of the assembler stops the run: ReportError raises an
// AsmError whose text is the finished "file:line: message" report, taken when
// it is raised. Only the program's main prints it and sets the exit status.
#pragma once
#include <stdexcept>
#include <string>
#include <string_view>

namespace vesk {

class AsmError : public std::runtime_error {
 public:
  explicit AsmError(const std::string& report) : std::runtime_error(report) {}
};

// A file that cannot be opened: what goes to standard output (possibly empty)
// and the system's error text for the error stream.
class FileError : public std::runtime_error {
 public:
  FileError(std::string out_text, std::string err_text)
      : std::runtime_error(err_text), out_text_(std::move(out_text)), err_text_(std::move(err_text)) {}
  const std::string& out_text() const { return out_text_; }
  const std::string& err_text() const { return err_text_; }

 private:
  std::string out_text_;
  std::string err_text_;
};

// Raises the report "source_path:line_number: message".
[[noreturn]] void ReportError(std::string_view message);

// The "file:line" of the line being read now.
std::string CurrentPosition();

// Remembers a range error of a writing pass; it is raised only if that pass
// turns out to be the final one (its label values settled).
void DeferError(std::string_view message, std::string_view note = {});
// The same for a report that holds its position already.
void DeferReport(std::string_view report);

}  // namespace vesk
