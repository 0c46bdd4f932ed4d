// TOstrakLeftoverSweep: removes what killed processes leave behind, at the
// next open of a database (its folder), the next backup to a folder, and the
// first session of a process (the temporary folder).
//
// What it removes, and the rule that keeps it from removing anything in use:
// - "~restore.<owner>.<n>.tmp" (a restore's private copies),
//   "~<lock file>.<owner>.<thread>.new" (a lock file being made) in a
//   database folder, and "~<backup>.<owner>.<n>.tmp" beside a backup: only
//   when that process no longer exists here, and (the system refuses it
//   otherwise) only when nobody has the file open. The owner is
//   "<process>@<host>" (OwnerTag): a folder shared by several machines keeps
//   the files of the others, whose process numbers mean nothing here. Names
//   from before the host was added ("<process>" alone) count as this
//   machine's.
// - "~<table>.swp" swap intents whose owner lock is free: the swap is
//   finished or undone (TOstrakSwapIntent::Recover); then "~new.<owner>.*"
//   and "~old.<owner>.*" (a swap's fresh and set-aside files) of processes
//   gone, unless an intent still there lists them.
// - "~....mjn" master journals: only when their owner lock is free and no
//   table journal names them (TOstrakMasterJournal::RemoveIfUnused); a
//   master's temporary "~....mjt" when its owner lock is free.
// - "<prefix><process>-XXXXXX" session folders in the temporary folder: only
//   folders of this account whose process no longer exists; only the plain
//   files in them (temporary tables) and the folder itself, links unfollowed.
#pragma once

#include <cstdint>
#include <string>

namespace ostrak {

class TOstrakLeftoverSweep {
 public:
  // The prefix of a session's private folder in the temporary folder.
  static constexpr const char* SessionFolderPrefix = "ostrak-";
  static constexpr const char* RestorePrefix = "~restore.";

  // Whether no process of that number exists on this machine.
  static bool ProcessGone(uint32_t pid);
  // "<process>@<host>": the owner part of this process's private file names.
  // The host is this machine's name with every character but ASCII letters,
  // digits and "-" turned into "-", so it holds no "." or "/".
  static std::string OwnerTag();
  // `folder` ends with the path delimiter.
  static void SweepDatabaseFolder(const std::string& folder, const std::string& lockFileName);
  static void SweepBackupTemporaries(const std::string& folder, const std::string& backupName);
  static void SweepSessionFolders(const std::string& tempFolder);
  // Removes a session folder (engine text): its plain entries (temporary
  // tables; links themselves, never what they point to), then the folder.
  static void RemoveSessionFolder(const std::string& path);
  // The process number right after `prefix` in `name` (digits up to a "." or
  // "-", or an owner tag of this machine up to a "."); 0 when `name` does not
  // have that form or was made on another machine.
  static uint32_t ProcessAfter(const std::string& name, const std::string& prefix);
};

}  // namespace ostrak
