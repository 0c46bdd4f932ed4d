// TOstrakTableManager: the questions on the table's lock state and the check
// of its rules (see TableManager.h). "Can another process commit to the table
// without this one seeing it now?" is answered here alone (CommitsShutOut):
// kept state is trusted in place of a read only on that answer.
#include <stdexcept>

#include "dbengine/storage/DatabaseLockManager.h"
#include "dbengine/storage/TableManager.h"

namespace ostrak {

namespace {

bool Has(const TOstrakTableLockManager* entry, uint8_t lock) {
  return entry != nullptr && (entry->Locks & lock) != 0;
}

}  // namespace

std::string TOstrakTableManager::TLockState::Breach(bool remote, bool shared) const {
  for (uint32_t record : Records.Ascending())
    if (DeferredUnlocks.contains(record)) return "record " + std::to_string(record) + " locked and awaiting release";
  if ((TableLocked || TableUnlockDeferred) && !(Records.empty() && DeferredUnlocks.empty()))
    return "record locks beside the table lock";
  if (ScanBrackets > ReadBrackets) return "more scan brackets than brackets";
  if (!InTrans && (Committing || TableUnlockDeferred || !DeferredUnlocks.empty()))
    return "a transaction's state outside a transaction";
  if (Entry != nullptr && (remote || !shared)) return "a lock entry for a table no other process shares";
  const bool byte = Has(Entry, TOstrakTableLockManager::TransLockHeld);
  if (Entry != nullptr && (TableLocked || TableUnlockDeferred || OwnTransByte) && !byte)
    return "a table lock without the transaction byte";
  if (OwnTransByte && Entry == nullptr) return "a transaction byte without a lock entry";
  return {};
}

void TOstrakTableManager::CheckLockState() const {
#ifndef NDEBUG
  const std::string breach = locks_.Breach(IsRemote(), !Exclusive && !FilesReadOnly);
  if (!breach.empty()) throw std::logic_error("lock state of table " + Name + ": " + breach);
#endif
}

bool TOstrakTableManager::HoldsRead() const { return Has(locks_.Entry, TOstrakTableLockManager::ReadLockHeld); }

bool TOstrakTableManager::StrayReadLock() const { return HoldsRead() && !InOperation() && !locks_.TableLocked; }

bool TOstrakTableManager::LocksShutOutCommits() const {
  const TOstrakTableLockManager* entry = locks_.Entry;
  // Without locking (a lock file nobody may write) every lock is granted at
  // once and keeps nobody out.
  if (entry == nullptr || entry->Owner == nullptr || entry->Owner->NoLocking) return false;
  if (Has(entry, TOstrakTableLockManager::ReadLockHeld | TOstrakTableLockManager::WriteLockHeld)) return true;
  // The transaction byte (a table lock's, a transaction's) is held by every
  // other process that writes or cuts these files meanwhile (a write lock, a
  // table lock, a transaction, a restore), or it has them to itself (an
  // alter, a swap, emptying), so none can commit now. A reader undoing a
  // journal takes only the write region, but the only hot journal that can
  // appear while the byte is held is this table's own, once abandoned: the
  // transaction's start undid any journal found before (StartTransaction),
  // the table lock's did (LockTable), and a writer's journal lives only
  // while that writer holds the byte.
  return Has(entry, TOstrakTableLockManager::TransLockHeld) && !journalAbandoned_;
}

bool TOstrakTableManager::CommitsShutOut() const {
  if (IsRemote()) return false;
  // No lock entry: no other process shares the table (see TLockState::Entry).
  return locks_.Entry == nullptr || LocksShutOutCommits();
}

bool TOstrakTableManager::HoldsTableLock() { return LocksShutOutCommits(); }

void TOstrakTableManager::OpenReadBracket() {
  ++locks_.ReadBrackets;
  CheckLockState();
}

void TOstrakTableManager::OpenScanBracket() {
  ++locks_.ReadBrackets;
  ++locks_.ScanBrackets;
  CheckLockState();
}

void TOstrakTableManager::NoteServerRecordLock(uint32_t record) {
  locks_.Records.insert(record);
  CheckLockState();
}

void TOstrakTableManager::ForgetServerRecordLock(uint32_t record) {
  locks_.Records.erase(record);
  CheckLockState();
}

}  // namespace ostrak
