// The preprocessor's expressions (%if, %elif, %assign, %rep, %rotate, %substr):
// 64-bit integers, numbers and quoted characters only, with NASM's operators
// and their order (lowest first): ?: || ^^ && comparisons | ^ & shifts + -
// * / // % %% and the unary - + ~ !.
#pragma once
#include <cstdint>
#include <string_view>

#include "preprocess/tokens.h"

namespace vesk {

// Evaluates tokens [from, to) (macros expanded already); `what` names the
// directive in the messages. Raises the error of an expression it cannot
// evaluate.
int64_t EvaluatePreprocessorExpression(const PLine& line, size_t from, size_t to, std::string_view what);

}  // namespace vesk
