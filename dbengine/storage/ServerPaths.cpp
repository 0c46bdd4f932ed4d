// File names of server sessions (see ServerPaths.h).
#include "dbengine/storage/ServerPaths.h"

#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>

#include "dbengine/os/OsLocale.h"

namespace ostrak {

namespace {

// Keeps the closing slash, and gives "./" for a bare name so that realpath has a folder to
// resolve.
std::string FolderOf(const std::string& path) {
  size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? std::string("./") : path.substr(0, slash + 1);
}

std::string NameOf(const std::string& path) {
  size_t slash = path.find_last_of("/\\");
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool EndsWithIgnoreCase(const std::string& text, const std::string& tail) {
  // An empty tail matches nothing; otherwise an empty extension would refuse every name.
  return !tail.empty() && text.size() >= tail.size() &&
         CompareTextIgnoreCase(text.substr(text.size() - tail.size()), tail) == 0;
}

// Compares whole components, so "a/../b" is caught while "a..b" passes.
bool HasParentComponent(const std::string& name) {
  size_t start = 0;
  while (start <= name.size()) {
    const size_t end = name.find_first_of("/\\", start);
    const std::string part = name.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (part == "..") return true;
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return false;
}

}  // namespace

bool PathInsideFolder(const std::string& fileName, const std::string& folder) {
  char inside[PATH_MAX], own[PATH_MAX];
  const std::string dir = FolderOf(fileName);
  // Only the folder is resolved, as the file itself may not exist yet; realpath fails for a
  // missing folder, which is then refused.
  if (realpath(dir.c_str(), inside) == nullptr || realpath(folder.c_str(), own) == nullptr) return false;
  const std::string resolved(inside), root(own);
  // The added slash keeps siblings out: with root "/data/db", "/data/db/x" passes and "/data/db2"
  // does not.
  if (resolved != root && resolved.rfind(root + "/", 0) != 0) return false;
  const std::string name = NameOf(fileName);
  return !name.empty() && name != "." && name != "..";
}

bool IsSymbolicLink(const std::string& fileName) {
  struct stat st {};
  return lstat(fileName.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

std::string ConfineTransferFileName(const std::string& fileName, const std::string& folder,
                                    const std::vector<std::string>& extensions, const std::string& lockFileName) {
  if (fileName.empty() || folder.empty() || fileName[0] == '/' || fileName[0] == '\\') return {};
  if (HasParentComponent(fileName)) return {};
  std::string relative = fileName;
  // FolderOf splits at "/" only, so without this step the "sub" in "sub\x.csv" would not be
  // resolved as a folder.
  for (char& c : relative) {
    if (c == '\\') c = '/';
  }
  const std::string path = folder + relative;
  if (!PathInsideFolder(path, folder)) return {};
  struct stat st {};
  // lstat does not follow links, so a link is refused even when it points to a regular file; a
  // name not yet in use passes.
  if (lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) return {};
  const std::string name = NameOf(path);
  if (CompareTextIgnoreCase(name, lockFileName) == 0) return {};
  for (const auto& extension : extensions) {
    if (EndsWithIgnoreCase(name, extension)) return {};
  }
  return path;
}

}  // namespace ostrak
