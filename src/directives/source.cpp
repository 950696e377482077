#include <algorithm>
#include <string>

#include "directives/directives.h"
#include "driver/driver.h"
#include "driver/error.h"
#include "driver/state.h"
#include "driver/text.h"
#include "driver/warnings.h"
#include "symbols/eval.h"

namespace vesk {

namespace {

// The keyword is the first token after leading spaces, ended by a space (a
// tab does not end it); the operand is everything after that space.
void SplitKeyword(std::string_view text, std::string_view& keyword, std::string_view& operand) {
  size_t p = 0;
  while (p < text.size() && text[p] == ' ') ++p;
  size_t end = text.find(' ', p);
  if (end == std::string_view::npos) {
    keyword = text.substr(p);
    operand = {};
  } else {
    keyword = text.substr(p, end - p);
    operand = text.substr(end + 1);
  }
}

}  // namespace

void HandleBracketDirective(std::string_view statement) {
  std::string text(statement);
  if (size_t open = text.find('['); open != std::string::npos) text.erase(open, 1);
  if (size_t close = text.find(']'); close != std::string::npos) text.erase(close, 1);
  std::string_view keyword, operand;
  SplitKeyword(text, keyword, operand);
  if (EqualsNoCase(keyword, "org")) {
    uint32_t v = static_cast<uint32_t>(Eval32(operand));
    g_state->location_counter += v;
    g_state->origin += v;
  } else if (EqualsNoCase(keyword, "bits")) {
    int32_t v = Eval32(operand);
    if (v == 16) g_state->bits_mode = 16;
    else if (v == 32) g_state->bits_mode = 32;
    else ReportError("Invalid BITS operand, valid operands are 16 and 32 only");
  } else {
    // Any other bracketed word is ignored; say so, since code written for
    // another assembler ([SECTION .text], [BITS<tab>32]) means something by it.
    std::string message(1, '[');
    message.append(TrimBlanks(text));
    message.append("] is not a directive of this assembler and is ignored");
    if (keyword.find('\t') != std::string_view::npos) message += " (only a space ends the directive's word)";
    Warn(message);
  }
}

void HandleInclude(std::string_view statement) {
  std::string_view keyword, operand;
  SplitKeyword(statement, keyword, operand);
  if (!EqualsNoCase(keyword, "%include")) {
    // %define, %ifdef and the like: a source written for a preprocessor would
    // otherwise assemble both branches of its conditionals without a word.
    std::string_view word = keyword.substr(0, keyword.find('\t'));
    if (EqualsNoCase(word, "%include"))
      Warn(std::string(word) + " is ignored: only a space, not a tab, may follow it");
    else
      Warn(std::string(word) + " is not a directive of this assembler; the line is ignored");
    return;
  }
  std::string name(operand);
  for (int i = 0; i < 2; ++i)
    if (size_t q = name.find('"'); q != std::string::npos) name.erase(q, 1);

  std::vector<std::string>& stack = g_state->include_stack;
  std::string resolved = ResolveInclude(name);
  if (std::find(stack.begin(), stack.end(), resolved) != stack.end())
    ReportError("File includes itself: " + name);
  if (stack.size() >= kMaxIncludeDepth) ReportError("Includes nested too deeply");

  const int32_t saved_line = g_state->line_number;
  std::string saved_path = g_state->source_path;
  g_state->line_number = 0;
  g_state->source_path = resolved;
  RunPass(resolved);
  g_state->included_lines += static_cast<uint64_t>(g_state->line_number);
  g_state->line_number = saved_line;
  g_state->source_path = std::move(saved_path);
  // Includes that fan out (a file that includes another twice, and so on)
  // would otherwise bring in lines without end.
  if (g_state->included_lines > kMaxIncludedLines)
    ReportError("The included files bring in more than " + std::to_string(kMaxIncludedLines) +
                " lines in one pass (the limit of included lines)");
}

}  // namespace vesk
