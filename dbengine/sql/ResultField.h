// TOstrakResultField: one column of a SELECT's result: a plain column of a
// source table, a calculated expression, or an aggregate.
//
// Rules kept:
// - The field owns Expression and AliasTerm. An aggregate node of a select
//   list tree points at the field that computes it through its Source (for a
//   hidden aggregate of a larger expression, the hidden field); copies of the
//   tree keep that link.
// - DisplayName is the visible name: the column name until AS gives one
//   (DefaultDisplayName then cleared), made unique by the select-list
//   verification.
// - Source* describe the column or the aggregate's argument, Result* the
//   value the column holds (calculated and aggregate columns).
#pragma once

#include <cstdint>
#include <string>

#include "dbengine/util/ObjectLists.h"

namespace ostrak {

class TOstrakQueryManager;
class TOstrakSourceTable;
class TOstrakExprToken;

// Aggregate kinds (there is no kind 7).
inline constexpr uint8_t akNone = 0, akSum = 1, akRunSum = 2, akMin = 3, akMax = 4, akAvg = 5,
                         akStdDev = 6, akCount = 8, akList = 9;

class TOstrakResultField : public TOstrakBaseObject {
 public:
  explicit TOstrakResultField(TOstrakQueryManager* owner) : Owner(owner) {}
  ~TOstrakResultField() override;
  TOstrakResultField(const TOstrakResultField&) = delete;
  TOstrakResultField& operator=(const TOstrakResultField&) = delete;

  TOstrakQueryManager* Owner;
  TOstrakSourceTable* SourceTable = nullptr;  // not owned
  std::string ColumnName;
  uint16_t SourceFieldNumber = 0;
  std::string TableName;
  uint8_t SourceDataType = 0;
  uint8_t SourceSubType = 0;
  uint16_t SourceSize = 0;
  uint8_t SourceScale = 0;
  std::string DisplayName;
  bool DefaultDisplayName = true;
  uint16_t ResultNumber = 0;  // every column gets its own in VerifyResultColumns
  uint8_t ResultDataType = 0;
  uint8_t ResultSubType = 0;
  uint16_t ResultSize = 0;
  uint8_t ResultScale = 0;
  bool Calculated = false;
  uint8_t AggregateKind = akNone;
  uint16_t HiddenCountNumber = 0;
  uint16_t HiddenSumNumber = 0;
  bool CountStar = false;
  std::string ListSeparator;
  bool Hidden = false;
  bool HoldsAggregates = false;
  std::string Text;
  TOstrakExprToken* Expression = nullptr;
  TOstrakExprToken* AliasTerm = nullptr;

  // Stores a changed column name; an empty display name takes it too unless
  // it is "*".
  void SetColumnName(const std::string& name);
};

}  // namespace ostrak
