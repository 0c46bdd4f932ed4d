// Leftovers of killed processes. See LeftoverSweep.h.
#include "dbengine/storage/LeftoverSweep.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "dbengine/os/OsLayer.h"
#include "dbengine/storage/MasterJournal.h"
#include "dbengine/storage/SwapIntent.h"
#include "platform/TextEncoding.h"

namespace ostrak {

namespace {

bool EndsWith(const std::string& s, const std::string& tail) {
  // The length test comes first because the subtraction would wrap around for a name shorter than
  // the tail.
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// Removes `name` (engine text, in `folder`) when the process in it is gone;
// the system refuses a file somebody has open.
void RemoveIfOrphan(const std::string& folder, const std::string& name, uint32_t pid) {
  // A pid of 0 is ProcessAfter's answer for a name it cannot attribute to a process of this
  // machine; such files stay.
  if (pid != 0 && TOstrakLeftoverSweep::ProcessGone(pid)) OsDeleteFile(folder + name);
}

bool IsSwapFile(const std::string& name) {
  // rfind with position 0 tests only the start of the name, so it serves as a prefix check.
  return name.rfind(TOstrakSwapIntent::FreshPrefix, 0) == 0 || name.rfind(TOstrakSwapIntent::AsidePrefix, 0) == 0;
}

// Finishes or undoes the swaps killed processes left; the names the intents
// still there list (their swap runs, or could not be settled) stay.
std::vector<std::string> SettleSwaps(const std::string& folder, const std::vector<std::string>& names) {
  std::vector<std::string> keep;
  for (const auto& name : names) {
    if (!EndsWith(name, TOstrakSwapIntent::Extension)) continue;
    // Recover runs before NamesIn so that an intent it settles no longer protects its files, while
    // one still in place adds its names to keep.
    TOstrakSwapIntent::Recover(folder + name);
    TOstrakSwapIntent::NamesIn(folder + name, keep);
  }
  return keep;
}

}  // namespace

void TOstrakLeftoverSweep::RemoveSessionFolder(const std::string& enginePath) {
  const std::string path = platform::Cp1252ToUtf8(enginePath);
  // O_NOFOLLOW makes a link in the folder's place fail here, so nothing behind it is emptied.
  int dirFd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dirFd < 0) return;
  DIR* dir = fdopendir(dirFd);
  if (dir == nullptr) {
    // Only a failed fdopendir leaves the descriptor to be closed here; afterwards it belongs to
    // dir and closedir closes it.
    close(dirFd);
    return;
  }
  std::vector<std::string> names;
  while (dirent* entry = readdir(dir))
    if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
      names.emplace_back(entry->d_name);
  // The names are collected first because removing entries during readdir makes its results
  // unreliable. Flag 0 refuses subfolders, and a link is removed itself. If anything remains,
  // rmdir fails and the folder stays.
  for (const auto& name : names) unlinkat(dirfd(dir), name.c_str(), 0);
  closedir(dir);
  rmdir(path.c_str());
}

bool TOstrakLeftoverSweep::ProcessGone(uint32_t pid) {
  // 0 must not reach kill, where it means the caller's whole process group.
  if (pid == 0 || pid == OsGetProcessId()) return false;
  // Signal 0 only tests for existence. Only ESRCH means gone; a process of another account gives
  // EPERM and counts as alive.
  return kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
}

std::string TOstrakLeftoverSweep::OwnerTag() {
  // Worked out once per process, while the process number is read at each call. A host "db_1.lan"
  // in process 4711 gives "4711@db-1-lan".
  static const std::string host = [] {
    char name[256] = {};
    // The last byte is kept out of the call, so the zeroed buffer stays terminated even when a
    // long name is cut.
    if (gethostname(name, sizeof name - 1) != 0) name[0] = '\0';
    std::string text(name);
    for (char& c : text)
      if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) c = '-';
    return text.empty() ? std::string("-") : text;
  }();
  return std::to_string(OsGetProcessId()) + "@" + host;
}

uint32_t TOstrakLeftoverSweep::ProcessAfter(const std::string& name, const std::string& prefix) {
  if (name.size() <= prefix.size() || name.compare(0, prefix.size(), prefix) != 0) return 0;
  uint64_t pid = 0;
  size_t at = prefix.size();
  for (; at < name.size() && name[at] >= '0' && name[at] <= '9'; ++at) {
    pid = pid * 10 + static_cast<uint64_t>(name[at] - '0');
    // Checked after each digit, so a long run of digits can neither overflow the sum nor pass as a
    // valid pid_t.
    if (pid > 0x7FFFFFFF) return 0;
  }
  // No digits at all, or nothing after them, is not the expected form; this also keeps name[at]
  // within the text below.
  if (at == prefix.size() || at == name.size()) return 0;
  if (name[at] == '@') {
    // Only a tag of this machine names a process ProcessGone can judge.
    const std::string tag = OwnerTag();
    const size_t host = tag.find('@');
    // Compares from the "@" on, so the process numbers may differ but the host must match. On host
    // "db-1", "~restore.4711@db-1.2.tmp" gives 4711; the "." demanded next keeps "db-10" from
    // matching.
    if (name.compare(at, tag.size() - host, tag, host) != 0) return 0;
    at += tag.size() - host;
    if (at == name.size() || name[at] != '.') return 0;
  }
  if (name[at] != '.' && name[at] != '-') return 0;
  return static_cast<uint32_t>(pid);
}

void TOstrakLeftoverSweep::SweepDatabaseFolder(const std::string& folder,
                                               const std::string& lockFileName) {
  std::vector<std::string> names;
  OsListFiles(names, folder + "~*", true);
  // Swaps are settled before anything is deleted, because finishing or undoing one may need the
  // very files the loop below would treat as orphans.
  const std::vector<std::string> keep = SettleSwaps(folder, names);
  const std::string lockTemp = "~" + lockFileName + ".";
  for (const auto& name : names) {
    if (std::find(keep.begin(), keep.end(), name) != keep.end()) continue;
    if (IsSwapFile(name)) {
      // A name can start with only one of the two prefixes, so at least one term is 0 and the sum
      // is the process number, or 0 when neither fits.
      RemoveIfOrphan(folder, name, ProcessAfter(name, TOstrakSwapIntent::FreshPrefix) +
                                       ProcessAfter(name, TOstrakSwapIntent::AsidePrefix));
    } else if (EndsWith(name, TOstrakMasterJournal::MasterExtension)) {
      TOstrakMasterJournal::RemoveIfUnused(folder + name);
    } else if (EndsWith(name, TOstrakMasterJournal::MasterTempExtension)) {
      TOstrakMasterJournal::RemoveTempIfAbandoned(folder + name);
    } else if (EndsWith(name, ".tmp")) {
      RemoveIfOrphan(folder, name, ProcessAfter(name, RestorePrefix));
    } else if (EndsWith(name, ".new")) {
      // The lock file's own name is part of the prefix, so a ".new" file made for anything else
      // gives 0 and is left alone.
      RemoveIfOrphan(folder, name, ProcessAfter(name, lockTemp));
    }
  }
}

void TOstrakLeftoverSweep::SweepBackupTemporaries(const std::string& folder,
                                                  const std::string& backupName) {
  std::vector<std::string> names;
  // The backup's name is in the prefix, so temporaries of other backups in the same folder are not
  // touched.
  const std::string prefix = "~" + backupName + ".";
  OsListFiles(names, folder + "~*", true);
  for (const auto& name : names)
    if (EndsWith(name, ".tmp")) RemoveIfOrphan(folder, name, ProcessAfter(name, prefix));
}

void TOstrakLeftoverSweep::SweepSessionFolders(const std::string& tempFolder) {
  const std::string folder = platform::Cp1252ToUtf8(tempFolder);
  DIR* dir = opendir(folder.c_str());
  if (dir == nullptr) return;
  std::vector<std::string> orphans;
  while (dirent* entry = readdir(dir)) {
    const std::string name = entry->d_name;
    const uint32_t pid = ProcessAfter(name, SessionFolderPrefix);
    // The character after the number must be "-", which excludes "." and "@" forms. Leading zeros
    // fail too: "ostrak-007-x" gives 7, one digit long, and the character after one digit is "0".
    if (pid == 0 || name[std::strlen(SessionFolderPrefix) + std::to_string(pid).size()] != '-')
      continue;
    struct stat st {};
    if (fstatat(dirfd(dir), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode) ||
        st.st_uid != geteuid())
      continue;
    // Only noted here and removed after closedir, so the temporary folder does not change while it
    // is being read. The plain joining means tempFolder must end with the path delimiter.
    if (ProcessGone(pid)) orphans.push_back(folder + name);
  }
  closedir(dir);
  // RemoveSessionFolder converts its path itself, so the converted folder part is cut off and the
  // original tempFolder put back in front.
  for (const auto& path : orphans) RemoveSessionFolder(tempFolder + path.substr(folder.size()));
}

}  // namespace ostrak
