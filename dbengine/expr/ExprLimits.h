// Limits shared by the expression parts and the evaluator.
#pragma once

#include <cstdint>

namespace ostrak {

// Deepest expression accepted: nesting (parentheses, NOT, signs, function
// arguments, CASE) and operator chains count alike, so every recursive walk
// of a parsed tree stays within this many levels.
inline constexpr int32_t MaxExprNesting = 1000;
inline constexpr const char* ExprNestingMessage = "Expression nested too deeply";

// Largest text a REPEAT, a "+" or a CONCAT may produce (also the evaluator's
// cap). Sizes are computed in 64 bits and checked before any buffer grows.
inline constexpr int64_t MaxTextResultSize = 16 * 1024 * 1024;
inline constexpr const char* TextSizeMessage = "Text result must not be larger than 16777216 bytes";

// Value buffers one verification may size above the default 1024 bytes, all
// nodes together, so that no text can make the verifier ask for gigabytes.
inline constexpr int64_t MaxExprValueBytes = 64 * 1024 * 1024;
inline constexpr const char* ValueBytesMessage = "Expression values must not take more than 67108864 bytes";

}  // namespace ostrak
