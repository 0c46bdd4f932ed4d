// TOstrakSwapIntent: the record that makes a table's file swap (optimize,
// alter, upgrade, restore) finish or undo whole after a kill or a power cut.
//
// The new files wait under private names in the table's folder ("fresh"),
// synced. Before the first table file moves, the intent is written and
// synced (folder included); then every old file moves to its "aside" name,
// then every fresh file takes the table's name; then the folder is synced,
// the table journal goes, the aside files unless kept (backups and upgrade
// files are), and last the intent (folder synced again).
//
// File "~<table>.swp" in the table's folder (little-endian): "OSTRAKS1",
// u8 flags (1: aside files are kept), u8 file count N (1..3), per file three
// names - target, fresh ("" when the new set lacks that file), aside - each
// u16 length and one path component; then the table journal's name the same
// way; then u32 CRC-32 of everything before.
//
// Recovery (the table's next open, or the folder's leftover sweep), only
// when the writer's owner lock on the intent is free:
// - every fresh file still there: no new file has moved in, so each old file
//   whose target is missing moves back from its aside name, and the fresh
//   files are deleted; the journal stays (it belongs to the old files);
// - else the swap had begun moving new files in, and the old ones were all
//   aside: the remaining fresh files take their targets, the journal goes,
//   aside files not kept are deleted.
// Then the intent goes. A record that does not parse was never complete, so
// no file had moved yet: it is only removed. A rename that fails leaves the
// intent for the next try.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace ostrak {

class TOstrakSwapIntent {
 public:
  static constexpr const char* Extension = ".swp";
  static constexpr const char* FreshPrefix = "~new.";
  static constexpr const char* AsidePrefix = "~old.";

  struct TFile {
    std::string Target, Fresh, Aside;  // names in the folder
  };
  enum class TRecovery : uint8_t { None, Done, Busy, Failed };
  enum class TOutcome : uint8_t { Swapped, Undone, Stranded };
  // The moves of a run (engine paths); true when done.
  using TRename = std::function<bool(const std::string& from, const std::string& to)>;
  using TRemove = std::function<bool(const std::string& path)>;

  // The intent's path for a table given by its data file's path.
  static std::string PathFor(const std::string& dataFile);

  // Runs the swap of `files` in `folder` (ending with "/") under an intent
  // at `intentPath`. Undone: a move was refused (or the intent could not be
  // made) and every move was put back; the fresh files are still the
  // caller's. Stranded: a move back failed too; the intent stays for
  // recovery and nothing may be deleted.
  static TOutcome Run(const std::string& intentPath, const std::string& folder,
                      const std::vector<TFile>& files, const std::string& journal, bool keepAside,
                      const TRename& rename, const TRemove& remove);

  // Finishes or undoes the swap an intent left (see above).
  static TRecovery Recover(const std::string& intentPath);
  // The names an intent lists (for the sweep, which keeps them); false when
  // it does not parse.
  static bool NamesIn(const std::string& intentPath, std::vector<std::string>& names);
};

}  // namespace ostrak
