// TOstrakEngineFile: open, create, close, rename and delete through the
// registries; checked transfers; copies. See EngineFile.h.
#include "dbengine/core/EngineFile.h"

#include <algorithm>

#include "dbengine/core/EngineErrorCodes.h"
#include "dbengine/core/EngineManager.h"
#include "dbengine/core/SharedFiles.h"

namespace ostrak {

// A null argument is resolved once, here, so registering another manager later does not change an
// existing file object. If no manager is registered either, engine_ stays null, and it must not be
// null by the first registry call or raise.
TOstrakEngineFile::TOstrakEngineFile(TOstrakEngineManager* engine)
    : engine_(engine != nullptr ? engine : GetEngineManager()) {}

TOstrakEngineFile::~TOstrakEngineFile() {
  // A destructor must not raise; the registry close itself does not.
  try {
    CloseHandle();
  } catch (...) {
  }
}

// Built anew on each call from the engine's registries; nothing is kept between calls.
TOstrakSharedFileRegistry TOstrakEngineFile::Registry() {
  return SharedFiles(*engine_);
}

// Errors raised by code alone take their name from here, so a derived class that overrides this
// changes what those messages show. CopyFromNamedFile passes FileName itself and is not affected.
void TOstrakEngineFile::GetFileName(std::string& name) {
  name = FileName;
}

void TOstrakEngineFile::RaiseFileError(uint16_t code) {
  std::string name;
  GetFileName(name);
  RaiseFileError(code, name);
}

// The name travels in the fifth argument, the table; server, user and database stay empty.
void TOstrakEngineFile::RaiseFileError(uint16_t code, const std::string& name) {
  engine_->RaiseError(code, {}, {}, {}, name);
}

void TOstrakEngineFile::CheckResult(int32_t result) {
  // Widening to 64 bits before negating avoids overflow for the smallest int32_t. A result of
  // -9217 raises code 9217; zero and positive results pass.
  if (result < 0) RaiseFileError(static_cast<uint16_t>(-static_cast<int64_t>(result)));
}

void TOstrakEngineFile::KeepHandleOrRaise() {
  // The fields are reset before the raise, so as the exception leaves, the object looks closed and
  // a later CloseHandle finds nothing to release.
  if (Handle < 0) {
    int32_t result = Handle;
    Handle = 0;
    SharedFile = nullptr;
    CheckResult(result);
  }
}

void TOstrakEngineFile::Open() {
  // Opening again drops the old handle first; otherwise the assignment below would overwrite it
  // and it could not be closed any more.
  if (Opened) CloseHandle();
  if (!FileExists()) RaiseFileError(OSTRAK_OSENOENT);
  ReadOnlyAttribute = false;
  Handle = Registry().OpenSharedFile(FileName, InMemory, SharedFile, ReadOnlyAttribute, ReadOnly,
                                     Exclusive, Temporary, Hidden);
  KeepHandleOrRaise();
  // Reached only with a handle that passed the check above, so a failed open leaves Opened false.
  Opened = true;
}

// Releases whichever kind of handle is held, then resets all state even if there was none, so
// closing twice does nothing the second time.
void TOstrakEngineFile::CloseHandle() {
  if (Parked) {
    // The handle may have been taken meanwhile: only the registry may look.
    if (Handle >= 1) Registry().ReleaseParkedFile(SharedFile, ParkedSerial, Handle);
  } else if (Handle >= 1 && SharedFile != nullptr) {
    Registry().CloseSharedFile(SharedFile, InMemory, Handle);
  }
  Parked = false;
  SharedFile = nullptr;
  Handle = 0;
  Opened = false;
}

// Opened stays true while parked, so callers must go through Resume before using the handle again.
// Files in memory, and those without a handle, are refused.
bool TOstrakEngineFile::Park() {
  if (Parked) return true;
  if (!Opened || InMemory || Handle < 1 || SharedFile == nullptr) return false;
  // Read before parking, while the handle still holds the object. Once parked the pointer alone is
  // no proof that the object exists, and the serial tells the registry which one was meant.
  ParkedSerial = SharedFile->Serial;
  Parked = Registry().ParkSharedFile(SharedFile, Handle) == 0;
  return Parked;
}

// For a file that is not parked this only reports whether it is open, so callers may call it
// before any use.
bool TOstrakEngineFile::Resume() {
  if (!Parked) return Opened;
  const int32_t result = Registry().ResumeSharedFile(SharedFile, ParkedSerial, Handle);
  // Cleared on failure too, so a later CloseHandle does not try to release a handle the registry
  // has already given up.
  Parked = false;
  if (result >= 0) return true;
  // The registry closed the handle, or it was gone already.
  SharedFile = nullptr;
  Handle = 0;
  Opened = false;
  return false;
}

void TOstrakEngineFile::Close() {
  CloseHandle();
}

void TOstrakEngineFile::CreateFile() {
  if (Opened) CloseHandle();
  Handle = Registry().CreateSharedFile(FileName, InMemory, Temporary, Hidden, SharedFile);
  KeepHandleOrRaise();
  // A newly created file is writable whatever the flags said before, and a later Open of this
  // object asks for write access as well.
  ReadOnly = false;
  ReadOnlyAttribute = false;
  Opened = true;
}

// Works by name and leaves Handle and Opened as they are; it does not close this object's handle
// first.
void TOstrakEngineFile::DeleteFile() {
  CheckResult(Registry().DeleteSharedFile(FileName, InMemory));
}

void TOstrakEngineFile::RenameFile(const std::string& newName) {
  CheckResult(Registry().RenameSharedFile(FileName, InMemory, newName));
  // Reached only when the registry succeeded, since CheckResult raises otherwise; a failed rename
  // keeps the old name.
  FileName = newName;
}

void TOstrakEngineFile::CopyToNamedFile(const std::string& destinationName,
                                        uint8_t compressionLevel, uint16_t percentStep,
                                        const TOstrakCopyProgress& onProgress) {
  // This file is the source, so a closed one counts as a failed read; in CopyFromNamedFile it is
  // the target and counts as a failed write.
  if (!Opened) RaiseFileError(OSTRAK_READERR);
  CheckResult(Registry().CopyFileToNew(SharedFile, Handle, destinationName, InMemory,
                                       compressionLevel, onProgress, percentStep));
}

void TOstrakEngineFile::CopyFromNamedFile(const std::string& sourceName, uint16_t percentStep,
                                          const TOstrakCopyProgress& onProgress) {
  if (!Opened) RaiseFileError(OSTRAK_WRITEERR, FileName);
  // Counted before the copy starts, because a copy that fails halfway may already have changed the
  // content.
  ++WriteCount;
  int32_t result = Registry().CopyFileFromNamed(SharedFile, Handle, sourceName, InMemory,
                                                onProgress, percentStep);
  if (result < 0) RaiseFileError(static_cast<uint16_t>(-static_cast<int64_t>(result)), FileName);
}

void TOstrakEngineFile::CopyToFile(TOstrakEngineFile& other, uint8_t compressionLevel,
                                   uint16_t percentStep, const TOstrakCopyProgress& onProgress) {
  if (!Opened) RaiseFileError(OSTRAK_READERR);
  // Raised through the other object, so the error names the file that is closed and not this one.
  if (!other.Opened) other.RaiseFileError(OSTRAK_WRITEERR);
  CheckResult(Registry().CopyFileToOpen(SharedFile, Handle, other.SharedFile, other.Handle,
                                        compressionLevel, onProgress, percentStep));
}

void TOstrakEngineFile::CopyFromFile(TOstrakEngineFile& other, int64_t count, uint16_t percentStep,
                                     const TOstrakCopyProgress& onProgress) {
  if (!Opened) RaiseFileError(OSTRAK_WRITEERR);
  if (!other.Opened) other.RaiseFileError(OSTRAK_READERR);
  ++WriteCount;
  CheckResult(Registry().CopyFileFromOpen(SharedFile, Handle, other.SharedFile, other.Handle, count,
                                          onProgress, percentStep));
}

// Only the other file moves and this one need not be open, yet an error from the skip itself
// carries this file's name.
void TOstrakEngineFile::SkipInFile(TOstrakEngineFile& other, int64_t count) {
  if (!other.Opened) other.RaiseFileError(OSTRAK_READERR);
  CheckResult(Registry().SkipCopiedFile(other.SharedFile, other.Handle, count));
}

int32_t TOstrakEngineFile::Read(void* buffer, int32_t count, bool allowShort) {
  if (!Opened || SharedFile == nullptr || count < 0) RaiseFileError(OSTRAK_READERR);
  int32_t r = SharedFile->Read(static_cast<uint32_t>(Handle), buffer, count);
  if (r < 0 || (r < count && !allowShort)) RaiseFileError(OSTRAK_READERR);
  return r;
}

// Reads one length byte, then that many characters. With length 10 and 6 bytes left, allowShort
// gives a 6-character text, and without it the read raises.
int32_t TOstrakEngineFile::ReadShortString(std::string& text, bool allowShort) {
  uint8_t length = 0;
  // The length byte may not be missing even when a short text is allowed. This call also checks
  // that the file is open, which the direct read below relies on.
  Read(&length, 1, false);
  text.assign(length, '\0');
  if (length == 0) return 0;
  int32_t r = SharedFile->Read(static_cast<uint32_t>(Handle), text.data(), length);
  if (r < 0 || (r < length && !allowShort)) RaiseFileError(OSTRAK_READERR);
  text.resize(static_cast<size_t>(r));
  return r;
}

void TOstrakEngineFile::Write(const void* buffer, int32_t count) {
  if (!Opened || SharedFile == nullptr || count < 0) RaiseFileError(OSTRAK_WRITEERR);
  // Moves before the transfer, so a write that fails partway still shows as a change.
  ++WriteCount;
  int32_t w = SharedFile->Write(static_cast<uint32_t>(Handle), buffer, count);
  if (w != count) RaiseFileError(OSTRAK_WRITEERR);
}

int32_t TOstrakEngineFile::ReadAt(int64_t offset, void* buffer, int32_t count, bool allowShort) {
  if (!Opened || SharedFile == nullptr || count < 0) RaiseFileError(OSTRAK_READERR);
  int32_t r = SharedFile->ReadAt(static_cast<uint32_t>(Handle), buffer, count, offset);
  if (r < 0 || (r < count && !allowShort)) RaiseFileError(OSTRAK_READERR);
  return r;
}

int32_t TOstrakEngineFile::ReadMapped(int64_t offset, void* buffer, int32_t count, int64_t ahead) {
  // Unlike ReadAt, this tests Parked and reports -1 instead of raising, so the caller can fall
  // back to an ordinary read.
  if (!Opened || Parked || SharedFile == nullptr || count < 0) return -1;
  return SharedFile->ReadMapped(buffer, count, offset, ahead);
}

int32_t TOstrakEngineFile::ReadMappedPieces(const int64_t* offsets, uint8_t* const* dests, int32_t n,
                                            int32_t count) {
  if (!Opened || Parked || SharedFile == nullptr || count < 0) return -1;
  return SharedFile->ReadMappedPieces(offsets, dests, n, count);
}

void TOstrakEngineFile::WriteAt(int64_t offset, const void* buffer, int32_t count) {
  if (!Opened || SharedFile == nullptr || count < 0) RaiseFileError(OSTRAK_WRITEERR);
  // A zero count must stop here: TruncateAt uses a zero-byte WriteAt on the shared file to set its
  // end, so passing it on would cut the file at offset.
  if (count == 0) return;
  ++WriteCount;
  int32_t w = SharedFile->WriteAt(static_cast<uint32_t>(Handle), buffer, count, offset);
  if (w != count) RaiseFileError(OSTRAK_WRITEERR);
}

void TOstrakEngineFile::TruncateAt(int64_t size) {
  if (!Opened || SharedFile == nullptr || size < 0) RaiseFileError(OSTRAK_WRITEERR);
  ++WriteCount;
  // The new size goes in as the offset of a zero-byte write, for which 0 is the only successful
  // result.
  if (SharedFile->WriteAt(static_cast<uint32_t>(Handle), nullptr, 0, size) != 0) RaiseFileError(OSTRAK_WRITEERR);
}

// The length must fit in one byte, so longer text is cut without an error: 300 characters are
// stored as length 255 and the first 255. Length and text are two writes, so callers sharing the
// position hold BeginAccess around the call.
void TOstrakEngineFile::WriteShortString(const std::string& text) {
  uint8_t length = static_cast<uint8_t>(std::min<size_t>(255, text.size()));
  Write(&length, 1);
  if (length > 0) Write(text.data(), length);
}

void TOstrakEngineFile::Flush() {
  // A closed file has nothing to flush and is no error, unlike a write to one.
  if (!Opened || SharedFile == nullptr) return;
  // A flush the system refuses leaves the data unsafe: that is a failed write.
  if (!SharedFile->Flush(static_cast<uint32_t>(Handle))) RaiseFileError(OSTRAK_WRITEERR);
}

int64_t TOstrakEngineFile::Seek(uint16_t origin, int64_t offset) {
  // A closed file gives 0, which cannot be told from the position at the start.
  if (!Opened || SharedFile == nullptr) return 0;
  return SharedFile->Seek(static_cast<uint32_t>(Handle), origin, offset);
}

int64_t TOstrakEngineFile::GetFileSize() {
  if (!Opened || SharedFile == nullptr) return 0;
  // A disk file tells its size in one call; the seeks below are for the
  // rest (and for a disk file whose query failed: they report the error).
  const int64_t inPlace = SharedFile->SizeInPlace();
  if (inPlace >= 0) return inPlace;
  // The lock keeps other users of the shared position out while it is moved. With position 100 in
  // a 5000-byte file, the seeks return 100, then 5000, and the last one goes back to 100.
  BeginAccess();
  int64_t position = Seek(1, 0);
  int64_t size = Seek(2, 0);
  Seek(0, position);
  EndAccess();
  return size;
}

bool TOstrakEngineFile::SetRegionLock(bool lock, uint64_t offset, uint64_t length) {
  if (!Opened || SharedFile == nullptr) return false;
  return lock ? SharedFile->LockRange(offset, length) : SharedFile->UnlockRange(offset, length);
}

size_t TOstrakEngineFile::UnlockRegions(const std::vector<TOsLockRange>& ranges) {
  if (!Opened || SharedFile == nullptr) return 0;
  return SharedFile->UnlockRanges(ranges);
}

bool TOstrakEngineFile::FileExists() {
  return Registry().FileExists(FileName, InMemory, Hidden);
}

// BeginAccess and EndAccess both depend on Opened, so the file must not be opened or closed
// between them; otherwise a lock would stay held or be released without having been taken.
void TOstrakEngineFile::BeginAccess() {
  if (Opened && SharedFile != nullptr) SharedFile->Lock();
}

void TOstrakEngineFile::EndAccess() {
  if (Opened && SharedFile != nullptr) SharedFile->Unlock();
}

}  // namespace ostrak
