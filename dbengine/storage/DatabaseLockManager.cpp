// TOstrakDatabaseLockManager: see DatabaseLockManager.h.
#include "dbengine/storage/DatabaseLockManager.h"

#include <algorithm>
#include <cstring>

#include "dbengine/core/EngineErrorCodes.h"
#include "dbengine/core/EngineFile.h"
#include "dbengine/core/EngineManager.h"
#include "dbengine/os/OsLayer.h"
#include "dbengine/os/OsLocale.h"
#include "dbengine/storage/LeftoverSweep.h"

namespace ostrak {

namespace {

// Low byte first whatever the host's byte order, since the directory is shared through a file:
// 0x01020304 is stored as 04 03 02 01.
void PutU32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// The bytes are widened to uint32_t before shifting; as plain int, a top byte of 0x80 or more
// would be shifted into the sign bit.
uint32_t GetU32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

// Counters that must never become 0 go from 2147483647 to 1.
uint32_t NextChangeCount(uint32_t count) {
  // 0 stays reserved for CachedChangeCount while no directory has been read. A written counter
  // therefore never equals it, and ReadDirectory does not mistake an unread directory for an
  // unchanged one.
  return (count >= 2147483647u || count == 0) ? 1 : count + 1;
}

// Releases what a scope took, also when it raises.
class TScopeExit {
 public:
  explicit TScopeExit(std::function<void()> f) : f_(std::move(f)) {}
  ~TScopeExit() {
    if (f_) f_();
  }
  void Dismiss() { f_ = nullptr; }

 private:
  std::function<void()> f_;
};

}  // namespace

TOstrakDatabaseLockManager::TOstrakDatabaseLockManager(TOstrakLockFileOwner* database)
    : Database(database), LockFile(std::make_unique<TOstrakEngineFile>(&database->GetEngine())) {}

TOstrakDatabaseLockManager::~TOstrakDatabaseLockManager() {
  // The entries were built with a pointer to this manager, so they go while the lock file still
  // exists.
  Directory.Clear();
  LockFile.reset();  // closes the file, which drops every range it holds
}

TOstrakEngineManager& TOstrakDatabaseLockManager::Engine() {
  return Database->GetEngine();
}

void TOstrakDatabaseLockManager::GetDatabaseName(std::string& name) {
  name = Database->GetDatabaseName();
}

// Callers count on this not returning: ReadDirectory, for one, goes on to compute size - 4 right
// after its range check.
void TOstrakDatabaseLockManager::Raise(uint16_t code, const std::string& table) {
  Engine().RaiseError(code, {}, {}, Database->GetDatabaseName(), table);
}

// Two regions meet at this offset: the directory's lock bytes run upward from it, and the
// transaction bytes end just below it.
uint64_t TOstrakDatabaseLockManager::DirectoryBase() {
  return static_cast<uint64_t>(Engine().TransactionBase);
}

uint64_t TOstrakDatabaseLockManager::TableBase() {
  return static_cast<uint64_t>(Engine().ReadTableBase);
}

// A single attempt that does not look at NoLocking; the waiting methods and HeldElsewhere test
// that flag before they come here.
bool TOstrakDatabaseLockManager::TryLock(uint64_t offset, uint64_t length) {
  return LockFile->SetRegionLock(true, offset, length);
}

bool TOstrakDatabaseLockManager::WaitLock(uint64_t offset, uint64_t length, uint32_t waitSeconds) {
  return WaitLockMs(offset, length, waitSeconds * 1000u);
}

// Without a lock file every wait succeeds at once. Otherwise the attempt is repeated until waitMs
// has run out, and the owner hears of the first refusal only.
bool TOstrakDatabaseLockManager::WaitLockMs(uint64_t offset, uint64_t length, uint32_t waitMs) {
  if (NoLocking) return true;
  bool refused = false;
  return WaitForLock(*Clock, waitMs, [&] { return TryLock(offset, length); }, [&] { FirstRefusal(refused); });
}

// A negative TableWriteWaitMs means no override, so the engine's timeout, held in seconds,
// applies. An override of 0 or more is already in milliseconds and is capped to fit 32 bits.
uint32_t TOstrakDatabaseLockManager::WriteWaitMs() {
  if (TableWriteWaitMs >= 0) return static_cast<uint32_t>(std::min<int64_t>(TableWriteWaitMs, UINT32_MAX));
  return Engine().TableWriteLockTimeout * 1000u;
}

// A reader locks one random byte of the region, so readers on different bytes coexist, while a
// writer asking for the whole region is refused by any of them. readByte counts from 1: with a
// region at 5000, byte 7 locks offset 5006. The caller must keep readByte, because the unlock
// needs the same byte.
bool TOstrakDatabaseLockManager::WaitReadLock(uint64_t regionStart, uint16_t& readByte,
                                              uint32_t waitSeconds) {
  readByte = Engine().RandomReadByte();
  if (NoLocking) return true;
  bool refused = false;
  return WaitForLock(
      *Clock, waitSeconds * 1000u, [&] { return TryLock(regionStart + readByte - 1, 1); },
      [&] {
        FirstRefusal(refused);
        // The refused byte may belong to another reader, so the next attempt draws a new one
        // instead of waiting for that byte to come free.
        readByte = Engine().RandomReadByte();
      });
}

// The flag lives in the caller's wait, so BeforeLockWait runs at most once per wait and not at all
// when the first attempt succeeds.
void TOstrakDatabaseLockManager::FirstRefusal(bool& refused) {
  if (refused) return;
  refused = true;
  Database->BeforeLockWait();
}

// Probes by taking the range and giving it back at once. The answer describes that moment only;
// another process may lock the range right after.
bool TOstrakDatabaseLockManager::HeldElsewhere(uint64_t offset, uint64_t length) {
  if (NoLocking) return false;
  if (!TryLock(offset, length)) return true;
  Unlock(offset, length);
  return false;
}

// Reports success under NoLocking to match the lock calls, which then reported success without
// taking anything.
bool TOstrakDatabaseLockManager::Unlock(uint64_t offset, uint64_t length) {
  if (NoLocking) return true;
  return LockFile->SetRegionLock(false, offset, length);
}

void TOstrakDatabaseLockManager::ReadLockDirectory() {
  uint16_t byte = 0;
  if (!WaitReadLock(DirectoryBase(), byte, DirectoryWaitSeconds)) Raise(OSTRAK_LOCKREADLOCK);
  // Stored only once the lock is held. There is room for one byte, so a second read lock before
  // the unlock would lose the first one's position.
  DirectoryReadByte = byte;
}

void TOstrakDatabaseLockManager::ReadUnlockDirectory() {
  if (!Unlock(DirectoryBase() + DirectoryReadByte - 1, 1)) Raise(OSTRAK_LOCKREADUNLOCK);
}

// Takes the whole region, so one reader's byte in it is enough to make this wait.
void TOstrakDatabaseLockManager::WriteLockDirectory() {
  if (!WaitLock(DirectoryBase(), static_cast<uint64_t>(Engine().DirectoryRegionSize),
                DirectoryWaitSeconds))
    Raise(OSTRAK_LOCKWRITELOCK);
}

void TOstrakDatabaseLockManager::WriteUnlockDirectory() {
  if (!Unlock(DirectoryBase(), static_cast<uint64_t>(Engine().DirectoryRegionSize)))
    Raise(OSTRAK_LOCKWRITEUNLOCK);
}

// Layout: counter (4 bytes), size (4 bytes), then each name behind a length byte. The size counts
// itself but not the counter: a single 5-letter name gives size 4 + 6 = 10 and 14 bytes in all.
// Names count for at most 255 bytes, the most a length byte can express.
void TOstrakDatabaseLockManager::EncodeDirectory(uint32_t counter,
                                                 std::vector<uint8_t>& bytes) const {
  size_t size = 4;
  for (int32_t i = 0; i < Directory.Count(); ++i)
    size += 1 + std::min<size_t>(255, Entry(i)->TableName.size());
  bytes.assign(4 + size, 0);
  PutU32(bytes.data(), counter);
  PutU32(bytes.data() + 4, static_cast<uint32_t>(size));
  size_t at = 8;
  for (int32_t i = 0; i < Directory.Count(); ++i)
    at += static_cast<size_t>(Entry(i)->WriteName(bytes.data() + at));
}

// Brings the list in memory up to date by appending what the file has beyond it. Known entries are
// kept as they are, so pointers handed out by GetTableLockManager stay good. The caller holds a
// directory lock, so no writer changes the file between the reads.
void TOstrakDatabaseLockManager::ReadDirectory() {
  if (NoLocking) return;
  LockFile->BeginAccess();
  TScopeExit endAccess([&] {
    LockFile->EndAccess();
    DirectoryBuffer.clear();
    DirectoryBuffer.shrink_to_fit();
  });
  // The head alone when the counter is unchanged (the usual case): one read.
  // A creator that died before its first write leaves an empty directory.
  uint8_t head[8];
  if (LockFile->ReadAt(0, head, 8, true) < 8) return;
  uint32_t counter = GetU32(head);
  if (counter == CachedChangeCount) return;
  // Origin 2 is the end of the file, so this yields its length.
  const int64_t fileSize = LockFile->Seek(2, 0);
  uint32_t size = GetU32(head + 4);
  // The size is counted from byte 4, hence the limit: a 14-byte file allows at most 10. Below 4,
  // the subtraction that follows would wrap around.
  if (size < 4 || static_cast<int64_t>(size) > fileSize - 4) Raise(OSTRAK_HEADERCORRUPT);
  DirectoryBuffer.assign(size - 4, 0);
  if (size > 4) LockFile->ReadAt(8, DirectoryBuffer.data(), static_cast<int32_t>(size - 4), false);
  // Check every entry before changing anything.
  std::vector<size_t> starts;
  // Each step skips a length byte and its name: a 5-letter name at 0 puts the next entry at 6. An
  // empty name still advances by 1, so the loop ends.
  for (size_t at = 0; at < DirectoryBuffer.size(); at += 1 + DirectoryBuffer[at]) {
    if (at + 1 + DirectoryBuffer[at] > DirectoryBuffer.size() || starts.size() >= MaxSlots)
      Raise(OSTRAK_HEADERCORRUPT);
    starts.push_back(at);
  }
  // An entry's slot is its position plus 1. With 3 entries known and 5 in the file, only slots 4
  // and 5 are created.
  for (size_t k = static_cast<size_t>(Directory.Count()); k < starts.size(); ++k) {
    auto* entry = new TOstrakTableLockManager(this, static_cast<int32_t>(k + 1), {});
    entry->ReadName(DirectoryBuffer.data() + starts[k]);
    Directory.Add(entry);
  }
  // Set last: if a check raises, the old counter remains and the next call reads the directory
  // again.
  CachedChangeCount = counter;
}

// Replaces the file's directory with the list in memory. The caller must hold the directory write
// lock and have called ReadDirectory under it, or slots appended by another process would be
// overwritten.
void TOstrakDatabaseLockManager::WriteDirectory() {
  if (NoLocking) return;
  uint32_t counter = NextChangeCount(CachedChangeCount);
  LockFile->BeginAccess();
  TScopeExit endAccess([&] {
    LockFile->EndAccess();
    DirectoryBuffer.clear();
    DirectoryBuffer.shrink_to_fit();
  });
  EncodeDirectory(counter, DirectoryBuffer);
  LockFile->Seek(0, 0);
  LockFile->Write(DirectoryBuffer.data(), static_cast<int32_t>(DirectoryBuffer.size()));
  LockFile->Flush();
  // Moves on only after the write and flush have succeeded.
  CachedChangeCount = counter;
}

void TOstrakDatabaseLockManager::BuildInitialDirectory() {
  Directory.Clear();
  CachedChangeCount = 0;
  std::vector<std::string> names;
  Database->GetTableNames(names);
  // Slots above 4096 would fall on other slots' bytes: the rest of a larger
  // folder gets its slots (or 9480) when first opened.
  for (size_t i = 0; i < names.size() && i < static_cast<size_t>(MaxSlots); ++i)
    Directory.Add(new TOstrakTableLockManager(this, static_cast<int32_t>(i + 1), names[i]));
}

// On success the list in memory and the new file agree, and counter 1 on both sides lets the next
// ReadDirectory stop at the head. On failure the list may be left filled, and OpenLockFile clears
// it.
bool TOstrakDatabaseLockManager::TryCreateLockFile(const std::string& name) {
  BuildInitialDirectory();
  std::vector<uint8_t> bytes;
  EncodeDirectory(1, bytes);
  if (Database->IsMemoryDatabase()) {
    TOstrakEngineFile file(&Engine());
    file.InMemory = true;
    file.FileName = name;
    if (file.FileExists()) return false;
    file.CreateFile();
    file.Write(bytes.data(), static_cast<int32_t>(bytes.size()));
    file.Close();
    CachedChangeCount = 1;
    return true;
  }
  // The directory goes into a private file first, which then takes the
  // lock-file name without replacing: another process sees either no lock
  // file or a complete one, and never loses the slots it already appended.
  // Published rather than renamed: a rename's share check would briefly keep
  // the new lock file from the processes racing to open it.
  std::string temp = Database->GetDirectory() + "~" + Engine().LockFileName + "." +
                     TOstrakLeftoverSweep::OwnerTag() + "." + std::to_string(OsGetThreadId()) +
                     ".new";
  int32_t handle = OsCreateFile(temp, false, false);
  if (handle < 0) return false;
  bool written = OsWriteFile(handle, bytes.data(), static_cast<int32_t>(bytes.size())) ==
                     static_cast<int32_t>(bytes.size()) &&
                 OsFlushFile(handle);
  OsCloseFile(handle);
  bool placed = written && OsPublishFile(temp, name);
  if (!placed) {
    OsDeleteFile(temp);
    return false;
  }
  CachedChangeCount = 1;
  return true;
}

// Ends either with the lock file open for writing or with NoLocking set, in which case lock calls
// succeed without locking. The steps are: make sure the file exists, open it, then load the
// directory if this call did not build it.
void TOstrakDatabaseLockManager::OpenLockFile() {
  const bool inMemory = Database->IsMemoryDatabase();
  const std::string name = Database->GetDirectory() + Engine().LockFileName;
  LockFile->Close();
  LockFile->FileName = name;
  LockFile->InMemory = inMemory;
  LockFile->Exclusive = false;
  LockFile->Hidden = true;  // no meaning on Linux
  NoLocking = false;
  const uint32_t limit = inMemory ? 130 : 3;

  // Each step tries at least once and has its own time limit.
  uint32_t start = Clock->GetTickCount();
  uint32_t refusals = 0;
  bool first = true;
  // A file seen a moment ago is not looked for again before its open, which
  // finds it gone as well.
  bool exists = LockFile->FileExists();
  while (!exists && (first || OsTicksElapsed(start, Clock->GetTickCount()) < limit)) {
    first = false;
    bool created = false;
    try {
      created = TryCreateLockFile(name);
    } catch (...) {
      // A failed try is retried until the limit; the folder state decides.
      created = false;
    }
    if (created) break;
    // The failed try numbered the slots by this process's own table listing. If another process's
    // file won, its numbering may differ, so the list is dropped and read from that file below.
    Directory.Clear();
    CachedChangeCount = 0;
    PauseAfterRefusal(*Clock, ++refusals);
    exists = LockFile->FileExists();
  }
  // Leaving the loop after a successful creation does not update exists, so the file is looked for
  // once more before giving up on locking.
  if (!exists && !LockFile->FileExists()) {
    Directory.Clear();
    CachedChangeCount = 0;
    NoLocking = true;
    return;
  }

  start = Clock->GetTickCount();
  refusals = 0;
  first = true;
  while ((first || LockFile->FileExists()) &&
         (first || OsTicksElapsed(start, Clock->GetTickCount()) < limit)) {
    first = false;
    try {
      LockFile->ReadOnly = false;
      LockFile->Open();
    } catch (...) {
      // Opened exclusively by someone else for a moment, or gone: try again.
      LockFile->Close();
      PauseAfterRefusal(*Clock, ++refusals);
      continue;
    }
    break;
  }
  if (!LockFile->Opened) {
    NoLocking = true;
    return;
  }
  if (LockFile->ReadOnly || LockFile->ReadOnlyAttribute) {
    // Locks through a read-only handle would not be seen by writers.
    NoLocking = true;
    Directory.Clear();
    return;
  }
  // A list built by TryCreateLockFile is already complete; an empty one usually means that the
  // file was there before.
  if (Directory.Count() == 0) {
    // A damaged directory is reported by the first table open that reads it.
    try {
      ReadLockDirectory();
      TScopeExit unlock([&] { ReadUnlockDirectory(); });
      ReadDirectory();
    } catch (...) {
      Directory.Clear();
      CachedChangeCount = 0;
    }
  }
}

// Finds the table's slot or appends one. The write lock is taken from the start because search and
// append must be one step: two processes adding different tables could otherwise claim the same
// slot.
TOstrakTableLockManager* TOstrakDatabaseLockManager::GetTableLockManager(
    const std::string& tableName) {
  WriteLockDirectory();
  bool unlocked = false;
  TScopeExit unlock([&] {
    if (!unlocked) {
      try {
        WriteUnlockDirectory();
      } catch (...) {
        // The error already on its way is the one to report.
      }
    }
  });
  ReadDirectory();
  TOstrakTableLockManager* found = nullptr;
  for (int32_t i = 0; i < Directory.Count() && found == nullptr; ++i)
    if (CompareTextIgnoreCase(Entry(i)->TableName, tableName) == 0) found = Entry(i);
  if (found == nullptr) {
    if (Directory.Count() >= MaxSlots) Raise(OSTRAK_DATABASEFULL);
    found = new TOstrakTableLockManager(this, Directory.Count() + 1, tableName);
    Directory.Add(found);
    try {
      WriteDirectory();
    } catch (...) {
      // The entry must go, since ReadDirectory appends only beyond the current count: a slot
      // missing from the file would hide the one another process later puts at that position.
      Directory.Delete(Directory.Count() - 1);
      throw;
    }
  }
  // Set before the call, so that a failing unlock raises from here and is not tried again by the
  // scope exit.
  unlocked = true;
  WriteUnlockDirectory();
  return found;
}

// Locks the transaction bytes of all slots, leaving out those already held. With 10 bytes from
// 1000, of which 1003 and 1007 are held, the pieces are 1000-1002, 1004-1006 and 1008-1009. It is
// all or nothing: a piece that times out releases the earlier ones. Each piece has the full
// timeout to itself.
void TOstrakDatabaseLockManager::TransactionLock() {
  const uint64_t count = static_cast<uint64_t>(Engine().TransactionByteCount);
  const uint64_t first = DirectoryBase() - count;
  // Bytes this database holds already (its tables' table locks) stay theirs:
  // the range is taken around them, since a lock never overlaps its own.
  std::vector<uint64_t> held;
  transPrior_.clear();
  for (int32_t i = 0; i < Directory.Count(); ++i) {
    if ((Entry(i)->Locks & TOstrakTableLockManager::TransLockHeld) == 0) continue;
    held.push_back(Entry(i)->TransactionByte());
    transPrior_.push_back(Entry(i));
  }
  // The walk below moves start upward only, so the held bytes must be in ascending order.
  std::sort(held.begin(), held.end());
  std::vector<std::pair<uint64_t, uint64_t>> pieces;
  uint64_t start = first;
  for (uint64_t byte : held) {
    if (byte > start) pieces.emplace_back(start, byte - start);
    start = byte + 1;
  }
  if (start < first + count) pieces.emplace_back(start, first + count - start);
  for (size_t i = 0; i < pieces.size(); ++i) {
    if (WaitLock(pieces[i].first, pieces[i].second, Engine().TableTransLockTimeout)) continue;
    for (size_t k = 0; k < i; ++k) Unlock(pieces[k].first, pieces[k].second);
    transPrior_.clear();
    Raise(OSTRAK_TRANSLOCK);
  }
  transPieces_ = std::move(pieces);
  transLocked_ = true;
  // Marks every entry, including those that held their byte before; transPrior_ remembers which
  // those were.
  for (int32_t i = 0; i < Directory.Count(); ++i)
    Entry(i)->Locks |= TOstrakTableLockManager::TransLockHeld;
}

void TOstrakDatabaseLockManager::TransactionUnlock() {
  if (!transLocked_) Raise(OSTRAK_TRANSUNLOCK);
  bool released = true;
  // Unlock stands before released in the expression, so the remaining pieces are still released
  // after one has failed.
  for (const auto& [offset, length] : transPieces_) released = Unlock(offset, length) && released;
  transPieces_.clear();
  transLocked_ = false;
  for (int32_t i = 0; i < Directory.Count(); ++i) {
    TOstrakTableLockManager* entry = Entry(i);
    // Entries that held their byte before TransactionLock keep the flag, since their byte was not
    // part of the pieces released here.
    if (std::find(transPrior_.begin(), transPrior_.end(), entry) == transPrior_.end()) {
      entry->Locks &= static_cast<uint8_t>(~TOstrakTableLockManager::TransLockHeld);
      ++entry->Releases;
    }
  }
  transPrior_.clear();
  // Raised last, when pieces, flags and transLocked_ have already been reset.
  if (!released) Raise(OSTRAK_TRANSUNLOCK);
}

// Takes the range that ends just below TableBase in one piece, then marks each entry as
// write-locked.
void TOstrakDatabaseLockManager::WriteLockAll() {
  uint64_t all = static_cast<uint64_t>(Engine().AllTablesRegionSize);
  if (!WaitLock(TableBase() - all, all, Engine().TableWriteLockTimeout)) Raise(OSTRAK_TRANSLOCK);
  for (int32_t i = 0; i < Directory.Count(); ++i)
    Entry(i)->Locks |= TOstrakTableLockManager::WriteLockHeld;
}

void TOstrakDatabaseLockManager::WriteUnlockAll() {
  uint64_t all = static_cast<uint64_t>(Engine().AllTablesRegionSize);
  // A failure raises before the loop, so the entries then still show the write lock as held.
  if (!Unlock(TableBase() - all, all)) Raise(OSTRAK_TRANSUNLOCK);
  for (int32_t i = 0; i < Directory.Count(); ++i) {
    Entry(i)->Locks &= static_cast<uint8_t>(~TOstrakTableLockManager::WriteLockHeld);
    ++Entry(i)->Releases;
  }
}

}  // namespace ostrak
