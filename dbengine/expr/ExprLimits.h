// Limits shared by the expression parts and the evaluator.
//
// A text either parses within these limits or raises one of their fixed
// messages, whatever it holds: the node and byte budgets keep parse time and
// memory linear in what was asked, the height keeps every recursive walk of a
// parsed tree within a known depth.
#pragma once

#include <cstdint>

namespace ostrak {

// Highest tree accepted: the nodes on the longest path from the root to a
// leaf, whatever made them (operator chains, signs, function arguments, type
// arguments, CASE). The parser measures it once on each tree it returns, so
// every recursive walk of a parsed tree (verify, copy, print, compare, the
// structural tests) stays within this many levels; the verifier's "= TRUE"
// adds at most one more. Parentheses add no node but count towards the
// parser's own recursion, which has the same bound. The recursive routines
// keep the frames they recurse through small, so that a text and its tree at
// this height are parsed, verified and evaluated on a worker thread's stack.
inline constexpr int32_t MaxExprNesting = 1000;
inline constexpr const char* ExprNestingMessage = "Expression nested too deeply";

// Nodes one loaded text may make, counting every node the parser creates or
// copies (the operand of a simple CASE is copied into each WHEN) for all the
// expressions read from that text. A real filter or statement has tens to a
// few thousand nodes; at about 0.4 KB a node this caps a parse near 100 MB.
inline constexpr int64_t MaxExprNodes = 250000;
// Bytes of names and values the nodes of one text may hold together (the
// same copies counted again), so that copies of a long literal or the names
// of nested signs cannot multiply a short text into gigabytes.
inline constexpr int64_t MaxExprTextBytes = 64 * 1024 * 1024;
inline constexpr const char* ExprSizeMessage = "Expression too large";

// Largest text a REPEAT, a "+" or a CONCAT may produce (also the evaluator's
// cap). Sizes are computed in 64 bits and checked before any buffer grows.
inline constexpr int64_t MaxTextResultSize = 16 * 1024 * 1024;
inline constexpr const char* TextSizeMessage = "Text result must not be larger than 16777216 bytes";

// Value buffers one verification may size above the default 1024 bytes, all
// nodes together, so that no text can make the verifier ask for gigabytes.
inline constexpr int64_t MaxExprValueBytes = 64 * 1024 * 1024;
inline constexpr const char* ValueBytesMessage = "Expression values must not take more than 67108864 bytes";

}  // namespace ostrak
