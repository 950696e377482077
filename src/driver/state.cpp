/*
 * Starts every thread on one shared state and resets whichever state the caller points at.
 */
#include "driver/state.h"

#include <iostream>

namespace vesk {

namespace {
AssemblerState main_state;
}  // namespace

constinit thread_local AssemblerState* g_state = &main_state;

void ResetState() {
  *g_state = AssemblerState{};
  // The assignment above left this null.
  g_state->messages = &std::cout;
  InitSymbolTable();
}

}  // namespace vesk
