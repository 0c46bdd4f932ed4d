// The program's version: a four-part text set by the build, shown as the
// version (before its last ".") and the build number (after it).
#pragma once

#include <string>

namespace laps {

struct TVersionTexts {
  std::string versionText;
  std::string buildText;
};

// Without a "." the version text is empty and the build text the whole.
TVersionTexts SplitFileVersion(const std::string& fileVersion);

// The program's own version, "major.minor.patch.build".
const char* FileVersion();

}  // namespace laps
