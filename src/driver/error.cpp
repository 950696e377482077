/*
 * Builds error reports from the position in the shared state, and either throws them at once or
 * keeps the first one there for later.
 */
#include "driver/error.h"

#include "driver/state.h"

namespace vesk {

std::string CurrentPosition() {
  return g_state->source_path + ":" + std::to_string(g_state->line_number);
}

void ReportError(std::string_view message) {
  std::string report = CurrentPosition();
  report += ": ";
  report += message;
  report += g_state->position_note;
  throw AsmError(report);
}

void DeferError(std::string_view message, std::string_view note) {
  ++g_state->deferred_count;
  // A non-empty text means a report is already kept: later errors only raise the count.
  if (!g_state->deferred_error.empty()) return;
  g_state->deferred_error = CurrentPosition() + ": " + std::string(message) + g_state->position_note;
  g_state->deferred_note = std::string(note);
}

}  // namespace vesk

namespace vesk {

void DeferReport(std::string_view report) {
  ++g_state->deferred_count;
  if (!g_state->deferred_error.empty()) return;
  // Kept as given: position_note is not appended here, unlike in DeferError.
  g_state->deferred_error = std::string(report);
  g_state->deferred_note.clear();
}

}  // namespace vesk
