// TOstrakPrivateFiles: see the header for the rules kept.
#include "dbengine/storage/PrivateFiles.h"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>

#include "dbengine/core/EngineFile.h"
#include "dbengine/core/EngineManager.h"
#include "dbengine/core/SharedFileRegistry.h"
#include "dbengine/os/OsLayer.h"
#include "dbengine/storage/JournalFile.h"
#include "dbengine/storage/LeftoverSweep.h"
#include "platform/TextEncoding.h"
#include "platform/WinFile.h"

namespace ostrak {

TOstrakPrivateFiles::TOstrakPrivateFiles(TOstrakEngineManager& engine, bool inMemory)
    : engine_(engine), inMemory_(inMemory) {}

// Deletes each name still listed and ignores the outcome, so an operation that ends early is
// cleaned up too. Memory files go through the engine's registry, so the engine must outlive this
// object.
TOstrakPrivateFiles::~TOstrakPrivateFiles() {
  for (const auto& name : names_) {
    if (name.empty()) continue;
    if (inMemory_)
      SharedFiles(engine_).DeleteSharedFile(name, true);
    else
      OsDeleteFile(name);
  }
}

void TOstrakPrivateFiles::Add(const std::string& name) { names_.push_back(name); }

// Blanks the matching entries instead of erasing them; the destructor skips blanks. The match is
// exact, so the name must be spelled as it was in Add.
void TOstrakPrivateFiles::Forget(const std::string& name) {
  for (auto& n : names_)
    if (n == name) n.clear();
}

std::string TOstrakPrivateFiles::Create(TOstrakEngineManager& engine, const std::string& folder,
                                        const std::string& prefix, uint32_t mode, bool inMemory) {
  for (uint32_t n = 0; n < 1000; ++n) {
    std::string name =
        folder + prefix + TOstrakLeftoverSweep::OwnerTag() + "." + std::to_string(n) + ".tmp";
    if (inMemory) {
      TOstrakEngineFile file(&engine);
      file.FileName = name;
      file.InMemory = true;
      if (file.FileExists()) continue;
      file.CreateFile();
      file.Close();
      return name;
    }
    int fd = TOstrakJournalFile::CreateExclusive(name, mode);
    if (fd >= 0) {
      close(fd);
      return name;
    }
    // A taken name moves on to the next number: with 0 and 1 in use, the file gets 2. Another
    // error is not about the number, so the loop ends at once and the error is kept for the
    // caller.
    if (errno != EEXIST) {
      platform::SetLastWinErrorFromErrno(errno);
      return {};
    }
  }
  return {};
}

std::string TOstrakPrivateFiles::FreeStem(TOstrakEngineManager& engine, const std::string& folder,
                                          const std::string& prefix, const std::vector<std::string>& exts,
                                          bool inMemory) {
  TOstrakSharedFileRegistry registry = SharedFiles(engine);
  for (uint32_t n = 0; n < 1000; ++n) {
    const std::string stem = folder + prefix + TOstrakLeftoverSweep::OwnerTag() + "." + std::to_string(n);
    bool free = true;
    // One existing extension rules out the whole stem, so the files made under it can share a
    // number. Nothing is created here, so the stem is not reserved.
    for (const std::string& ext : exts) free = free && !registry.FileExists(stem + ext, inMemory, false);
    if (free) return stem;
  }
  return {};
}

void TOstrakPrivateFiles::SyncFolder(const std::string& folder) {
  TOstrakJournalFile::SyncFolderOf(folder);
}

bool TOstrakPrivateFiles::SyncFile(const std::string& name) {
  const int32_t handle = OsOpenFile(name, true, false, false, false);
  if (handle < 0) return false;
  const bool synced = OsFlushFile(handle);
  OsCloseFile(handle);
  return synced;
}

bool TOstrakPrivateFiles::SwapIn(const std::string& fresh, const std::string& target,
                                 int32_t& hold) {
  auto release = [&] {
    if (hold >= 0) OsCloseFile(hold);
    hold = -1;
  };
  // An exchange needs both names to exist, so a missing target takes a plain rename. With a hold,
  // the target is taken to exist and is not looked up.
  if (hold < 0 && !OsFileExists(target)) return OsRenameFile(fresh, target);
  if (renameat2(AT_FDCWD, platform::Cp1252ToUtf8(fresh).c_str(), AT_FDCWD,
                platform::Cp1252ToUtf8(target).c_str(), RENAME_EXCHANGE) == 0) {
    // The hold lasts until the exchange is done. Releasing it also sets it to -1, so the caller
    // does not close the handle a second time.
    release();
    OsDeleteFile(fresh);  // now the old file
    return true;
  }
  // Any failed exchange comes here. This process's own handle must go first, or the delete below
  // would be refused because of it.
  release();
  if (!OsDeleteFile(target)) return false;  // refused while open anywhere
  return OsRenameFile(fresh, target);
}

bool TOstrakPrivateFiles::SwapInMemory(TOstrakEngineManager& engine, const std::string& fresh,
                                       const std::string& target,
                                       std::unique_ptr<TOstrakEngineFile>& hold) {
  TOstrakSharedFileRegistry registry = SharedFiles(engine);
  // The hold is this process's own use of the target, so it ends before the delete.
  hold.reset();
  if (registry.FileExists(target, true, false) && registry.DeleteSharedFile(target, true) < 0)
    return false;
  return registry.RenameSharedFile(fresh, true, target) >= 0;
}

}  // namespace ostrak
