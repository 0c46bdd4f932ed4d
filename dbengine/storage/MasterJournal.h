// TOstrakMasterJournal: the journal that makes a transaction over several
// tables commit all of them or none.
//
// Each table the commit writes keeps its own journal (TOstrakTableJournal),
// which names this master journal; the master lists those table journals.
// Removing the master is the commit point of the whole transaction: before
// it, every table journal is hot and a crash rolls all the tables back;
// after it, every table journal is stale and is only removed.
//
// File "~<process>.<counter>.<random>.mjn" in the database folder
// (little-endian): "OSTRAKM1", u32 count, then per table journal u16 length
// and its file name (same folder), then u32 CRC-32 of everything before.
//
// Rules kept:
// - The master exists, complete (and with sync on disk, folder included),
//   before any table journal names it.
// - Its writer holds the owner lock of the file while it commits; a master
//   whose lock is free and that no table journal names any more is a
//   leftover and is removed.
// - Names read from files (a table journal's master, a master's journals)
//   are used only when they are one name of the engine's own form in the
//   same folder; a file is removed as a master only when it reads as one.
//   A planted file can so never make the engine touch another folder.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "dbengine/storage/JournalFile.h"

namespace ostrak {

class TOstrakMasterJournal {
 public:
  static constexpr const char* MasterExtension = ".mjn";
  // A master being written; it takes MasterExtension once whole.
  static constexpr const char* MasterTempExtension = ".mjt";

  TOstrakMasterJournal() = default;
  TOstrakMasterJournal(const TOstrakMasterJournal&) = delete;
  TOstrakMasterJournal& operator=(const TOstrakMasterJournal&) = delete;

  // Makes the master in `folder` (ending with "/") listing the table
  // journals' file names. False (errno set) when it cannot be made.
  bool Create(const std::string& folder, const std::vector<std::string>& journals, bool sync,
              uint32_t mode);
  // The master's file name ("" before Create).
  const std::string& Name() const { return name_; }
  bool Active() const { return file_.IsOpen(); }
  // The commit point: the master goes (with sync, its folder is synced).
  // False only when it could not be removed (nothing is committed then).
  bool Commit();
  // The commit did not happen and every table journal was rolled back.
  void Discard();
  // Stops using the master without removing it (a table journal that could
  // not be rolled back still needs it).
  void Abandon();

  // Whether `name` has the form Create gives a master's file name: one name,
  // no folder, "~<digits>.<digits>.<8 hex digits>.mjn".
  static bool IsMasterName(const std::string& name);
  // The table journal names a master lists; false when unreadable or when a
  // name is not a table journal's name in the same folder.
  static bool ReadJournals(const std::string& path, std::vector<std::string>& journals);
  // Removes the master at `path` when it reads as a master, its writer is
  // gone and none of the journals it lists names it any more.
  static void RemoveIfUnused(const std::string& path);
  // Removes a master temporary whose writer is gone (its owner lock free).
  static void RemoveTempIfAbandoned(const std::string& path);

 private:
  TOstrakJournalFile file_;
  std::string name_;
  bool sync_ = false;
};

}  // namespace ostrak
