// The rule for file names a server session is given (backup and restore
// files, import and export files): the file's folder must resolve inside the
// database's folder, and the last component must be a plain name. Local
// sessions keep full paths; the callers decide when the rule applies.
#pragma once

#include <string>
#include <vector>

namespace ostrak {

// True when the folder of `fileName` resolves (symbolic links followed)
// inside `folder` or is `folder` itself, and the last component is neither
// empty, "." nor "..".
bool PathInsideFolder(const std::string& fileName, const std::string& folder);
// True when the last component of `fileName` is a symbolic link.
bool IsSymbolicLink(const std::string& fileName);
// An import or export name of a server session resolved in `folder` (which
// ends with "/"): "" when the name is empty, absolute, has a ".." component,
// resolves to a folder outside `folder`, names a symbolic link or an existing
// file that is not a regular one, or names one of the engine's files (an
// extension of `extensions` or the lock file's name; compared without case).
std::string ConfineTransferFileName(const std::string& fileName, const std::string& folder,
                                    const std::vector<std::string>& extensions, const std::string& lockFileName);

}  // namespace ostrak
