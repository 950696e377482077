#include "driver/state.h"

#include <iostream>

namespace vesk {

AssemblerState g_state;

void ResetState() {
  g_state = AssemblerState{};
  g_state.messages = &std::cout;
  InitSymbolTable();
}

}  // namespace vesk
