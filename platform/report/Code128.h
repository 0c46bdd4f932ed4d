// Code 128 in code set B: every printable ASCII character (32..126). A
// symbol is the start character, the data, the check character (start value
// plus each data value times its position, modulo 103) and the stop
// character, followed by nothing: the caller leaves the quiet zones.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

namespace report {

// Bar and space widths in modules, starting with a bar; nothing when the text
// is empty or holds a character outside code set B.
std::optional<std::vector<int>> EncodeCode128(std::string_view text);

// The check character's value for `text` in code set B (no range check).
int Code128CheckValue(std::string_view text);

// The six widths of symbol value 0..105 and the seven of the stop (106), for
// tests that check the table's own rules.
std::string_view Code128Pattern(int value);

}  // namespace report
