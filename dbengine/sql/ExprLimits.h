// Limits shared by the expression parts and the evaluator.
#pragma once

#include <cstdint>

namespace ostrak {

// Deepest expression accepted: nesting (parentheses, NOT, signs, function
// arguments, CASE) and operator chains count alike, so every recursive walk
// of a parsed tree stays within this many levels.
inline constexpr int32_t MaxExprNesting = 1000;
inline constexpr const char* ExprNestingMessage = "Expression nested too deeply";

// Largest text a REPEAT may produce (also the evaluator's cap).
inline constexpr int64_t MaxRepeatResultSize = 16 * 1024 * 1024;
inline constexpr const char* RepeatSizeMessage =
    "REPEAT result must not be larger than 16777216 bytes";

}  // namespace ostrak
