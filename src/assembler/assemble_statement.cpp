/*
 * Routes one parsed statement, by its kind alone, to the handler that makes its bytes, and returns
 * that handler's line unchanged.
 */
#include "assembler/assembler.h"
#include "directives/directives.h"
#include "driver/error.h"

namespace vesk {

AssembledLine AssembleStatement(const Statement& s) {
  switch (s.kind) {
    case StatementKind::kInstruction: case StatementKind::kPrefixOnly: return AssembleInstruction(s);
    case StatementKind::kData: return DefineData(s);
    case StatementKind::kTimes: return HandleTimes(s);
    case StatementKind::kDesc: return HandleDesc(s);
    case StatementKind::kTss: return Handletss(s);
    case StatementKind::kReserve: return HandleReserve(s);
    case StatementKind::kAlign: return HandleAlign(s);
    case StatementKind::kIncbin: return HandleIncbin(s);
    case StatementKind::kAt: return HandleAt(s);
    case StatementKind::kIend: return HandleIend(s);
    // Accepted, unlike the kinds that reach the default: the line has size 0 and repeat 1, so its
    // count() is 0 bytes.
    case StatementKind::kEmpty: return AssembledLine{};
    default: ReportError("This statement cannot be repeated");
  }
}

}  // namespace vesk
