// TOstrakTableLockManager: one table's entry in its database's lock file, and
// the read, write and transaction locks this process holds on its bytes.
//
// What it keeps and which rules hold:
// - Slot s (1-based, at most 4096) owns the 65535-byte region starting at
//   ReadTableBase - s x 65535 and the transaction byte TransactionBase - s.
//   A read lock is one byte of the region (ReadByte, 1..65534); a write lock is
//   the whole region, so readers exclude writers and writers exclude everyone.
// - Locks records what is held: bit 0 read, bit 1 write, bit 2 transaction. A
//   bit is set only after the range was granted and cleared only after its
//   release succeeded; a refused lock leaves the bits as they were, except that
//   a WriteLock gives back the transaction byte it took itself.
// - Every release of a lock moves Releases.
// - Every wait goes through the owner (its clock, its no-locking mode); errors
//   carry the table name and the database name.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "dbengine/util/ObjectLists.h"

namespace ostrak {

class TOstrakDatabaseLockManager;

class TOstrakTableLockManager : public TOstrakBaseObject {
 public:
  static constexpr uint8_t ReadLockHeld = 1;
  static constexpr uint8_t WriteLockHeld = 2;
  static constexpr uint8_t TransLockHeld = 4;

  TOstrakTableLockManager(TOstrakDatabaseLockManager* owner, int32_t slot,
                          const std::string& tableName);

  TOstrakDatabaseLockManager* Owner;
  int32_t Slot;
  std::string TableName;
  uint8_t Locks = 0;
  uint16_t ReadByte = 0;
  // Moves with every attempt to give a lock up (before the bit clears):
  // another process may commit after it, so what was read before it is no
  // longer known to be the table's content.
  uint64_t Releases = 0;

  // True when this call took the read lock; false (nothing done) when any of
  // the three locks is already held.
  bool ReadLock();
  void ReadUnlock();
  // True when this call took the transaction byte.
  bool WriteLock(bool withTransaction);
  void WriteUnlock(bool withTransaction);
  bool TransactionLock();
  // One try without waiting: true when granted (or already held).
  bool TryTransactionLock();
  void TransactionUnlock();
  // Called with no lock of this table held: while another holder has the
  // transaction byte (a writer on its way to the region, or a transaction
  // that will commit), waits until it holds the region (a read byte is
  // refused) or one writer's polling pause has passed.
  void LetWriterIn();
  // That pause, in ms. Tests whose writer must get in at the next yield
  // widen it: on a loaded machine the writer may not run within 25 ms.
  static inline std::atomic<uint32_t> WriterPauseMs{25};

  void GetDatabaseName(std::string& name);
  // TableName := the counted name at `buffer`.
  void ReadName(const uint8_t* buffer);
  // A length byte min(255, length) and that many characters; bytes written.
  int32_t WriteName(uint8_t* buffer) const;

  // Lock-file offsets of this slot.
  uint64_t RegionStart() const;
  uint64_t TransactionByte() const;

 private:
  [[noreturn]] void Raise(uint16_t code);
};

}  // namespace ostrak
