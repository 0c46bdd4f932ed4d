// The rule for file names a server session is given (backup and restore
// files, import and export files): the file's folder must resolve inside the
// database's folder, and the last component must be a plain name. Local
// sessions keep full paths; the callers decide when the rule applies.
#pragma once

#include <string>

namespace ostrak {

// True when the folder of `fileName` resolves (symbolic links followed)
// inside `folder` or is `folder` itself, and the last component is neither
// empty, "." nor "..".
bool PathInsideFolder(const std::string& fileName, const std::string& folder);
// True when the last component of `fileName` is a symbolic link.
bool IsSymbolicLink(const std::string& fileName);

}  // namespace ostrak
