// TOstrakSourceTable: one table a statement reads from or changes (a FROM
// item, a joined table, the target of INSERT, UPDATE and DELETE, or a table
// named by LASTAUTOINC and IDENT_CURRENT).
//
// Rules kept:
// - The parser gives it its number, name, correlation name, exclusive flag
//   and position in the text; preparation opens its cursor. Names stay as
//   they are once the cursor is open.
// - A name is split once, where it enters (SetName): "\" becomes "/", a name
//   with a path (ContainsPath) gives the directory part and the base name
//   without the data extension, a plain name the statement database's
//   directory (or its name in a server session). The in-memory database is
//   "Memory" either way.
// - It owns its cursor, its joins, its record buffer and its residual
//   condition; when it holds a database it holds one use of it, given back
//   when it is freed.
// - As an expression source it forwards to its cursor, so TEXTSEARCH,
//   TEXTOCCURS and LASTAUTOINC read the table the node names.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "dbengine/cursor/KeyRange.h"
#include "dbengine/expr/ExprSource.h"
#include "dbengine/sql/Join.h"
#include "dbengine/util/ObjectLists.h"

namespace ostrak {

class TOstrakQueryManager;
class TOstrakDatabaseManager;
class TOstrakCursor;
class TOstrakExprToken;

class TOstrakSourceTable final : public TOstrakBaseObject, public IOstrakExprSource {
 public:
  explicit TOstrakSourceTable(TOstrakQueryManager* owner) : Owner(owner) {}
  ~TOstrakSourceTable() override;
  TOstrakSourceTable(const TOstrakSourceTable&) = delete;
  TOstrakSourceTable& operator=(const TOstrakSourceTable&) = delete;

  TOstrakQueryManager* Owner;
  TOstrakDatabaseManager* Database = nullptr;  // one use held while set
  TOstrakCursor* Cursor = nullptr;             // owned
  uint16_t Position = 0;                       // place in the join order
  uint16_t Number = 0;                         // place in FROM, from 1
  std::string DatabaseDirectory;
  std::string TableName;  // base name without the data extension
  std::string CorrelationName;
  bool Exclusive = false;
  uint16_t RecordSize = 0;
  std::vector<uint8_t> RecordBuffer;
  std::vector<std::unique_ptr<TOstrakJoin>> Joins;
  bool AtBeginning = false;
  bool AtEnd = false;
  TOstrakExprToken* ResidualCondition = nullptr;
  uint32_t Line = 0;
  uint32_t Column = 0;

  void SetName(const std::string& name);
  void SetCorrelationName(const std::string& name);
  // The table's field number of a name (RecordID and RecordHash included);
  // 0 when the table has no such field or no open cursor.
  uint16_t GetFieldNumber(const std::string& name) const;
  // The table's first field; false without an open cursor or fields.
  bool GetFirstField(uint16_t& number, std::string& name) const;

  // IOstrakExprSource, answered by the cursor (the full-text searches once
  // the cursor answers them as an expression source itself).
  std::string GetTableName() const override;
  bool TextSearch(uint16_t fieldNumber, const std::string& columnName, int32_t valueLength, const char* value,
                  int32_t wordsLength, const char* words) override;
  int32_t TextOccurs(uint16_t fieldNumber, const std::string& columnName, int32_t valueLength,
                     const char* value, int32_t wordsLength, const char* words) override;
  uint32_t GetLastAutoIncValue() override;

  // ---- Opening, joins and navigation (SourceTableRows.cpp) --------------
  // An outer-join target without a matching record, and every table joined
  // below it, has no current row: its columns read NULL.
  bool NoCurrentRow = false;
  // A join target whose condition one index answers alone: its rows are the
  // records of SeekRecords (ascending, as its filter would show them in
  // physical order), read by number; SeekPosition -1 before the first, the
  // size after the last.
  bool Seeking = false;
  std::vector<uint32_t> SeekRecords;
  int64_t SeekPosition = -1;
  // The join whose seek gave SeekRecords (not owned): a record read after
  // the table changed makes it seek them again.
  TOstrakJoin* SoughtBy = nullptr;
  // A seeking join's target whose rows for the driver row are ones the join
  // kept (Join.h, KeptRows): read from their images at SeekPosition; the
  // seek takes over if the stamp they were kept under falls meanwhile.
  const TOstrakJoin::TKeptRows* Kept = nullptr;
  TOstrakJoin* KeptBy = nullptr;
  // A driver whose statement reads only fields an index key holds exactly
  // (KeyOnly): its rows are KeyRows (the records of its WHERE condition
  // with their keys, in record-number order), their values read out of the
  // keys, no record read. KeyCondition (owned) walks them again when the
  // table changed; KeyPosition as SeekPosition.
  // KeyOrdered: without a condition, the first KeyLimit entries of the
  // ORDER BY index in its order (TOP n), walked on from the last one given
  // when the table changed.
  bool KeyOnly() const { return KeyCondition != nullptr || KeyOrdered; }
  TOstrakKeyRows KeyRows;
  TOstrakExprToken* KeyCondition = nullptr;
  bool KeyOrdered = false;
  size_t KeyLimit = 0;
  std::vector<uint16_t> KeyFields;
  int64_t KeyPosition = -1;
  void UseKeyRows(TOstrakExprToken* condition, std::vector<uint16_t> fields, TOstrakKeyRows rows);
  void UseOrderedKeyRows(std::vector<uint16_t> fields, TOstrakKeyRows rows, size_t limit);
  void DropKeyRows();
  // The rows a walk gives at most: the key rows, else the cursor's view.
  uint64_t CandidateCount() const;
  // The record of the current row: the key row's, else the cursor's.
  uint32_t CandidateRecord() const;
  void OpenTable(bool readOnly);
  void AllocateRecordBuffer();
  void FreeRecordBuffer();
  void AddJoin(uint8_t joinType, TOstrakExprToken* condition, TOstrakSourceTable* target);
  void SetJoinPositions();
  void DistributeJoinConditions();
  void VerifyJoinConditions(bool nullAllowed);
  size_t JoinInsertPosition(const TOstrakJoin& join) const;
  void AddResidualCondition(TOstrakExprToken* tree);
  bool ResidualConditionHolds();
  bool FirstMatching();
  bool NextMatching();
  bool LastMatching();
  bool PriorMatching();
  bool First();
  bool Next();
  bool Last();
  bool Prior();
  bool NextAfterDelete();
  bool HasJoin(uint8_t joinType, const TOstrakSourceTable* target) const;
  // This table and every table joined below it lose their current row.
  void MarkNoRow();
  // Join filters dropped and end flags cleared, here and below.
  void ResetJoins();

 private:
  bool ReadMatching(bool forward);
  uint16_t ReadSought(bool forward);
  uint16_t ReadKept(bool forward);
  uint16_t ReadKeyRow(bool forward);
  void WalkOrderedKeysAgain(bool forward);
  bool StartJoins(bool forward);
  bool JoinStart(TOstrakJoin& join, bool forward);
  bool AdvanceJoins(size_t index, bool forward);
  bool Move(bool forward);
  bool Begin(bool forward);
  bool JoinedRowFrom(bool found, bool forward);

 public:
  // ---- end of opening, joins and navigation ------------------------------

 private:
  bool CursorOpen() const;
  IOstrakExprSource* CursorSource() const;
  std::string givenName_;  // the name as SetName last stored it
};

}  // namespace ostrak
