// TOstrakPrivateFiles: the files an operation makes or sets aside under
// names of its own before they take a final name (backup and restore copies,
// the files of a table being replaced), and the steps that put them in place.
//
// Rules kept:
// - A private file is made new, never over an existing one, with the
//   permission bits of the file it will replace; in memory it is a memory
//   file of the engine's registry.
// - Every name added is removed when the object ends, unless forgotten
//   first: a failed operation leaves no private file behind.
// - SwapIn never leaves the target missing while the exchange works; a
//   target open elsewhere is refused and nothing changes.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace ostrak {

class TOstrakEngineManager;
class TOstrakEngineFile;

class TOstrakPrivateFiles {
 public:
  TOstrakPrivateFiles(TOstrakEngineManager& engine, bool inMemory);
  ~TOstrakPrivateFiles();
  TOstrakPrivateFiles(const TOstrakPrivateFiles&) = delete;
  TOstrakPrivateFiles& operator=(const TOstrakPrivateFiles&) = delete;

  void Add(const std::string& name);
  void Forget(const std::string& name);

  // Makes a new, empty file named `prefix` + the owner tag (the process and
  // the host, TOstrakLeftoverSweep::OwnerTag) + "." + a counter + ".tmp"
  // in `folder`, with the permission bits `mode`; empty (last error set)
  // when none can be made.
  static std::string Create(TOstrakEngineManager& engine, const std::string& folder,
                            const std::string& prefix, uint32_t mode, bool inMemory);
  // `folder` + `prefix` + the process + "." + a counter, under which no file
  // of any of `exts` exists; empty when none is free.
  static std::string FreeStem(TOstrakEngineManager& engine, const std::string& folder,
                              const std::string& prefix, const std::vector<std::string>& exts,
                              bool inMemory);
  // Puts `fresh` under `target`. An existing target is exchanged atomically
  // and its old bytes deleted; where the file system cannot exchange, a
  // target that nobody has open is deleted first. `hold` is this process's
  // exclusive handle on the target (-1: none), closed once the old file is
  // out of the way. False with nothing changed when the target is open
  // elsewhere or the exchange is refused.
  static bool SwapIn(const std::string& fresh, const std::string& target, int32_t& hold);
  // The same for memory files: the held target is let go, deleted and the
  // fresh file renamed into its place.
  static bool SwapInMemory(TOstrakEngineManager& engine, const std::string& fresh,
                           const std::string& target, std::unique_ptr<TOstrakEngineFile>& hold);
  // Makes the folder's renames and deletions durable (errors ignored: the
  // files themselves are already synced).
  static void SyncFolder(const std::string& folder);
  // Makes a closed file's bytes durable; false when it cannot be opened or
  // the system refuses.
  static bool SyncFile(const std::string& name);

 private:
  TOstrakEngineManager& engine_;
  bool inMemory_;
  std::vector<std::string> names_;
};

}  // namespace ostrak
