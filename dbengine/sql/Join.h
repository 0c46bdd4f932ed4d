// The joins of a statement: TOstrakJoinExpression is one JOIN ... ON as the
// parser read it; TOstrakJoin is a join as the join tree holds it, kept by
// the source table it starts from (built at preparation).
//
// Both own their condition tree; the tables they name are the query's.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "dbengine/cursor/KeyRange.h"
#include "dbengine/cursor/TreeStamp.h"
#include "dbengine/util/ObjectLists.h"

namespace ostrak {

class TOstrakQueryManager;
class TOstrakSourceTable;
class TOstrakCursor;
class TOstrakExprToken;

// Join types.
inline constexpr uint8_t jtCartesian = 0, jtInner = 1, jtLeftOuter = 2, jtRightOuter = 3;

class TOstrakJoin : public TOstrakBaseObject {
 public:
  TOstrakJoin(TOstrakSourceTable* owner, uint8_t joinType, TOstrakSourceTable* target,
              TOstrakExprToken* condition)
      : Owner(owner), JoinType(joinType), Target(target), Condition(condition) {}
  ~TOstrakJoin() override;
  TOstrakJoin(const TOstrakJoin&) = delete;
  TOstrakJoin& operator=(const TOstrakJoin&) = delete;

  TOstrakSourceTable* Owner;
  uint8_t JoinType;
  TOstrakSourceTable* Target;  // not owned
  TOstrakExprToken* Condition;
  uint32_t FilterHandle = 0;  // the condition's filter on the target's cursor
  // The filter stays inactive and the target's rows are sought through the
  // index that answers it (SourceTable.h, Seeking).
  bool Seeks = false;
  // While seeking, the target's cursor stays on the index that answers the
  // condition, so no seek switches indexes; physical order again after.
  bool HoldsIndex = false;
  // The condition's seek prepared once per execution when it is a plain
  // "column = value" (not prepared otherwise: each seek goes the general way).
  TOstrakConditionSeek Lookup;
  // The target's contents the sought records are of (TOstrakCursor::
  // ContentMark): a driver row with the key of the one before reuses them
  // while they are unchanged.
  uint64_t SoughtMark = 0;
  // ---- Rows kept per driver key (JoinKeptRows.cpp) -----------------------
  // A SELECT's seeking join keeps, for each value of the driver's column it
  // met, the target's records the seek gave (their numbers and images), all
  // read under one tree stamp of the target (KeptStamp). A driver row whose
  // value was met before takes them while the stamp stands, without the
  // filter's refresh, the seek or the reads. They stay with the prepared
  // statement between executions; any change of the target, or another
  // writer able to commit unseen, moves the stamp and drops them.
  struct TKeptRows {
    std::vector<uint32_t> Numbers;
    std::vector<uint8_t> Images;  // Numbers.size() records of the target's size
  };
  std::unordered_map<std::string, TKeptRows, TOstrakConditionSeek::TKeyHash, std::equal_to<>> KeptRows;
  TTreeStamp KeptStamp;
  size_t KeptBytes = 0;
  // Driver values met that had no kept rows, under the stamp; once they
  // reach a thirty-second of a small target's records every record of it is kept
  // (KeptAll), where keys and values agree byte for byte (integers of one
  // type), and a value without kept rows then has none.
  size_t KeptMisses = 0;
  bool KeptAll = false;
  // What the kept rows are of: a change of any of these drops them.
  const TOstrakSourceTable* KeptTarget = nullptr;
  const TOstrakCursor* KeptCursor = nullptr;
  const TOstrakSourceTable* KeptDriver = nullptr;
  uint16_t KeptField = 0;
  uint16_t KeptRecordSize = 0;
  void ForgetKeptRows();
  // Forgets what was kept and notes the target's stamp for keeping rows by
  // `driver`'s `field`.
  void BeginKeeping(const TOstrakSourceTable* driver, uint16_t field);
  // Where the current driver row's value is, found once per execution (the
  // seek prepared): none when rows are not kept.
  struct TKeySource {
    const TOstrakSourceTable* Table = nullptr;
    uint16_t Field = 0;
    size_t Offset = 0;
    size_t Size = 0;
    // The key of every NULL value, whatever bytes follow its null flag.
    std::string Null;
  };
  TKeySource KeySource;
  void FindKeySource();
  // Before a seek: the stamp its rows are kept under (the kept rows' while
  // it stands, else a new one, the kept rows dropped).
  void StampForKeeping();
  // The target's rows for the current driver row from the kept ones: true
  // when they serve (the target reads them, Target->Kept).
  bool ServeKeptRows();
  // After a seek: the sought records read and kept for the driver's value,
  // and served from there, when the stamp stood through the reads.
  void KeepSoughtRows();
  // The target's kept rows read while the stamp no longer stands: the seek
  // takes over for the current driver row, from the same place.
  void LeaveKeptRows();
  // ---- A target no index answers (JoinKeptRows.cpp) ----------------------
  // Its filter would read every record of the target for each driver row.
  // Where the condition is "target column = driver column" of one integer
  // type, one pass keeps every record (KeptAll) under the stamp, and each
  // driver row takes its value's rows from there; the filter reads the rows
  // of a driver value when no pass stands (a pass failed twice in an
  // execution: the filter for the rest of it).
  bool Scans = false;
  uint8_t ScanPassesFailed = 0;
  // Passes made again for the current driver row after the stamp fell
  // while its rows were read; after three the last is taken as read.
  uint8_t ScanAgainCount = 0;
  bool ScanTakenAsRead = false;
  void PrepareScanKeeping();
  // The target's rows for the current driver row from one pass: true when
  // they serve (Target->Kept), false when the filter reads them.
  bool ServeScannedRows();
  // The stamp fell while the target's kept rows were read: a new pass, and
  // the read goes on from the record number it was at (Target->SeekPosition
  // is set for the next read).
  void ScanAgain(uint32_t number, bool forward);
  uint8_t Level = 0;
  bool PlanNoted = false;
  // ---- Filters and distribution (JoinFilters.cpp) ------------------------
  TOstrakExprToken* GetCondition() const { return Condition; }
  void SetJoin(uint8_t joinType, TOstrakExprToken* condition);
  void ReverseCondition();
  void DistributeCondition();
  uint8_t JoinConditionLevel(TOstrakExprToken* tree);
  // A new tree: the condition as the target's cursor evaluates it.
  TOstrakExprToken* BuildTargetFilter(TOstrakExprToken* tree);
  void ApplyJoinFilter();
  // The target's records sought again for the same driver row, after its
  // contents changed while they were read; false (nothing changed) when no
  // seek answers now.
  bool SeekAgain();
  void WriteResidualNote();
  void DropJoinFilter();
  bool ConditionRefersTo(const TOstrakSourceTable* table) const;
  bool ResidualNoted = false;

 private:
  int DistributeNode(TOstrakExprToken* node, bool insideOr);
  TOstrakExprToken*& SlotOf(TOstrakExprToken* node);
  void Settle(TOstrakExprToken*& slot, int decision);
  int JoinTypeRule(TOstrakExprToken* node, bool insideOr);
  int Move(TOstrakExprToken* node, bool residual);
  TOstrakExprToken* FoldForTarget(TOstrakExprToken* node);
  void MoveConjunctsBelowTarget(TOstrakExprToken*& slot);
  // Whether the target's rows can be sought instead of filtered; the
  // sought records of the filter's current values.
  bool SeekPossible() const;
  bool SeekTargetRecords(TOstrakExprToken& tree);
  bool HoldSeekIndex();
  void ReleaseSeekIndex();
  void ActivateInstead();
  // The driver's column the condition's seek takes its value from, with the
  // bytes of that value in the current driver row; false when there is none
  // such (an expression, a column of an outer query, a blob).
  bool DriverKey(const TOstrakSourceTable*& driver, uint16_t& field, std::string_view& key) const;
  bool RowsKeepable() const;
  bool FindDriverColumn(TKeySource& source) const;
  bool KeptFor(const TOstrakSourceTable* driver, uint16_t field) const;
  bool KeepEveryRow();
  // The record's value and the driver's agree byte for byte (integers of one
  // type and size); false otherwise.
  bool EveryRowKeepable() const;
  // Every live record of the target kept by its value, under KeptStamp;
  // false (nothing kept) when the stamp fell meanwhile or a value is not one
  // the driver's bytes can be (`taken`: kept anyway, the stamp unchecked).
  bool PassEveryRow(bool taken);

 public:
  // ---- end of filters and distribution -----------------------------------
};

class TOstrakJoinExpression : public TOstrakBaseObject {
 public:
  TOstrakJoinExpression(TOstrakQueryManager* owner, TOstrakSourceTable* table, TOstrakExprToken* condition,
                        uint8_t joinType)
      : Owner(owner), JoinType(joinType), Table(table), Condition(condition) {}
  ~TOstrakJoinExpression() override;
  TOstrakJoinExpression(const TOstrakJoinExpression&) = delete;
  TOstrakJoinExpression& operator=(const TOstrakJoinExpression&) = delete;

  TOstrakQueryManager* Owner;
  uint8_t JoinType;
  TOstrakSourceTable* Table;  // the joined table, not owned
  TOstrakExprToken* Condition;
};

// "CARTESIAN JOIN", "INNER JOIN", "LEFT OUTER JOIN"; empty for other types.
const char* JoinTypeText(uint8_t joinType);

}  // namespace ostrak
