// TOstrakTableLockManager: see TableLockManager.h.
#include "dbengine/storage/TableLockManager.h"

#include <algorithm>
#include <cstring>

#include "dbengine/core/EngineErrorCodes.h"
#include "dbengine/core/EngineManager.h"
#include "dbengine/storage/DatabaseLockManager.h"

namespace ostrak {

// Turns a table's slot number into lock-file offsets and takes or frees byte ranges there through
// Owner, which also does the waiting and raises the errors. The lock and unlock methods test Locks
// first, so repeating a lock or dropping one not held touches no file range. A writer outside a
// transaction takes the transaction byte before the region, and LetWriterIn relies on that order
// to notice it coming.
TOstrakTableLockManager::TOstrakTableLockManager(TOstrakDatabaseLockManager* owner, int32_t slot,
                                                 const std::string& tableName)
    : Owner(owner), Slot(slot), TableName(tableName.substr(0, 255)) {}

// Regions run downwards from TableBase: with a ReadRegionSize of 65535, slot 2 starts 131070 bytes
// below it and ends just before slot 1's region.
uint64_t TOstrakTableLockManager::RegionStart() const {
  return Owner->TableBase() -
         static_cast<uint64_t>(Slot) * static_cast<uint64_t>(Owner->Engine().ReadRegionSize);
}

uint64_t TOstrakTableLockManager::TransactionByte() const {
  return Owner->DirectoryBase() - static_cast<uint64_t>(Slot);
}

void TOstrakTableLockManager::Raise(uint16_t code) {
  Owner->Raise(code, TableName);
}

bool TOstrakTableLockManager::ReadLock() {
  if (Locks != 0) return false;
  uint16_t byte = 0;
  if (!Owner->WaitReadLock(RegionStart(), byte, Owner->Engine().TableReadLockTimeout))
    Raise(OSTRAK_READLOCK);
  ReadByte = byte;
  Locks |= ReadLockHeld;
  return true;
}

void TOstrakTableLockManager::ReadUnlock() {
  if ((Locks & ReadLockHeld) == 0) return;
  // Counted before the attempt: a failed release may still have let go.
  ++Releases;
  // ReadByte counts from 1, so byte 1 is the region's first offset. When the release fails, Raise
  // leaves the bit set and a later call tries again.
  if (!Owner->Unlock(RegionStart() + ReadByte - 1, 1)) Raise(OSTRAK_READUNLOCK);
  Locks &= static_cast<uint8_t>(~ReadLockHeld);
}

bool TOstrakTableLockManager::WriteLock(bool withTransaction) {
  if ((Locks & WriteLockHeld) != 0) return false;
  const uint32_t waitMs = Owner->WriteWaitMs();
  bool tookTransaction = false;
  if (withTransaction && (Locks & TransLockHeld) == 0) {
    if (!Owner->WaitLockMs(TransactionByte(), 1, waitMs)) Raise(OSTRAK_WRITELOCK);
    Locks |= TransLockHeld;
    tookTransaction = true;
  }
  if (!Owner->WaitLockMs(RegionStart(), static_cast<uint64_t>(Owner->Engine().WriteRegionSize),
                         waitMs)) {
    // Give back only the byte this call took: one held before belongs to a
    // running transaction.
    if (tookTransaction) {
      ++Releases;
      // If this release fails too, the bit stays set, and the caller still gets the write lock
      // error.
      if (Owner->Unlock(TransactionByte(), 1)) Locks &= static_cast<uint8_t>(~TransLockHeld);
    }
    Raise(OSTRAK_WRITELOCK);
  }
  Locks |= WriteLockHeld;
  return tookTransaction;
}

// With withTransaction the byte goes whoever took it, so a caller inside a transaction must pass
// false to keep it.
void TOstrakTableLockManager::WriteUnlock(bool withTransaction) {
  if ((Locks & WriteLockHeld) == 0) return;
  ++Releases;
  if (!Owner->Unlock(RegionStart(), static_cast<uint64_t>(Owner->Engine().WriteRegionSize)))
    Raise(OSTRAK_WRITEUNLOCK);
  Locks &= static_cast<uint8_t>(~WriteLockHeld);
  if (withTransaction && (Locks & TransLockHeld) != 0) {
    ++Releases;
    if (!Owner->Unlock(TransactionByte(), 1)) Raise(OSTRAK_WRITEUNLOCK);
    Locks &= static_cast<uint8_t>(~TransLockHeld);
  }
}

bool TOstrakTableLockManager::TransactionLock() {
  if ((Locks & TransLockHeld) != 0) return false;
  if (!Owner->WaitLock(TransactionByte(), 1, Owner->Engine().TableTransLockTimeout))
    Raise(OSTRAK_TRANSLOCK);
  Locks |= TransLockHeld;
  return true;
}

// Unlike TransactionLock, this returns true for a byte already held, so a caller that must know
// whether it took the byte checks Locks beforehand.
bool TOstrakTableLockManager::TryTransactionLock() {
  if ((Locks & TransLockHeld) != 0) return true;
  if (!Owner->WaitLock(TransactionByte(), 1, 0)) return false;
  Locks |= TransLockHeld;
  return true;
}

void TOstrakTableLockManager::TransactionUnlock() {
  if ((Locks & TransLockHeld) == 0) return;
  ++Releases;
  if (!Owner->Unlock(TransactionByte(), 1)) Raise(OSTRAK_TRANSUNLOCK);
  Locks &= static_cast<uint8_t>(~TransLockHeld);
}

void TOstrakTableLockManager::LetWriterIn() {
  if (Locks != 0 || !Owner->HeldElsewhere(TransactionByte(), 1)) return;
  // A waiting writer tries again at least every 10 ms (PauseAfterRefusal).
  const uint32_t writerPauseMs = WriterPauseMs.load();
  // A pause of 25 ms gives 16 tries and 100 ms gives 64; the cap ends the loop even if the clock
  // stands still.
  const uint32_t mostTries = 16 * std::max<uint32_t>(1, writerPauseMs / 25);
  TOstrakLockClock& clock = *Owner->Clock;
  const uint32_t start = clock.GetTickCount();
  // Unsigned subtraction keeps the elapsed time right when the tick count wraps past zero.
  for (uint32_t tries = 0; tries < mostTries && clock.GetTickCount() - start < writerPauseMs; ++tries) {
    // A write lock covers the whole region, so probing one byte is enough to see it.
    if (Owner->HeldElsewhere(RegionStart() + Owner->Engine().RandomReadByte() - 1, 1)) return;
    PauseAfterRefusal(clock, tries);
  }
}

void TOstrakTableLockManager::GetDatabaseName(std::string& name) {
  Owner->GetDatabaseName(name);
}

void TOstrakTableLockManager::ReadName(const uint8_t* buffer) {
  TableName.assign(reinterpret_cast<const char*>(buffer + 1), buffer[0]);
}

// The buffer needs room for up to 256 bytes; "abc" writes 3 and the letters and returns 4, an
// empty name returns 1.
int32_t TOstrakTableLockManager::WriteName(uint8_t* buffer) const {
  size_t length = std::min<size_t>(255, TableName.size());
  buffer[0] = static_cast<uint8_t>(length);
  if (length > 0) std::memcpy(buffer + 1, TableName.data(), length);
  return static_cast<int32_t>(length) + 1;
}

}  // namespace ostrak
