// The test-only record of file changes. See FileEvents.h.
#include "platform/FileEvents.h"

#include <sys/stat.h>

#include <atomic>

namespace platform::file_events {

namespace {

std::atomic<Recorder> g_recorder{nullptr};

void Report(Event::Kind what, int fd, const std::string& path, int64_t offset = 0, const void* bytes = nullptr,
            size_t count = 0) {
  // Loaded once, so the null check and the call below use the same pointer even if SetRecorder
  // changes it in between.
  const Recorder recorder = g_recorder.load();
  if (recorder == nullptr) return;
  Event e;
  e.What = what;
  struct stat st {};
  // Without a descriptor (-1), or when fstat fails, Device and Inode stay 0 and the event is still
  // reported.
  if (fd >= 0 && fstat(fd, &st) == 0) {
    e.Device = st.st_dev;
    e.Inode = st.st_ino;
  }
  e.Path = path;
  e.Offset = offset;
  // Copies the bytes, so the event does not depend on the caller's buffer; the explicit count
  // keeps zero bytes inside the data.
  if (bytes != nullptr) e.Bytes.assign(static_cast<const char*>(bytes), count);
  recorder(e);
}

}  // namespace

void SetRecorder(Recorder recorder) { g_recorder.store(recorder); }

bool Recording() { return g_recorder.load() != nullptr; }

void Created(int fd, const std::string& path) { Report(Event::Kind::Create, fd, path); }

void Wrote(int fd, int64_t offset, const void* bytes, size_t count) {
  Report(Event::Kind::Write, fd, {}, offset, bytes, count);
}

void Truncated(int fd, int64_t size) { Report(Event::Kind::Truncate, fd, {}, size); }

void Synced(int fd) { Report(Event::Kind::Sync, fd, {}); }

void SyncedFolder(const std::string& path) { Report(Event::Kind::SyncFolder, -1, path); }

// Fills its own event because Report takes only one path; like Report, it builds nothing when no
// recorder is set.
void Renamed(const std::string& from, const std::string& to) {
  const Recorder recorder = g_recorder.load();
  if (recorder == nullptr) return;
  Event e;
  e.What = Event::Kind::Rename;
  e.Path = from;
  e.To = to;
  recorder(e);
}

void Unlinked(const std::string& path) { Report(Event::Kind::Unlink, -1, path); }

}  // namespace platform::file_events
