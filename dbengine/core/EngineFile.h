// TOstrakEngineFile: one opener's view of a named file. It reaches the shared
// TOstrakFile of that name through the engine manager's registries, keeps its
// own handle on it, and turns every failure into an engine error with the
// file's name (GetFileName) as the table context.
//
// Rules kept:
// - Handle is 1 or more while Opened, 0 when closed (after a failed open it
//   holds the negative registry result until the error is raised).
// - Short transfers raise 9217 (read) or 9218 (write) unless a short read is
//   allowed; a failed flush or truncation is a failed write, never success.
// - Several engine files may share one OS position: a caller keeps a Seek and
//   its transfers between BeginAccess and EndAccess.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "dbengine/core/SharedFileRegistry.h"
#include "dbengine/os/OsLayer.h"
#include "dbengine/util/ObjectLists.h"

namespace ostrak {

class TOstrakEngineManager;
class TOstrakFile;

class TOstrakEngineFile : public TOstrakBaseObject {
 public:
  // `engine` null: the registered engine manager.
  explicit TOstrakEngineFile(TOstrakEngineManager* engine = nullptr);
  ~TOstrakEngineFile() override;
  TOstrakEngineFile(const TOstrakEngineFile&) = delete;
  TOstrakEngineFile& operator=(const TOstrakEngineFile&) = delete;

  bool InMemory = false;
  TOstrakFile* SharedFile = nullptr;
  std::string FileName;
  int32_t Handle = 0;
  bool Exclusive = false;
  bool ReadOnly = false;
  bool ReadOnlyAttribute = false;
  bool Opened = false;
  bool Temporary = false;
  bool Hidden = false;
  // Moves with every write through this object (content, cut or copy).
  uint64_t WriteCount = 0;

  // The handle is parked (the registry's ParkSharedFile): kept by an idle
  // table, unusable until Resume; the file object is named by its serial.
  bool Parked = false;
  uint64_t ParkedSerial = 0;

  // Parks the handle of an open shared disk file; false leaves it as it was.
  bool Park();
  // Makes a parked handle usable again; false when that failed, and then
  // the file is closed.
  bool Resume();

  virtual void GetFileName(std::string& name);
  virtual void Open();
  virtual void Close();
  virtual void CreateFile();
  virtual void DeleteFile();
  virtual void RenameFile(const std::string& newName);
  // Copies (the registry's copy routines over this file).
  virtual void CopyToNamedFile(const std::string& destinationName, uint8_t compressionLevel,
                               uint16_t percentStep, const TOstrakCopyProgress& onProgress);
  virtual void CopyFromNamedFile(const std::string& sourceName, uint16_t percentStep,
                                 const TOstrakCopyProgress& onProgress);
  // Appends this file as a stream at `other`'s position.
  virtual void CopyToFile(TOstrakEngineFile& other, uint8_t compressionLevel, uint16_t percentStep,
                          const TOstrakCopyProgress& onProgress);
  // Replaces this file with `count` bytes of stream data at `other`'s position.
  virtual void CopyFromFile(TOstrakEngineFile& other, int64_t count, uint16_t percentStep,
                            const TOstrakCopyProgress& onProgress);
  // Moves `other` past a stream of `count` bytes of data.
  virtual void SkipInFile(TOstrakEngineFile& other, int64_t count);
  virtual int32_t Read(void* buffer, int32_t count, bool allowShort);
  virtual int32_t ReadShortString(std::string& text, bool allowShort);
  virtual void Write(const void* buffer, int32_t count);
  // The same at `offset`, one positioned transfer that needs no seek (count
  // 0 is no cut here: nothing is written).
  virtual int32_t ReadAt(int64_t offset, void* buffer, int32_t count, bool allowShort);
  virtual void WriteAt(int64_t offset, const void* buffer, int32_t count);
  // The same read out of a mapping of the file (TOstrakFile::ReadMapped):
  // the caller knows the file holds those bytes; -1 when the file cannot be
  // mapped, and then nothing is raised. `ahead`: the next read's offset
  // (-1: none), whose lines are asked for (TOstrakFile::ReadMapped).
  int32_t ReadMapped(int64_t offset, void* buffer, int32_t count, int64_t ahead = -1);
  // Many such reads of `count` bytes in one call (TOstrakFile::ReadMappedPieces).
  int32_t ReadMappedPieces(const int64_t* offsets, uint8_t* const* dests, int32_t n, int32_t count);
  virtual void Flush();

  void WriteShortString(const std::string& text);
  // The file ends at `size` (a disk file's position stays where it was).
  void TruncateAt(int64_t size);
  int64_t Seek(uint16_t origin, int64_t offset);
  int64_t GetFileSize();
  bool SetRegionLock(bool lock, uint64_t offset, uint64_t length);
  // Unlocks `ranges` in order; the number released from the front.
  size_t UnlockRegions(const std::vector<TOsLockRange>& ranges);
  bool FileExists();
  void BeginAccess();
  void EndAccess();

  TOstrakEngineManager& Engine() { return *engine_; }

 protected:
  [[noreturn]] void RaiseFileError(uint16_t code);
  [[noreturn]] void RaiseFileError(uint16_t code, const std::string& name);
  // Raises the absolute value of a negative registry result.
  void CheckResult(int32_t result);
  TOstrakSharedFileRegistry Registry();
  // Closes without virtual dispatch (also from the destructor).
  void CloseHandle();

 private:
  // After a registry open or create: a negative Handle is the registry's
  // error, raised with the file left without handle or shared file.
  void KeepHandleOrRaise();

  TOstrakEngineManager* engine_;
};

}  // namespace ostrak
