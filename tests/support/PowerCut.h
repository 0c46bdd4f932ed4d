// PowerCut: what a folder holds after a power cut at any point of a run.
//
// While a PowerCut lives, every file change the engine makes is recorded
// (platform::file_events). After(point) replays the first `point` changes
// over the folder as it was at the start, keeping only what a sync made
// durable: a file's bytes as of its last sync (nothing when never synced),
// and the folder's names as of its last folder sync (a create, rename or
// unlink after that is lost). Files in the folder at the start count as
// durable. Only one PowerCut records at a time.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <vector>

#include "platform/FileEvents.h"

namespace ostrak::testing {

class PowerCut {
 public:
  // `folder` ends with "/" (system text).
  explicit PowerCut(const std::string& folder);
  ~PowerCut();
  PowerCut(const PowerCut&) = delete;
  PowerCut& operator=(const PowerCut&) = delete;

  // Stops recording; the points recorded stay.
  void Stop();
  // The number of changes recorded: After takes 0 .. Points().
  size_t Points() const { return events_.size(); }
  // The folder's files (name -> bytes) after a cut right after change
  // `point`, the lock file left out.
  std::map<std::string, std::string> After(size_t point) const;
  // What change `point` (1-based) was, for messages.
  std::string Describe(size_t point) const;

 private:
  static void Record(const platform::file_events::Event& e);
  std::string folder_;
  std::map<std::string, std::string> start_;
  std::vector<platform::file_events::Event> events_;
  std::map<std::string, std::pair<uint64_t, uint64_t>> startIds_;
};

// Makes `folder` (system text, ending with "/") hold exactly `files`; a file
// already there is rewritten in place (same inode).
void PutFiles(const std::string& folder, const std::map<std::string, std::string>& files);

}  // namespace ostrak::testing
