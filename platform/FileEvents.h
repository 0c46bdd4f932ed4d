// FileEvents: a test-only record of every change the engine makes to files on
// disk (creates, writes, cuts, syncs, renames, unlinks, folder syncs), so a
// test can rebuild a folder as a power cut at any point would leave it.
//
// Rules kept: with no recorder set (always outside tests) every report is
// one atomic load and nothing else. Paths are the system's (UTF-8); files
// written through a descriptor are named by device and inode. A report
// follows the change it describes, and only a change that succeeded.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace platform::file_events {

struct Event {
  enum class Kind : uint8_t { Create, Write, Truncate, Sync, SyncFolder, Rename, Unlink };
  Kind What = Kind::Write;
  uint64_t Device = 0, Inode = 0;  // Create, Write, Truncate, Sync
  std::string Path, To;            // Create, SyncFolder, Rename (Path to To), Unlink
  int64_t Offset = 0;              // Write: where; Truncate: the new size
  std::string Bytes;               // Write
};

using Recorder = void (*)(const Event&);
// Tests only: every later change is reported to `recorder` (null: none).
void SetRecorder(Recorder recorder);
bool Recording();

void Created(int fd, const std::string& path);
void Wrote(int fd, int64_t offset, const void* bytes, size_t count);
void Truncated(int fd, int64_t size);
void Synced(int fd);
void SyncedFolder(const std::string& path);
void Renamed(const std::string& from, const std::string& to);
void Unlinked(const std::string& path);

}  // namespace platform::file_events
