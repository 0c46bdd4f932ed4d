#include "laps/VersionText.h"

namespace laps {

TVersionTexts SplitFileVersion(const std::string& fileVersion) {
  const size_t dot = fileVersion.rfind('.');
  if (dot == std::string::npos) return {"", fileVersion};
  return {fileVersion.substr(0, dot), fileVersion.substr(dot + 1)};
}

}  // namespace laps
