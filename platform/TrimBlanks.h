// Blank trimming as the runtime's Trim does it: every character up to and
// including the blank (control characters too) goes at both ends. The one
// trimming rule of names, paths and texts throughout the code base.
#pragma once

#include <string_view>

namespace platform {

inline std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && static_cast<unsigned char>(s.front()) <= ' ') s.remove_prefix(1);
  while (!s.empty() && static_cast<unsigned char>(s.back()) <= ' ') s.remove_suffix(1);
  return s;
}

}  // namespace platform
