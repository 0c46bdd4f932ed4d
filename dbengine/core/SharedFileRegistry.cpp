// The shared-file registries: search, existence, listing, unique names, and
// create, open, close, rename and delete under the registry's write lock.
// The copies are in FileCopies.cpp.
#include "dbengine/core/SharedFileRegistry.h"

#include <cstdlib>
#include <memory>

#include "dbengine/core/EngineErrorCodes.h"
#include "dbengine/core/EngineManager.h"
#include "dbengine/core/FieldHelpers.h"
#include "dbengine/core/SharedFiles.h"
#include "dbengine/os/KeyEncoders.h"
#include "dbengine/os/OsLayer.h"
#include "dbengine/os/OsLocale.h"
#include "dbengine/os/StringHelpers.h"
#include "platform/TrimBlanks.h"

namespace ostrak {

namespace {

// Results below zero are negated OS error codes; zero or above means success. Callers test the
// sign, so any new failure code must be negated in the same way.
constexpr int32_t ResultNotFound = -static_cast<int32_t>(OSTRAK_OSENOENT);
constexpr int32_t ResultInUse = -static_cast<int32_t>(OSTRAK_OSEACCES);
// Counters 0 to 65535 are tried; reaching 65536 means that no free name was found.
constexpr uint32_t UniqueNameCounterLimit = 65536;

// Frees a file object that never made it into a registry.
struct FileDeleter {
  void operator()(TOstrakFile* f) const { delete f; }
};
using FilePtr = std::unique_ptr<TOstrakFile, FileDeleter>;

}  // namespace

int32_t CompareSharedFileName(const TOstrakFile& file, const std::string& name) {
  return CompareSharedFileName(std::string_view(file.FileName), std::string_view(name));
}

// Orders physical names by their trimmed characters, case included, reduced to a sign. The
// physical list is searched with this order, so its entries must be inserted by it as well.
int32_t ComparePhysicalFileName(const TOstrakFile& file, const std::string& name) {
  return SignOf(platform::TrimBlanks(file.FileName).compare(platform::TrimBlanks(name)));
}

TOstrakSharedFileRegistry::TOstrakSharedFileRegistry(TOstrakEngineManager& owner) : Owner(&owner) {}

// The lists and their locks live in the engine manager, so the caller must already hold the lock
// that belongs to the list it asks for.
TOstrakObjectList& TOstrakSharedFileRegistry::List(bool inMemory) {
  return inMemory ? Owner->MemoryFiles : Owner->PhysicalFiles;
}

void TOstrakSharedFileRegistry::ReadLockMemoryFiles() {
  Owner->MemoryFilesLock.ReadLock(OSTRAK_INFINITE);
}
void TOstrakSharedFileRegistry::ReadUnlockMemoryFiles() {
  Owner->MemoryFilesLock.ReadUnlock();
}
void TOstrakSharedFileRegistry::WriteLockMemoryFiles() {
  Owner->MemoryFilesLock.WriteLock(OSTRAK_INFINITE);
}
void TOstrakSharedFileRegistry::WriteUnlockMemoryFiles() {
  Owner->MemoryFilesLock.WriteUnlock();
}
void TOstrakSharedFileRegistry::WriteLockPhysicalFiles() {
  Owner->PhysicalFilesLock.WriteLock(OSTRAK_INFINITE);
}
void TOstrakSharedFileRegistry::WriteUnlockPhysicalFiles() {
  Owner->PhysicalFilesLock.WriteUnlock();
}

void TOstrakSharedFileRegistry::WriteLock(bool inMemory) {
  if (inMemory)
    WriteLockMemoryFiles();
  else
    WriteLockPhysicalFiles();
}

void TOstrakSharedFileRegistry::WriteUnlock(bool inMemory) {
  if (inMemory)
    WriteUnlockMemoryFiles();
  else
    WriteUnlockPhysicalFiles();
}

// The caller owns the new object until it has been inserted into a list.
TOstrakFile* TOstrakSharedFileRegistry::NewFile(bool inMemory) {
  if (inMemory) return new TOstrakMemoryFile(Owner);
  return new TOstrakPhysicalFile(Owner);
}

// Binary search over the sorted list; the caller holds the lock. On a miss, index is the place
// where the name has to be inserted: with a, c, e listed, searching d looks at c, then e, and ends
// with index 2. An empty list gives 0. The index is good only until the list next changes.
bool TOstrakSharedFileRegistry::FindSharedFile(const std::string& name, bool inMemory,
                                               int32_t& index) {
  TOstrakObjectList& list = List(inMemory);
  int32_t lo = 0;
  int32_t hi = list.Count() - 1;
  while (lo <= hi) {
    int32_t mid = lo + (hi - lo) / 2;
    // Entries are inserted as TOstrakBaseObject pointers, so they are read back through that same
    // type before being narrowed to TOstrakFile.
    auto* file = static_cast<TOstrakFile*>(static_cast<TOstrakBaseObject*>(list.GetItem(mid)));
    int32_t c =
        inMemory ? CompareSharedFileName(*file, name) : ComparePhysicalFileName(*file, name);
    if (c < 0) {
      lo = mid + 1;
    } else if (c > 0) {
      hi = mid - 1;
    } else {
      index = mid;
      return true;
    }
  }
  index = lo;
  return false;
}

namespace {
TOstrakFile* FileAt(TOstrakObjectList& list, int32_t index) {
  return static_cast<TOstrakFile*>(static_cast<TOstrakBaseObject*>(list.GetItem(index)));
}
}  // namespace

// A physical file exists when the OS says so, whether or not it is listed here. A memory file
// exists exactly when it is listed.
bool TOstrakSharedFileRegistry::FileExists(const std::string& name, bool inMemory, bool) {
  if (!inMemory) return OsFileExists(name);
  ReadLockMemoryFiles();
  int32_t index = 0;
  bool found = FindSharedFile(name, true, index);
  ReadUnlockMemoryFiles();
  return found;
}

// For memory files the mask is matched against the whole trimmed name, folder included, and only
// then is the name cut down. A match on "mem/orders.dat" with neither path nor extension wanted
// yields "orders". The previous content of list is discarded.
void TOstrakSharedFileRegistry::GetFileNames(bool inMemory, const std::string& mask, bool withPath,
                                             bool withExtension, std::vector<std::string>& list) {
  list.clear();
  if (!inMemory) {
    OsListFiles(list, mask, withExtension);
    return;
  }
  ReadLockMemoryFiles();
  for (int32_t i = 0; i < Owner->MemoryFiles.Count(); ++i) {
    std::string name(platform::TrimBlanks(FileAt(Owner->MemoryFiles, i)->FileName));
    if (!MatchWildcard(name, mask, false, "", false)) continue;
    size_t slash = name.find_last_of("/\\");
    std::string directory = slash == std::string::npos ? std::string() : name.substr(0, slash);
    std::string base = slash == std::string::npos ? name : name.substr(slash + 1);
    if (!withExtension) {
      // Searched in the base name only, so a dot in a folder name is not taken for the start of an
      // extension.
      size_t dot = base.rfind('.');
      if (dot != std::string::npos) base.erase(dot);
    }
    if (withPath) {
      std::string prefix;
      IncludeTrailingPathDelimiter(directory, prefix);
      base = prefix + base;
    }
    list.push_back(base);
  }
  ReadUnlockMemoryFiles();
}

// Builds folder, up to five leading digits of the thread id, counter and extension: thread 1234567
// with counter 0 and ".tmp" gives "123450.tmp". On success counter stays at the value used, so a
// caller that wants another name must advance it first. Nothing is reserved: the name was free
// when tested, and a later create can still fail.
bool TOstrakSharedFileRegistry::NextUniqueFileName(const std::string& directory,
                                                   const std::string& extension, bool inMemory,
                                                   uint32_t threadId, uint32_t& counter,
                                                   std::string& name) {
  std::string prefix;
  IncludeTrailingPathDelimiter(directory, prefix);
  // The id is unsigned here; its "absolute value" is the id itself.
  std::string id = std::to_string(threadId);
  if (id.size() > 5) id.resize(5);
  prefix += id;
  while (counter < UniqueNameCounterLimit) {
    name = prefix + std::to_string(counter) + extension;
    if (!FileExists(name, inMemory, false)) return true;
    ++counter;
  }
  return false;
}

// Counting restarts at 0 on each call, so two calls without a create in between can return the
// same name.
void TOstrakSharedFileRegistry::MakeUniqueFileName(const std::string& directory,
                                                   const std::string& extension, bool inMemory,
                                                   bool, std::string& name) {
  uint32_t counter = 0;
  if (!NextUniqueFileName(directory, extension, inMemory, OsGetThreadId(), counter, name)) {
    // Every counter is taken: a loop without end otherwise.
    Owner->RaiseError(OSTRAK_OSEACCES, {}, {}, {}, directory);
  }
}

// Runs body on the matching list with its write lock held and returns body's result. An exception
// releases the lock before it travels on; without that, every later caller would wait forever. The
// helpers that take a list expect to be called from inside such a body and do not lock themselves.
template <class Body>
int32_t TOstrakSharedFileRegistry::UnderWriteLock(bool inMemory, Body&& body) {
  WriteLock(inMemory);
  int32_t result = 0;
  try {
    result = body(List(inMemory));
  } catch (...) {
    WriteUnlock(inMemory);
    throw;
  }
  WriteUnlock(inMemory);
  return result;
}

// Creates the file for exclusive use. A listed entry with no open handles is reused in place,
// which covers closed memory files and spares; one that is open gives ResultInUse. On failure file
// stays null.
int32_t TOstrakSharedFileRegistry::CreateSharedFile(const std::string& name, bool inMemory,
                                                    bool temporary, bool hidden,
                                                    TOstrakFile*& file) {
  file = nullptr;
  return UnderWriteLock(inMemory, [&](TOstrakObjectList& list) {
    int32_t result = ResultNotFound;
    int32_t index = 0;
    // A file held only by parked handles counts as free, so its entry is dropped first. That
    // shifts the list, hence the new search.
    if (FindSharedFile(name, inMemory, index) && DropIdleHandles(list, index)) FindSharedFile(name, inMemory, index);
    if (FindSharedFile(name, inMemory, index)) {
      TOstrakFile* existing = FileAt(list, index);
      if (existing->OpenCount() > 0) {
        result = ResultInUse;
      } else {
        existing->Exclusive = true;
        existing->Temporary = temporary;
        existing->Hidden = hidden;
        result = existing->CreateFile();
        if (result >= 0) file = existing;
      }
    } else {
      FilePtr created(NewFile(inMemory));
      created->FileName = name;
      created->Exclusive = true;
      created->Temporary = temporary;
      created->Hidden = hidden;
      result = created->CreateFile();
      if (result >= 0) {
        // The index from the failed search is still the sorted position, as the list has not
        // changed since. Ownership is released only after the insert, so a throwing insert still
        // frees the object.
        list.Insert(index, static_cast<TOstrakBaseObject*>(created.get()));
        file = created.release();
      }
    }
    return result;
  });
}

// The first opener sets the file's flags; later ones share it only if neither side is exclusive.
// An unlisted memory file does not exist, while an unlisted physical file is tried on disk.
// readOnly goes in as the wish and comes out as the access granted; on failure both flags are left
// as they were.
int32_t TOstrakSharedFileRegistry::OpenSharedFile(const std::string& name, bool inMemory,
                                                  TOstrakFile*& file, bool& forcedReadOnly,
                                                  bool& readOnly, bool exclusive, bool temporary,
                                                  bool hidden) {
  file = nullptr;
  return UnderWriteLock(inMemory, [&](TOstrakObjectList& list) {
    int32_t result = ResultNotFound;
    int32_t index = 0;
    // At most one of the two drops may remove the entry, which the || ensures: after a removal the
    // index points at a different file.
    if (FindSharedFile(name, inMemory, index) && (DropIdleHandles(list, index) || DropSpareFile(list, index)))
      FindSharedFile(name, inMemory, index);
    if (FindSharedFile(name, inMemory, index)) {
      TOstrakFile* existing = FileAt(list, index);
      if (existing->OpenCount() == 0) {
        existing->Exclusive = exclusive;
        existing->Temporary = temporary;
        existing->Hidden = hidden;
        existing->ReadOnly = readOnly;
        result = existing->OpenFile();
        if (result >= 0) {
          file = existing;
          forcedReadOnly = existing->ReadOnlyAttribute;
          readOnly = existing->ReadOnly;
        }
      } else if (existing->Exclusive || exclusive) {
        result = ResultInUse;
      } else {
        // A physical file keeps the access its handle was opened with: the
        // opener learns it, and the object's flag stays true to the handle.
        if (inMemory) existing->ReadOnly = readOnly;
        result = existing->OpenFile();
        if (result >= 0) {
          file = existing;
          forcedReadOnly = existing->ReadOnlyAttribute;
          // Read-only if either side says so: a caller asking for read-only keeps that even on a
          // writable handle, and one asking for write access learns that the shared handle lacks
          // it.
          readOnly = readOnly || existing->ReadOnly;
        }
      }
    } else if (!inMemory) {
      FilePtr opened(NewFile(false));
      opened->FileName = name;
      opened->Exclusive = exclusive;
      opened->Temporary = temporary;
      opened->Hidden = hidden;
      opened->ReadOnly = readOnly;
      result = opened->OpenFile();
      if (result >= 0) {
        forcedReadOnly = opened->ReadOnlyAttribute;
        readOnly = opened->ReadOnly;
        list.Insert(index, static_cast<TOstrakBaseObject*>(opened.get()));
        file = opened.release();
      }
    }
    return result;
  });
}

// Closes one handle and removes the entry when nothing needs it any longer. An unlisted file, or
// one without open handles, gives ResultNotFound.
int32_t TOstrakSharedFileRegistry::CloseSharedFile(TOstrakFile* file, bool inMemory,
                                                   int32_t handle) {
  if (file == nullptr) return ResultNotFound;
  return UnderWriteLock(inMemory, [&](TOstrakObjectList& list) {
    int32_t result = ResultNotFound;
    // Looked up by identity before it is touched: a file whose last close
    // freed it is no longer listed, and a second close must not read it.
    int32_t index = -1;
    for (int32_t i = 0; i < list.Count() && index < 0; ++i)
      if (FileAt(list, i) == file) index = i;
    if (index >= 0 && file->OpenCount() > 0) {
      // The last close of a temporary physical file in its own folder may keep it as a spare
      // instead of deleting it. The entry then stays listed with no open handles, for
      // CreateSharedFile to reuse.
      if (!inMemory && file->Temporary && file->OwnFolder && file->OpenCount() == 1 && SpareRoomFor(list, file->FileName) &&
          file->KeepAsSpare(static_cast<uint32_t>(handle)))
        return 0;
      if (file->Temporary)
        file->CloseAndDelete(static_cast<uint32_t>(handle));
      else
        file->CloseFile(static_cast<uint32_t>(handle));
      // Idle handles alone left: nobody holds the file for them.
      if (file->OpenCount() > 0 && file->LiveCount() == 0 && !file->SuspendShare()) {
        // Reached when the share could not be suspended: the parked handles would go on blocking
        // others, so they are closed and the entry goes with them.
        DropIdleHandles(list, index);
      } else if (file->OpenCount() == 0 && (!inMemory || file->Temporary)) {
        // A memory file that is not temporary stays listed at zero handles, because its entry is
        // what makes it exist.
        list.Delete(index);
      }
      result = 0;
    }
    return result;
  });
}

// True means that the entry is gone and index no longer refers to this file. A file that is open
// or not a spare is left alone.
bool TOstrakSharedFileRegistry::DropSpareFile(TOstrakObjectList& list, int32_t index) {
  TOstrakFile* file = FileAt(list, index);
  if (file->OpenCount() > 0 || !file->IsSpare()) return false;
  file->DropSpare();
  list.Delete(index);
  return true;
}

namespace {
// Keeps the trailing slash: "data/tmp/x.dat" gives "data/tmp/", and a name without a slash gives
// an empty folder.
std::string FolderOf(const std::string& name) {
  const size_t slash = name.find_last_of('/');
  return slash == std::string::npos ? std::string() : name.substr(0, slash + 1);
}
}  // namespace

// Counts the unopened spares in the folder of name and stops at the limit. The file being closed
// still has its one handle open and so is not counted.
bool TOstrakSharedFileRegistry::SpareRoomFor(TOstrakObjectList& list, const std::string& name) {
  const std::string folder = FolderOf(name);
  int32_t spares = 0;
  for (int32_t i = 0; i < list.Count(); ++i) {
    TOstrakFile* file = FileAt(list, i);
    if (file->OpenCount() == 0 && FolderOf(file->FileName) == folder && file->IsSpare() && ++spares >= SpareFilesPerFolder)
      return false;
  }
  return true;
}

// The answer passes through UnderWriteLock as 1 or 0, since that returns an integer.
bool TOstrakSharedFileRegistry::IsSpareFile(const std::string& name) {
  return UnderWriteLock(false, [&](TOstrakObjectList& list) {
    int32_t index = 0;
    return FindSharedFile(name, false, index) && FileAt(list, index)->OpenCount() == 0 && FileAt(list, index)->IsSpare()
               ? 1
               : 0;
  }) == 1;
}

void TOstrakSharedFileRegistry::DropSpareFiles(const std::string& directory) {
  std::string folder;
  IncludeTrailingPathDelimiter(directory, folder);
  UnderWriteLock(false, [&](TOstrakObjectList& list) {
    // Runs backwards because each removal shifts the entries after it; going forwards would skip
    // the next one.
    for (int32_t i = list.Count() - 1; i >= 0; --i) {
      TOstrakFile* file = FileAt(list, i);
      if (file->OpenCount() != 0 || FolderOf(file->FileName) != folder || !file->IsSpare()) continue;
      // Copied first: dropping the spare frees the object that holds the name, and the file on
      // disk is deleted after that.
      const std::string name = file->FileName;
      DropSpareFile(list, i);
      OsDeleteFile(name);
    }
    return 0;
  });
}

// Finds a parked file by address and serial; the caller holds the physical write lock. A freed
// object's address can be given to a new file, and the serial tells the two apart. The pointer
// passed in is only compared, and the serial is read from the listed entry.
int32_t TOstrakSharedFileRegistry::IndexOfParked(TOstrakFile* file, uint64_t serial) {
  TOstrakObjectList& list = List(false);
  for (int32_t i = 0; i < list.Count(); ++i)
    if (FileAt(list, i) == file) return FileAt(list, i)->Serial == serial ? i : -1;
  return -1;
}

// Closes a file whose open handles are all parked and removes its entry. On true the object must
// not be touched again and indexes have to be searched anew; on false nothing has changed.
bool TOstrakSharedFileRegistry::DropIdleHandles(TOstrakObjectList& list, int32_t index) {
  TOstrakFile* file = FileAt(list, index);
  if (file->OpenCount() == 0 || file->LiveCount() > 0) return false;
  for (uint32_t handle : file->IdleHandles()) file->CloseFile(handle);
  list.Delete(index);
  return true;
}

// Marks a handle idle but keeps it open for a quick resume. Exclusive and temporary files are
// refused.
int32_t TOstrakSharedFileRegistry::ParkSharedFile(TOstrakFile* file, int32_t handle) {
  return UnderWriteLock(false, [&](TOstrakObjectList& list) {
    int32_t index = -1;
    for (int32_t i = 0; i < list.Count() && index < 0; ++i)
      if (FileAt(list, i) == file) index = i;
    if (index < 0 || file->Exclusive || file->Temporary || !file->MarkIdle(static_cast<uint32_t>(handle), true))
      return ResultNotFound;
    // The share is suspended only when the last live handle is parked: with handles 3 and 5 open,
    // parking 3 leaves it alone and parking 5 suspends it. If that fails the mark is undone, so
    // the handle is live again and still has to be closed by its holder.
    if (file->LiveCount() == 0 && !file->SuspendShare()) {
      file->MarkIdle(static_cast<uint32_t>(handle), false);
      return ResultInUse;
    }
    return 0;
  });
}

// Makes a parked handle live again. ResultNotFound means that the file was dropped meanwhile or
// the handle is not idle, so the caller has to open the file afresh.
int32_t TOstrakSharedFileRegistry::ResumeSharedFile(TOstrakFile* file, uint64_t serial, int32_t handle) {
  return UnderWriteLock(false, [&](TOstrakObjectList& list) {
    const int32_t index = IndexOfParked(file, serial);
    if (index < 0 || !file->IsIdle(static_cast<uint32_t>(handle))) return ResultNotFound;
    // Only the first handle to come back has to restore the share. It must do so before it is
    // marked live, as the live count of zero is what shows that the share is suspended.
    if (file->LiveCount() == 0 && !file->ResumeShare()) {
      // Read before the handles are closed, since closing may overwrite the last OS error. A code
      // of 0 becomes ResultInUse, because returning 0 would report success.
      const uint16_t code = Owner->GetLastOSError();
      const int32_t result = code != 0 ? -static_cast<int32_t>(code) : ResultInUse;
      DropIdleHandles(list, index);
      return result;
    }
    file->MarkIdle(static_cast<uint32_t>(handle), false);
    return 0;
  });
}

// Closes a parked handle for good. If the file was dropped in the meantime or the handle is live,
// nothing happens, so a late release does no harm to a newer file at the same address.
void TOstrakSharedFileRegistry::ReleaseParkedFile(TOstrakFile* file, uint64_t serial, int32_t handle) {
  UnderWriteLock(false, [&](TOstrakObjectList& list) {
    const int32_t index = IndexOfParked(file, serial);
    if (index < 0 || !file->IsIdle(static_cast<uint32_t>(handle))) return 0;
    file->CloseFile(static_cast<uint32_t>(handle));
    if (file->OpenCount() == 0) list.Delete(index);
    return 0;
  });
}

// Renames only when the new name is not listed and the old file is not open; otherwise the result
// is ResultInUse. A closed memory file under the new name also blocks the rename.
int32_t TOstrakSharedFileRegistry::RenameSharedFile(const std::string& oldName, bool inMemory,
                                                    const std::string& newName) {
  return UnderWriteLock(inMemory, [&](TOstrakObjectList& list) {
    int32_t result = ResultNotFound;
    int32_t newIndex = 0;
    int32_t oldIndex = 0;
    // Parked handles and spares must not block either name. Each drop moves later entries: with a
    // and b listed, dropping a moves b from 1 to 0. So the old name is looked up after the first
    // drop, and both are searched again below.
    if (FindSharedFile(newName, inMemory, newIndex) && !DropIdleHandles(list, newIndex)) DropSpareFile(list, newIndex);
    if (FindSharedFile(oldName, inMemory, oldIndex) && !DropIdleHandles(list, oldIndex)) DropSpareFile(list, oldIndex);
    if (FindSharedFile(newName, inMemory, newIndex)) {
      result = ResultInUse;
    } else if (FindSharedFile(oldName, inMemory, oldIndex)) {
      TOstrakFile* file = FileAt(list, oldIndex);
      if (file->OpenCount() > 0) {
        result = ResultInUse;
      } else {
        result = file->RenameFile(newName);
        if (result == 0) {
          // The new name usually sorts elsewhere, so the entry is taken out without being freed
          // and put back at its new place. Searching before the removal could give a position that
          // is one too high.
          list.Extract(oldIndex);
          int32_t index = 0;
          FindSharedFile(newName, inMemory, index);
          list.Insert(index, static_cast<TOstrakBaseObject*>(file));
        }
      }
    } else if (!inMemory) {
      // An unlisted physical file needs an object only to carry its name into the rename; it is
      // never listed and is freed on return.
      FilePtr carrier(NewFile(false));
      carrier->FileName = oldName;
      result = carrier->RenameFile(newName);
    }
    return result;
  });
}

int32_t TOstrakSharedFileRegistry::DeleteSharedFile(const std::string& name, bool inMemory) {
  return UnderWriteLock(inMemory, [&](TOstrakObjectList& list) {
    int32_t result = ResultNotFound;
    int32_t index = 0;
    // A dropped spare is no longer listed, so its file on disk is deleted through the carrier
    // object below.
    if (FindSharedFile(name, inMemory, index) && (DropIdleHandles(list, index) || DropSpareFile(list, index)))
      FindSharedFile(name, inMemory, index);
    if (FindSharedFile(name, inMemory, index)) {
      TOstrakFile* file = FileAt(list, index);
      if (file->OpenCount() > 0) {
        result = ResultInUse;
      } else {
        result = file->DeleteFile();
        // The entry goes only after the delete succeeded; after a failure it stays, so the
        // registry still knows the file.
        if (result == 0) list.Delete(index);
      }
    } else if (!inMemory) {
      FilePtr carrier(NewFile(false));
      carrier->FileName = name;
      result = carrier->DeleteFile();
    }
    return result;
  });
}

}  // namespace ostrak
