// A source table's opening, buffers, joins and the navigation that gives the
// combined rows of its join tree (see SourceTable.h).
//
// Rules kept:
// - A row of the tree is one record of this table and one of every table
//   joined below it. A LEFT OUTER target without a matching record still
//   gives the row, once: it and every table joined below it by a condition
//   have no current row (NoCurrentRow; their columns read NULL), and
//   advancing never restarts such a target, so the null-extended row is not
//   repeated. A CARTESIAN target below it does not depend on it: its rows
//   still combine with the null-extended row.
// - Records whose status byte is not 0 are skipped by every read.
// - The joins advance like an odometer: the last join moves first; when it
//   runs out the joins before it move and it starts again.
#include <algorithm>
#include <cstring>

#include "dbengine/core/EngineErrorCodes.h"
#include "dbengine/cursor/Cursor.h"
#include "dbengine/expr/ExprAccess.h"
#include "dbengine/expr/ExprToken.h"
#include "dbengine/expr/ExprTreeUtil.h"
#include "dbengine/sql/ConditionTree.h"
#include "dbengine/sql/QueryManager.h"
#include "dbengine/sql/SourceTable.h"
#include "dbengine/storage/DatabaseManager.h"
#include "dbengine/storage/SessionManager.h"

namespace ostrak {

void TOstrakSourceTable::OpenTable(bool readOnly) {
  TOstrakSessionManager* session = Owner->GetSession();
  if (session == nullptr) Owner->RaiseExecutionError("Internal error: the statement has no database");
  if (Database == nullptr) {
    if (session->IsServerSession()) {
      std::string directory;
      session->DoGetDatabaseDirectory(DatabaseDirectory, directory);
      Database = session->OpenDataDirectory(DatabaseDirectory, directory, true, false, false);
      uint32_t rights = 0;
      session->DoGetDatabaseRights(DatabaseDirectory, rights);
      Database->Rights = rights;
      session->DoCheckDatabaseRight(Database, 0);
    } else if (DatabaseDirectory == "Memory") {
      std::string directory;
      session->DoGetDatabaseDirectory("Memory", directory);
      Database = session->OpenDataDirectory("Memory", directory, true, false, false);
    } else {
      Database = session->OpenDataDirectory(DatabaseDirectory, DatabaseDirectory, false, false, false);
    }
  }
  if (Cursor == nullptr) {
    Cursor = TOstrakCursor::Create(Database, false);
    Cursor->SetTableName(TableName);
    Cursor->ReadOnly = readOnly;
    Cursor->Exclusive = Exclusive;
    Cursor->SqlSource = true;
  }
  if (!Cursor->IsOpen()) Cursor->Open();
  RecordSize = 0;
  RecordBuffer.clear();
}

void TOstrakSourceTable::AllocateRecordBuffer() {
  RecordSize = Cursor != nullptr ? Cursor->GetRecordSize() : 0;
  RecordBuffer.assign(RecordSize, 0);
}

void TOstrakSourceTable::FreeRecordBuffer() {
  RecordBuffer.clear();
  RecordSize = 0;
}

// Joins of this table.

void TOstrakSourceTable::AddJoin(uint8_t joinType, TOstrakExprToken* condition, TOstrakSourceTable* target) {
  for (auto& join : Joins) {
    if (join->Target == target && (join->JoinType == joinType || join->JoinType == jtCartesian)) {
      join->SetJoin(joinType, condition);
      return;
    }
  }
  Joins.push_back(std::make_unique<TOstrakJoin>(this, joinType, target, condition));
}

void TOstrakSourceTable::SetJoinPositions() {
  for (auto& join : Joins) {
    if (join->JoinType == jtCartesian || join->Target == this) continue;
    join->Target->Position = static_cast<uint16_t>(Position + 1);
    join->Target->SetJoinPositions();
  }
}

void TOstrakSourceTable::DistributeJoinConditions() {
  for (auto& join : Joins) {
    if (join->Condition != nullptr) join->DistributeCondition();
  }
}

void TOstrakSourceTable::VerifyJoinConditions(bool nullAllowed) {
  for (auto& join : Joins) {
    if (join->Condition != nullptr) Owner->VerifyJoinCondition(join->Condition, nullAllowed);
  }
}

size_t TOstrakSourceTable::JoinInsertPosition(const TOstrakJoin& join) const {
  size_t position = 0;
  for (size_t i = 0; i < Joins.size(); ++i) {
    const TOstrakSourceTable* target = Joins[i]->Target;
    bool refers = join.ConditionRefersTo(target);
    for (const auto& below : join.Target->Joins) refers = refers || below->ConditionRefersTo(target);
    if (refers) position = i + 1;
  }
  return position;
}

bool TOstrakSourceTable::HasJoin(uint8_t joinType, const TOstrakSourceTable* target) const {
  for (const auto& join : Joins) {
    if (join->JoinType == joinType && join->Target == target) return true;
  }
  return false;
}

// Residual condition.

void TOstrakSourceTable::AddResidualCondition(TOstrakExprToken* tree) { AndCondition(ResidualCondition, tree); }

bool TOstrakSourceTable::ResidualConditionHolds() {
  if (ResidualCondition == nullptr) return true;
  Owner->EvaluateOnSourceRow(ResidualCondition);
  return ValueIsTrue(*ResidualCondition);
}

// Reading this table alone.

// The next (prior) sought record; the end's status code when none. A
// record read after the table changed since the seek (another writer's
// commit let in at a yield or found by this read, a change of this process)
// may no longer match: the records are sought again and the read goes on
// from its place among them, so every row given is one of the table as it
// is when read.
uint16_t TOstrakSourceTable::ReadSought(bool forward) {
  SeekPosition = std::clamp<int64_t>(SeekPosition + (forward ? 1 : -1), -1,
                                     static_cast<int64_t>(SeekRecords.size()));
  for (int again = 0;; ++again) {
    const int64_t size = static_cast<int64_t>(SeekRecords.size());
    if (SeekPosition >= size) {
      SeekPosition = size;
      return OSTRAK_EOF;
    }
    if (SeekPosition < 0) {
      SeekPosition = -1;
      return OSTRAK_BOF;
    }
    const uint32_t number = SeekRecords[static_cast<size_t>(SeekPosition)];
    Cursor->ReadRecordByNumber(number, RecordBuffer.data());
    // Bounded: contents that change under every read are taken as read.
    if (SoughtBy == nullptr || Cursor->ContentMark() == SoughtBy->SoughtMark || again == 3 || !SoughtBy->SeekAgain())
      return 0;
    const auto first = SeekRecords.begin();
    SeekPosition = forward ? std::lower_bound(first, SeekRecords.end(), number) - first
                           : std::upper_bound(first, SeekRecords.end(), number) - first - 1;
  }
}

// The next (prior) kept row, as ReadSought would read it while the stamp
// it was kept under stands; from then on ReadSought's, from this place.
uint16_t TOstrakSourceTable::ReadKept(bool forward) {
  const int64_t size = static_cast<int64_t>(Kept->Numbers.size());
  SeekPosition = std::clamp<int64_t>(SeekPosition + (forward ? 1 : -1), -1, size);
  if (SeekPosition >= size) return OSTRAK_EOF;
  if (SeekPosition < 0) return OSTRAK_BOF;
  if (!KeptBy->ScanTakenAsRead && !Cursor->TreeStampStands(KeptBy->KeptStamp)) {
    // Kept by a pass over a target no index answers: a new pass, and the
    // read goes on from this record number among its rows.
    if (KeptBy->Scans) {
      KeptBy->ScanAgain(Kept->Numbers[static_cast<size_t>(SeekPosition)], forward);
      return ReadKept(forward);
    }
    SeekPosition += forward ? -1 : 1;
    KeptBy->LeaveKeptRows();
    return ReadSought(forward);
  }
  std::memcpy(RecordBuffer.data(), Kept->Images.data() + static_cast<size_t>(SeekPosition) * RecordSize, RecordSize);
  return 0;
}

void TOstrakSourceTable::UseKeyRows(TOstrakExprToken* condition, std::vector<uint16_t> fields, TOstrakKeyRows rows) {
  DropKeyRows();
  KeyCondition = condition;
  KeyFields = std::move(fields);
  KeyRows = std::move(rows);
  KeyPosition = -1;
}

void TOstrakSourceTable::UseOrderedKeyRows(std::vector<uint16_t> fields, TOstrakKeyRows rows, size_t limit) {
  DropKeyRows();
  KeyOrdered = true;
  KeyLimit = limit;
  KeyFields = std::move(fields);
  KeyRows = std::move(rows);
  KeyPosition = -1;
}

// Forward, the rows given so far stay and the walk goes on after the key of
// the last one, as a walk of the index's records goes on after its current
// key. Backward (no statement reads so today), the first rows up to the
// position are walked again.
void TOstrakSourceTable::WalkOrderedKeysAgain(bool forward) {
  const size_t given = static_cast<size_t>(std::max<int64_t>(KeyPosition, 0));
  TOstrakKeyRows rows;
  bool walked = false;
  if (forward) {
    std::vector<uint8_t> after;
    if (given > 0) {
      const uint8_t* key = KeyRows.Keys.data() + (given - 1) * KeyRows.KeySize;
      after.assign(key, key + KeyRows.KeySize);
    }
    walked = Cursor->OrderedKeyRows(KeyRows.IndexNumber, KeyFields, after, KeyLimit - std::min(given, KeyLimit), rows);
    if (walked) {
      rows.Records.insert(rows.Records.begin(), KeyRows.Records.begin(),
                          KeyRows.Records.begin() + static_cast<std::ptrdiff_t>(given));
      rows.Keys.insert(rows.Keys.begin(), KeyRows.Keys.begin(),
                       KeyRows.Keys.begin() + static_cast<std::ptrdiff_t>(given * KeyRows.KeySize));
    }
  } else {
    walked = Cursor->OrderedKeyRows(KeyRows.IndexNumber, KeyFields, {}, std::min(given + 1, KeyLimit), rows);
    if (walked) KeyPosition = std::min<int64_t>(KeyPosition, static_cast<int64_t>(rows.Records.size()) - 1);
  }
  // Only a changed definition (an index dropped meanwhile) refuses now.
  if (!walked) Owner->RaiseExecutionError("The table " + TableName + " changed while it was read");
  KeyRows = std::move(rows);
}

void TOstrakSourceTable::DropKeyRows() {
  // Every statement's execution resets its tables (an INSERT's too): no
  // work unless a read from keys was set up.
  if (!KeyOnly()) return;
  FreeExprTree(KeyCondition);
  KeyCondition = nullptr;
  KeyOrdered = false;
  KeyLimit = 0;
  KeyFields.clear();
  KeyRows = TOstrakKeyRows{};
  KeyPosition = -1;
}

uint64_t TOstrakSourceTable::CandidateCount() const {
  if (KeyOnly()) return KeyRows.Records.size();
  return Cursor != nullptr ? Cursor->GetRecordCount() : 0;
}

uint32_t TOstrakSourceTable::CandidateRecord() const {
  if (!KeyOnly()) return Cursor != nullptr ? Cursor->GetPhysicalRecNo() : 0;
  return KeyPosition >= 0 && KeyPosition < static_cast<int64_t>(KeyRows.Records.size())
             ? KeyRows.Records[static_cast<size_t>(KeyPosition)]
             : 0;
}

// The next (prior) key row. Keys walked before the table changed (another
// writer's commit let in at a yield, a change of this process) may no
// longer be the records' keys: they are walked again and the read goes on
// from its record number among them, as ReadSought does, so every row
// given is one of the table as it is when read.
uint16_t TOstrakSourceTable::ReadKeyRow(bool forward) {
  KeyPosition = std::clamp<int64_t>(KeyPosition + (forward ? 1 : -1), -1,
                                    static_cast<int64_t>(KeyRows.Records.size()));
  for (int again = 0;; ++again) {
    const int64_t size = static_cast<int64_t>(KeyRows.Records.size());
    // Ordered rows that ended before their limit ended with the index:
    // entries another writer added after the last one would follow.
    const bool more = KeyOrdered && forward && KeyRows.Records.size() < KeyLimit && again < 3;
    if (KeyPosition >= size && !(more && KeyPosition == size && !Cursor->KeyRowsStand(KeyRows))) {
      KeyPosition = size;
      return OSTRAK_EOF;
    }
    if (KeyPosition < 0) {
      KeyPosition = -1;
      return OSTRAK_BOF;
    }
    // Bounded: keys walked again just now are the table as that walk saw
    // it, and are taken so when it changes under every walk.
    if (KeyPosition < size && (again == 3 || Cursor->KeyRowsStand(KeyRows))) break;
    if (KeyOrdered) {
      WalkOrderedKeysAgain(forward);
      continue;
    }
    const uint32_t number = KeyRows.Records[static_cast<size_t>(KeyPosition)];
    // The walk is the one that answered before; only a changed definition
    // (an index dropped meanwhile) makes it refuse now.
    if (!Cursor->ConditionKeyRows(*KeyCondition, KeyFields, KeyRows))
      Owner->RaiseExecutionError("The table " + TableName + " changed while it was read");
    const auto first = KeyRows.Records.begin();
    KeyPosition = forward ? std::lower_bound(first, KeyRows.Records.end(), number) - first
                          : std::upper_bound(first, KeyRows.Records.end(), number) - first - 1;
  }
  Cursor->KeyRowInto(KeyRows, static_cast<size_t>(KeyPosition), RecordBuffer.data());
  return 0;
}

bool TOstrakSourceTable::ReadMatching(bool forward) {
  NoCurrentRow = false;
  for (;;) {
    const uint16_t result = KeyOnly()           ? ReadKeyRow(forward)
                            : Kept != nullptr   ? ReadKept(forward)
                            : Seeking           ? ReadSought(forward)
                            : forward ? Cursor->GetNextRecord(RecordBuffer.data())
                                      : Cursor->GetPriorRecord(RecordBuffer.data());
    Cursor->ScanStep();
    if (forward) {
      AtEnd = result == OSTRAK_EOF;
      if (AtEnd) break;
    } else {
      AtBeginning = result == OSTRAK_BOF;
      if (AtBeginning) break;
    }
    // Any other answer (no current record) ends the walk: reading on could
    // repeat it for ever.
    if (result != 0) break;
    if (RecordBuffer[0] == 0 && ResidualConditionHolds()) return true;
  }
  NoCurrentRow = true;
  return false;
}

bool TOstrakSourceTable::NextMatching() { return ReadMatching(true); }
bool TOstrakSourceTable::PriorMatching() { return ReadMatching(false); }

bool TOstrakSourceTable::FirstMatching() {
  if (KeyOnly())
    KeyPosition = -1;
  else if (Kept != nullptr || Seeking)
    SeekPosition = -1;
  else
    Cursor->SetToBegin();
  AtBeginning = false;
  AtEnd = false;
  return NextMatching();
}

bool TOstrakSourceTable::LastMatching() {
  if (KeyOnly())
    KeyPosition = static_cast<int64_t>(KeyRows.Records.size());
  else if (Kept != nullptr)
    SeekPosition = static_cast<int64_t>(Kept->Numbers.size());
  else if (Seeking)
    SeekPosition = static_cast<int64_t>(SeekRecords.size());
  else
    Cursor->SetToEnd();
  AtBeginning = false;
  AtEnd = false;
  return PriorMatching();
}

// The tables joined below by a condition lose their row with this one; a
// CARTESIAN target does not depend on this table and keeps its own rows.
void TOstrakSourceTable::MarkNoRow() {
  NoCurrentRow = true;
  for (auto& join : Joins) {
    if (join->JoinType != jtCartesian) join->Target->MarkNoRow();
  }
}

void TOstrakSourceTable::ResetJoins() {
  DropKeyRows();
  AtBeginning = false;
  AtEnd = false;
  NoCurrentRow = false;
  for (auto& join : Joins) {
    join->DropJoinFilter();
    join->ResidualNoted = false;
  }
}

// The join tree.

// Starts one join; false when the row cannot be made (an INNER target, or
// a CARTESIAN target, without rows). A LEFT OUTER target without a match
// has no row, but the CARTESIAN joins below it still give theirs.
bool TOstrakSourceTable::JoinStart(TOstrakJoin& join, bool forward) {
  TOstrakSourceTable& target = *join.Target;
  if (NoCurrentRow && join.JoinType != jtCartesian) {
    target.MarkNoRow();
    return target.StartJoins(forward);
  }
  join.ApplyJoinFilter();
  join.WriteResidualNote();
  if (forward ? target.First() : target.Last()) return true;
  if (join.JoinType != jtLeftOuter) return false;
  target.MarkNoRow();
  return target.StartJoins(forward);
}

// Starts the joins in order. When one cannot start, the joins before it
// move on (odometer) and it starts again with their new rows, so no
// combination of the earlier joins is skipped.
bool TOstrakSourceTable::StartJoins(bool forward) {
  size_t i = 0;
  while (i < Joins.size()) {
    if (JoinStart(*Joins[i], forward)) {
      ++i;
    } else if (i == 0 || !AdvanceJoins(i - 1, forward)) {
      return false;
    }
  }
  return true;
}

// From a record of this table (found), the first row whose joins all
// start; none: this table and those below have no row.
bool TOstrakSourceTable::JoinedRowFrom(bool found, bool forward) {
  while (found) {
    if (Joins.empty() || StartJoins(forward)) return true;
    found = ReadMatching(forward);
  }
  MarkNoRow();
  return false;
}

bool TOstrakSourceTable::Begin(bool forward) {
  return JoinedRowFrom(forward ? FirstMatching() : LastMatching(), forward);
}

bool TOstrakSourceTable::First() { return Begin(true); }
bool TOstrakSourceTable::Last() { return Begin(false); }

// Moves the join at `index` to its next row, moving the joins before it
// when it has none. Below a table without a row only the CARTESIAN joins
// move; a target without a row (ran out, or null-extended) moves only its
// own CARTESIAN joins and is not restarted while this table has no row.
bool TOstrakSourceTable::AdvanceJoins(size_t index, bool forward) {
  TOstrakJoin& join = *Joins[index];
  const bool active = !NoCurrentRow || join.JoinType == jtCartesian;
  if (active && (forward ? join.Target->Next() : join.Target->Prior())) return true;
  while (index > 0 && AdvanceJoins(index - 1, forward)) {
    if (!active || JoinStart(join, forward)) return true;
  }
  return false;
}

bool TOstrakSourceTable::Move(bool forward) {
  if (!Joins.empty() && AdvanceJoins(Joins.size() - 1, forward)) return true;
  // A table without a row (null-extended) has no record to move on from.
  if (NoCurrentRow) return false;
  return JoinedRowFrom(ReadMatching(forward), forward);
}

bool TOstrakSourceTable::Next() { return Move(true); }
bool TOstrakSourceTable::Prior() { return Move(false); }

bool TOstrakSourceTable::NextAfterDelete() { return JoinedRowFrom(NextMatching(), true); }

}  // namespace ostrak
