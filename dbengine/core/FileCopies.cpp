// The five copy routines of the shared-file registry: whole files into copy
// streams (raw, or compressed in 64 KB chunks) and back.
//
// Rules kept here:
// - The copy's own file is locked for the whole run, then the other file;
//   registry locks are taken only by the create/open before and the close
//   after, never while a file lock is held.
// - Every transfer is checked: a short or failed write raises 9218 with the
//   destination's name, a failed read 9217 with the source's name, so a full
//   disk or an unreadable source never passes for a finished copy.
// - A stream is outside input: a block length below 1 or above 131072, a
//   partial length or block, or a block that inflates beyond 64 KB or beyond
//   what is still expected raises 15002; input that ends before the expected
//   Count raises 9217.
// - A copy into a file replaces its contents: the file is cut where the
//   copied data ends.
#include <algorithm>
#include <cstring>
#include <vector>

#include "dbengine/core/EngineErrorCodes.h"
#include "dbengine/core/EngineManager.h"
#include "dbengine/core/SharedFileRegistry.h"
#include "dbengine/core/SharedFiles.h"
#include "dbengine/util/Compression.h"

namespace ostrak {

const TOstrakMD5Digest& CompressionMarker() {
  static const TOstrakMD5Digest marker = [] {
    TOstrakMD5Digest d{};
    MD5DigestOfStr(CompressionMarkerText, d);
    return d;
  }();
  return marker;
}

namespace {

constexpr int32_t MarkerSize = 16;

// Holds a file's FileLock for a scope.
class FileLockGuard {
 public:
  explicit FileLockGuard(TOstrakFile* file) : file_(file) { file_->Lock(); }
  ~FileLockGuard() { file_->Unlock(); }
  FileLockGuard(const FileLockGuard&) = delete;
  FileLockGuard& operator=(const FileLockGuard&) = delete;

 private:
  TOstrakFile* file_;
};

// A malloc block from the compression service, freed on every path.
struct ServiceBlock {
  void* Data = nullptr;
  ~ServiceBlock() { FreeMemAndNil(Data); }
};

class ProgressReporter {
 public:
  ProgressReporter(const TOstrakCopyProgress& progress, const std::string& name, uint16_t step)
      : progress_(progress), name_(name), step_(step) {}

  void Start(int64_t total) {
    total_ = total;
    Report(0);
  }
  void Update(int64_t done) {
    if (!progress_) return;
    // A total of 0 has no percentages between 0 and 100.
    if (total_ <= 0) return;
    double p = static_cast<double>(done) * 100.0 / static_cast<double>(total_);
    uint16_t percent = p >= 100.0 ? 100 : (p <= 0.0 ? 0 : static_cast<uint16_t>(p));
    if (percent >= last_ + step_) Report(percent);
  }
  void Finish() { Report(100); }

 private:
  void Report(uint16_t percent) {
    last_ = percent;
    if (progress_) progress_(name_, percent);
  }

  const TOstrakCopyProgress& progress_;
  const std::string& name_;
  uint16_t step_;
  int64_t total_ = 0;
  int32_t last_ = 0;
};

class Copier {
 public:
  explicit Copier(TOstrakEngineManager* manager) : manager_(manager) {}

  int32_t ReadSome(TOstrakFile* file, int32_t handle, void* buffer, int32_t count) {
    int32_t r = file->Read(static_cast<uint32_t>(handle), buffer, count);
    if (r < 0) manager_->RaiseError(OSTRAK_READERR, {}, {}, {}, file->FileName);
    return r;
  }

  void WriteAll(TOstrakFile* file, int32_t handle, const void* buffer, int32_t count) {
    if (count <= 0) return;
    int32_t w = file->Write(static_cast<uint32_t>(handle), buffer, count);
    if (w != count) manager_->RaiseError(OSTRAK_WRITEERR, {}, {}, {}, file->FileName);
  }

  // Cuts `file` at its position; a refused cut is a failed write.
  void Truncate(TOstrakFile* file, int32_t handle) {
    if (file->Write(static_cast<uint32_t>(handle), nullptr, 0) != 0)
      manager_->RaiseError(OSTRAK_WRITEERR, {}, {}, {}, file->FileName);
  }

  [[noreturn]] void Damaged() { manager_->RaiseError(OSTRAK_UNCOMPRESS); }
  [[noreturn]] void EndedEarly(TOstrakFile* file) {
    manager_->RaiseError(OSTRAK_READERR, {}, {}, {}, file->FileName);
  }

  // Writes the whole of `source` as a stream at `dest`'s position.
  void ToStream(TOstrakFile* source, int32_t sourceHandle, TOstrakFile* dest, int32_t destHandle,
                uint8_t level, const TOstrakCopyProgress& progress, uint16_t step) {
    FileLockGuard sourceLock(source);
    FileLockGuard destLock(dest);
    ProgressReporter reporter(progress, source->FileName, step);
    uint32_t sh = static_cast<uint32_t>(sourceHandle);
    int64_t total = source->Seek(sh, 2, 0);
    source->Seek(sh, 0, 0);
    reporter.Start(total);
    if (level > 0) {
      uint8_t header[MarkerSize + 1];
      std::memcpy(header, CompressionMarker().data(), MarkerSize);
      header[MarkerSize] = level;
      WriteAll(dest, destHandle, header, sizeof(header));
    }
    std::vector<uint8_t> buffer(CopyBlockSize);
    int64_t done = 0;
    for (;;) {
      int32_t n = ReadSome(source, sourceHandle, buffer.data(), CopyBlockSize);
      if (n > 0) {
        if (level > 0) {
          ServiceBlock packed;
          int32_t packedBytes = 0;
          manager_->CompressBuffer(buffer.data(), n, level, packed.Data, packedBytes);
          uint8_t length[4];
          for (int i = 0; i < 4; ++i)
            length[i] = static_cast<uint8_t>(static_cast<uint32_t>(packedBytes) >> (8 * i));
          WriteAll(dest, destHandle, length, 4);
          WriteAll(dest, destHandle, packed.Data, packedBytes);
        } else {
          WriteAll(dest, destHandle, buffer.data(), n);
        }
        done += n;
        reporter.Update(done);
      }
      if (n < CopyBlockSize) break;
    }
    reporter.Finish();
  }

  // Reads the stream header at the source's position: true and the level byte
  // consumed when the marker is there, else the position is restored.
  bool ReadHeader(TOstrakFile* source, int32_t sourceHandle) {
    uint32_t sh = static_cast<uint32_t>(sourceHandle);
    int64_t start = source->Seek(sh, 1, 0);
    uint8_t marker[MarkerSize];
    int32_t r = ReadSome(source, sourceHandle, marker, MarkerSize);
    if (r == MarkerSize && std::memcmp(marker, CompressionMarker().data(), MarkerSize) == 0) {
      uint8_t level = 0;
      if (ReadSome(source, sourceHandle, &level, 1) != 1) Damaged();
      return true;
    }
    source->Seek(sh, 0, start);
    return false;
  }

  // Reads one block length: false when the input has ended (nothing left).
  bool ReadBlockLength(TOstrakFile* source, int32_t sourceHandle, int32_t& length) {
    uint8_t bytes[4];
    int32_t r = ReadSome(source, sourceHandle, bytes, 4);
    if (r == 0) return false;
    if (r != 4) Damaged();
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(bytes[i]) << (8 * i);
    length = static_cast<int32_t>(v);
    return true;
  }

  // Reads and inflates one block of `length` bytes into `out`, at most
  // `limit` bytes of data.
  int32_t ReadBlock(TOstrakFile* source, int32_t sourceHandle, int32_t length,
                    std::vector<uint8_t>& packed, ServiceBlock& out, int32_t limit) {
    if (length < 1 || length > CopyStreamMaxBlockLength) Damaged();
    if (ReadSome(source, sourceHandle, packed.data(), length) != length) Damaged();
    int32_t outBytes = 0;
    manager_->DecompressBuffer(packed.data(), length, out.Data, outBytes,
                               static_cast<size_t>(limit));
    // An installed decompression handler does not know the limit.
    if (outBytes < 0 || outBytes > limit) Damaged();
    return outBytes;
  }

  // Fills `dest` from its start with a stream read at the source's position:
  // `count` bytes of data, or, when `count` is negative, all the input.
  // `dest` null only skips.
  void FromStream(TOstrakFile* dest, int32_t destHandle, TOstrakFile* source, int32_t sourceHandle,
                  int64_t count, const TOstrakCopyProgress& progress, uint16_t step,
                  const std::string& progressName) {
    bool wholeInput = count < 0;
    ProgressReporter reporter(progress, progressName, step);
    uint32_t sh = static_cast<uint32_t>(sourceHandle);
    int64_t total = count;
    if (wholeInput) {
      total = source->Seek(sh, 2, 0);
      source->Seek(sh, 0, 0);
    }
    bool compressed = ReadHeader(source, sourceHandle);
    if (compressed && wholeInput) total -= MarkerSize + 1;
    if (dest != nullptr) {
      reporter.Start(total);
      dest->Seek(static_cast<uint32_t>(destHandle), 0, 0);
    }
    int64_t done = 0;
    if (compressed) {
      std::vector<uint8_t> packed(CopyStreamMaxBlockLength);
      while (wholeInput || done < count) {
        int32_t length = 0;
        if (!ReadBlockLength(source, sourceHandle, length) || length == 0) {
          if (wholeInput) break;
          if (dest == nullptr) return;  // a skip stops where the input ends
          EndedEarly(source);
        }
        int32_t limit = CopyBlockSize;
        if (!wholeInput) limit = static_cast<int32_t>(std::min<int64_t>(limit, count - done));
        ServiceBlock block;
        int32_t n = ReadBlock(source, sourceHandle, length, packed, block, limit);
        if (dest != nullptr) WriteAll(dest, destHandle, block.Data, n);
        done += wholeInput ? static_cast<int64_t>(length) + 4 : n;
        if (dest != nullptr) reporter.Update(done);
      }
    } else {
      std::vector<uint8_t> buffer(CopyBlockSize);
      while (wholeInput || done < count) {
        int32_t want = CopyBlockSize;
        if (!wholeInput) want = static_cast<int32_t>(std::min<int64_t>(want, count - done));
        int32_t n = ReadSome(source, sourceHandle, buffer.data(), want);
        if (n == 0 && !wholeInput) {
          if (dest == nullptr) return;
          EndedEarly(source);
        }
        if (n > 0 && dest != nullptr) WriteAll(dest, destHandle, buffer.data(), n);
        done += n;
        if (dest != nullptr) reporter.Update(done);
        if (wholeInput && n < CopyBlockSize) break;
      }
    }
    if (dest != nullptr) {
      Truncate(dest, destHandle);
      reporter.Finish();
    }
  }

 private:
  TOstrakEngineManager* manager_;
};

// Runs `copy` (whose locks are released when it returns), then closes the
// file the registry opened for it, also when `copy` throws; 0.
template <class Copy>
int32_t CopyThenClose(TOstrakSharedFileRegistry& registry, TOstrakFile* opened, bool inMemory,
                      int32_t handle, Copy&& copy) {
  try {
    copy();
  } catch (...) {
    registry.CloseSharedFile(opened, inMemory, handle);
    throw;
  }
  registry.CloseSharedFile(opened, inMemory, handle);
  return 0;
}

}  // namespace

int32_t TOstrakSharedFileRegistry::CopyFileToNew(TOstrakFile* file, int32_t handle,
                                                 const std::string& destName, bool destInMemory,
                                                 uint8_t level, const TOstrakCopyProgress& progress,
                                                 uint16_t step) {
  TOstrakFile* dest = nullptr;
  int32_t destHandle = CreateSharedFile(destName, destInMemory, false, false, dest);
  if (destHandle < 0) return destHandle;
  // Closed through the registry once the file locks are released, so that a
  // physical destination leaves the registry with its last handle.
  return CopyThenClose(*this, dest, destInMemory, destHandle, [&] {
    Copier(Owner).ToStream(file, handle, dest, destHandle, level, progress, step);
  });
}

int32_t TOstrakSharedFileRegistry::CopyFileToOpen(TOstrakFile* file, int32_t handle,
                                                  TOstrakFile* destFile, int32_t destHandle,
                                                  uint8_t level,
                                                  const TOstrakCopyProgress& progress,
                                                  uint16_t step) {
  Copier(Owner).ToStream(file, handle, destFile, destHandle, level, progress, step);
  return 0;
}

int32_t TOstrakSharedFileRegistry::CopyFileFromNamed(TOstrakFile* file, int32_t handle,
                                                     const std::string& sourceName,
                                                     bool sourceInMemory,
                                                     const TOstrakCopyProgress& progress,
                                                     uint16_t step) {
  TOstrakFile* source = nullptr;
  bool forcedReadOnly = false;
  // The source is only read: a read-only open also works on a read-only file.
  bool readOnly = true;
  int32_t sourceHandle = OpenSharedFile(sourceName, sourceInMemory, source, forcedReadOnly,
                                        readOnly, true, false, false);
  if (sourceHandle < 0) return sourceHandle;
  return CopyThenClose(*this, source, sourceInMemory, sourceHandle, [&] {
    FileLockGuard fileLock(file);
    FileLockGuard sourceLock(source);
    Copier(Owner).FromStream(file, handle, source, sourceHandle, -1, progress, step,
                             file->FileName);
  });
}

int32_t TOstrakSharedFileRegistry::CopyFileFromOpen(TOstrakFile* file, int32_t handle,
                                                    TOstrakFile* sourceFile, int32_t sourceHandle,
                                                    int64_t count,
                                                    const TOstrakCopyProgress& progress,
                                                    uint16_t step) {
  if (count < 0) count = 0;
  FileLockGuard fileLock(file);
  FileLockGuard sourceLock(sourceFile);
  Copier(Owner).FromStream(file, handle, sourceFile, sourceHandle, count, progress, step,
                           file->FileName);
  return 0;
}

int32_t TOstrakSharedFileRegistry::SkipCopiedFile(TOstrakFile* file, int32_t handle,
                                                  int64_t count) {
  if (count < 0) count = 0;
  FileLockGuard fileLock(file);
  Copier(Owner).FromStream(nullptr, 0, file, handle, count, {}, 0, file->FileName);
  return 0;
}

}  // namespace ostrak
