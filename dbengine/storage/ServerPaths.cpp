// File names of server sessions (see ServerPaths.h).
#include "dbengine/storage/ServerPaths.h"

#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>

namespace ostrak {

namespace {

std::string FolderOf(const std::string& path) {
  size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? std::string("./") : path.substr(0, slash + 1);
}

std::string NameOf(const std::string& path) {
  size_t slash = path.find_last_of("/\\");
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

bool PathInsideFolder(const std::string& fileName, const std::string& folder) {
  char inside[PATH_MAX], own[PATH_MAX];
  const std::string dir = FolderOf(fileName);
  if (realpath(dir.c_str(), inside) == nullptr || realpath(folder.c_str(), own) == nullptr) return false;
  const std::string resolved(inside), root(own);
  if (resolved != root && resolved.rfind(root + "/", 0) != 0) return false;
  const std::string name = NameOf(fileName);
  return !name.empty() && name != "." && name != "..";
}

bool IsSymbolicLink(const std::string& fileName) {
  struct stat st {};
  return lstat(fileName.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

}  // namespace ostrak
