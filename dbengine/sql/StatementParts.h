// The small records a parsed statement is made of, besides its source tables
// and result columns: INSERT and UPDATE target columns and values, CREATE and
// ALTER TABLE column and index definitions, ORDER BY and GROUP BY items.
//
// Rules kept:
// - Each record holds its query manager as its first field and owns the
//   expression trees it holds; its destructor frees them (FreeExprTree).
// - Texts are as written in the statement (for columns and items the text of
//   the term, for ORDER BY with its direction word).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "dbengine/util/ObjectLists.h"

namespace ostrak {

class TOstrakQueryManager;
class TOstrakSourceTable;
class TOstrakExprToken;

// An INSERT or UPDATE target column ("*" for all columns of INSERT).
class TOstrakUpdateField : public TOstrakBaseObject {
 public:
  explicit TOstrakUpdateField(TOstrakQueryManager* owner) : Owner(owner) {}
  ~TOstrakUpdateField() override;
  TOstrakUpdateField(const TOstrakUpdateField&) = delete;
  TOstrakUpdateField& operator=(const TOstrakUpdateField&) = delete;

  TOstrakQueryManager* Owner;
  TOstrakSourceTable* SourceTable = nullptr;  // not owned; resolved at preparation
  std::string ColumnName;
  uint16_t FieldNumber = 0;
  std::string TableName;
  uint8_t DataType = 0;
  uint8_t SubType = 0;
  uint16_t Size = 0;
  uint8_t Scale = 0;
  std::string Text;
  TOstrakExprToken* ColumnTerm = nullptr;
};

// An INSERT value or an UPDATE assignment's value, in step with the fields.
class TOstrakUpdateValue : public TOstrakBaseObject {
 public:
  explicit TOstrakUpdateValue(TOstrakQueryManager* owner) : Owner(owner) {}
  ~TOstrakUpdateValue() override;
  TOstrakUpdateValue(const TOstrakUpdateValue&) = delete;
  TOstrakUpdateValue& operator=(const TOstrakUpdateValue&) = delete;

  TOstrakQueryManager* Owner;
  std::string Text;
  TOstrakExprToken* Expression = nullptr;
};

// A column of CREATE TABLE, or a column alteration of ALTER TABLE.
class TOstrakCreateField : public TOstrakBaseObject {
 public:
  explicit TOstrakCreateField(TOstrakQueryManager* owner) : Owner(owner) {}
  ~TOstrakCreateField() override;
  TOstrakCreateField(const TOstrakCreateField&) = delete;
  TOstrakCreateField& operator=(const TOstrakCreateField&) = delete;

  TOstrakQueryManager* Owner;
  std::string ColumnName;
  std::string NewColumnName;  // REDEFINE with a new name
  uint16_t FieldNumber = 0;   // given at preparation
  uint8_t DataType = 0;
  uint8_t SubType = 0;
  uint16_t Length = 0;
  uint16_t Scale = 0;
  std::string FieldDescription;
  bool DescriptionGiven = false;
  bool Required = false;
  bool NullabilityGiven = false;
  uint8_t CharCase = 0;  // 0 no change, 1 lower, 2 upper
  bool CharCaseGiven = false;
  uint8_t CompressionLevel = 0;
  bool CompressionGiven = false;
  std::string MinimumText;
  bool MinimumGiven = false;
  std::string MaximumText;
  bool MaximumGiven = false;
  std::string DefaultText;
  bool DefaultGiven = false;
  bool IsAdd = false;
  bool IsRedefine = false;
  bool IsDrop = false;
  uint16_t Position = 0;  // AT n, 0 none
  std::string Text;
  TOstrakExprToken* NameTerm = nullptr;
  TOstrakExprToken* NewNameTerm = nullptr;
  bool IfExists = false;
  bool IfNotExists = false;
};

// A column of an index.
class TOstrakCreateIndexField : public TOstrakBaseObject {
 public:
  explicit TOstrakCreateIndexField(TOstrakQueryManager* owner) : Owner(owner) {}
  ~TOstrakCreateIndexField() override;
  TOstrakCreateIndexField(const TOstrakCreateIndexField&) = delete;
  TOstrakCreateIndexField& operator=(const TOstrakCreateIndexField&) = delete;

  TOstrakQueryManager* Owner;
  std::string ColumnName;
  bool Descending = false;
  std::string Text;
  TOstrakExprToken* Term = nullptr;
};

// A primary key, UNIQUE column, CREATE INDEX index or the full-text index.
class TOstrakCreateIndex : public TOstrakBaseObject {
 public:
  explicit TOstrakCreateIndex(TOstrakQueryManager* owner) : Owner(owner) {}
  TOstrakCreateIndex(const TOstrakCreateIndex&) = delete;
  TOstrakCreateIndex& operator=(const TOstrakCreateIndex&) = delete;

  TOstrakQueryManager* Owner;
  std::string IndexName;
  std::vector<std::unique_ptr<TOstrakCreateIndexField>> Columns;
  bool Unique = false;
  bool NoCase = false;
  uint8_t Compression = 0;  // 0 none, 1 duplicate byte, 2 trailing byte, 3 full
  bool NoKeyStats = false;
  bool IsAdd = false;
  bool IsRedefine = false;
  bool IsDrop = false;
  uint32_t Line = 0;
  uint32_t Column = 0;
};

class TOstrakOrderByField : public TOstrakBaseObject {
 public:
  explicit TOstrakOrderByField(TOstrakQueryManager* owner) : Owner(owner) {}
  ~TOstrakOrderByField() override;
  TOstrakOrderByField(const TOstrakOrderByField&) = delete;
  TOstrakOrderByField& operator=(const TOstrakOrderByField&) = delete;

  TOstrakQueryManager* Owner;
  std::string ColumnName;
  std::string TableName;
  uint16_t ColumnNumber = 0;  // 1-based select-list position, 0 when named
  bool Descending = false;
  std::string Text;
  TOstrakExprToken* Term = nullptr;
};

class TOstrakGroupByField : public TOstrakBaseObject {
 public:
  explicit TOstrakGroupByField(TOstrakQueryManager* owner) : Owner(owner) {}
  ~TOstrakGroupByField() override;
  TOstrakGroupByField(const TOstrakGroupByField&) = delete;
  TOstrakGroupByField& operator=(const TOstrakGroupByField&) = delete;

  TOstrakQueryManager* Owner;
  std::string ColumnName;
  std::string TableName;
  uint16_t ColumnNumber = 0;
  std::string Text;
  TOstrakExprToken* Term = nullptr;
};

}  // namespace ostrak
