// Engine text is Windows-1252; the operating system and the user interface
// speak UTF-8. These are the one conversion between them, used only at those
// edges. The five bytes Windows-1252 leaves unassigned map to the C1 controls
// of the same value, so every byte round-trips.
#pragma once

#include <string>
#include <string_view>

namespace platform {

std::string Cp1252ToUtf8(std::string_view text);
// False when `text` is not UTF-8 or holds a character Windows-1252 lacks;
// `out` is then incomplete.
bool Utf8ToCp1252(std::string_view text, std::string& out);
// As above, but each malformed sequence or missing character becomes '?'.
std::string Utf8ToCp1252Lossy(std::string_view text);

}  // namespace platform
