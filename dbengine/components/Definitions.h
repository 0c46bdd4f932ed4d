// The table component's editable field and index definitions, and their
// conversion to and from the engine's 768-byte definitions.
//
// Rules kept:
// - A field definition's size is checked against its type when it is set
//   (ValidateFieldSize); setting the type sets the type's default size.
// - An index definition with ixDescending and no descending fields makes
//   all its fields descending; Fields reads empty while ixExpression is set.
// - Errors are database errors with the owning dataset as component.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "dbengine/components/FieldTypeMapping.h"
#include "dbengine/components/IndexDefinitions.h"
#include "dbengine/components/datalayer/FieldDefs.h"

namespace ostraktb {

enum TFieldCharCase : uint8_t { fcNoChange, fcLowerCase, fcUpperCase };
enum TIndexCompression : uint8_t { icNone, icDuplicateByte, icTrailingByte, icFull };

class TOstrakFieldDef : public datalayer::TNamedItem {
 public:
  const char* ClassName() const override { return "TOstrakFieldDef"; }

  uint32_t FieldNo() const { return fieldNo_; }
  void SetFieldNo(uint32_t value) { fieldNo_ = value; }
  TFieldType DataType() const { return dataType_; }
  // Stores the type and its default size.
  void SetDataType(TFieldType type);
  int32_t Size() const { return size_; }
  // "Invalid field size" when it does not fit the type.
  void SetSize(int32_t size);
  datalayer::TFieldAttributes Attributes() const { return attributes_; }
  void SetAttributes(datalayer::TFieldAttributes attributes);
  bool Required() const { return attributes_.Contains(datalayer::faRequired); }
  void SetRequired(bool value);
  std::string DefaultValue, MinValue, MaxValue, Description;
  TFieldCharCase CharCase = fcNoChange;
  uint8_t Compression = 0;

  TOstrakFieldValues Values() const;
  void SetValues(const TOstrakFieldValues& values);
  ostrak::TOstrakFieldDesc ToEngine() const { return PackFieldDefinition(Values()); }

  // From a TOstrakFieldDef (all) or a layer TFieldDef (number, name, type,
  // size, attributes), in one collection update.
  void Assign(const datalayer::TPersistent* source) override;

 protected:
  // To a layer TFieldDef.
  void AssignTo(datalayer::TPersistent* dest) const override;

 private:
  uint32_t fieldNo_ = 0;
  int32_t size_ = 0;
  TFieldType dataType_ = datalayer::ftUnknown;
  datalayer::TFieldAttributes attributes_;
};

class TOstrakFieldDefs : public datalayer::TDefCollection {
 public:
  explicit TOstrakFieldDefs(datalayer::TDataSet* dataSet) : TDefCollection(dataSet) {}
  const char* ClassName() const override { return "TOstrakFieldDefs"; }
  TOstrakFieldDef* Items(int index) const { return static_cast<TOstrakFieldDef*>(TCollection::Items(index)); }
  // "Field name missing" for an empty name.
  TOstrakFieldDef* AddFieldDef(const TOstrakFieldValues& values);
  // "Field '%s' not found".
  TOstrakFieldDef* FieldByName(const std::string& name) const;
  // Brings the dataset's layer definitions up to date (for a table: read
  // from the table, which fills these too) and takes their state.
  void Update();

 protected:
  // The collection's own change notice, beside the update above.
  using TDefCollection::Update;
  std::unique_ptr<datalayer::TCollectionItem> NewItem() override;
};

class TOstrakIndexDef : public datalayer::TNamedItem {
 public:
  const char* ClassName() const override { return "TOstrakIndexDef"; }
  // "<Primary>" for an unnamed primary index.
  std::string DisplayName() const override;

  std::string Fields() const;
  void SetFields(const std::string& fields);
  const std::string& DescFields() const { return descFields_; }
  void SetDescFields(const std::string& fields);
  datalayer::TIndexOptions Options() const { return options_; }
  void SetOptions(datalayer::TIndexOptions options);
  TIndexCompression Compression = icNone;
  bool NoKeyStatistics = false;

  TOstrakIndexValues Values() const;
  void SetValues(const TOstrakIndexValues& values);

  void Assign(const datalayer::TPersistent* source) override;

 protected:
  void AssignTo(datalayer::TPersistent* dest) const override;

 private:
  std::string fields_;
  std::string descFields_;
  datalayer::TIndexOptions options_;
};

class TOstrakIndexDefs : public datalayer::TDefCollection {
 public:
  explicit TOstrakIndexDefs(datalayer::TDataSet* dataSet) : TDefCollection(dataSet) {}
  const char* ClassName() const override { return "TOstrakIndexDefs"; }
  TOstrakIndexDef* Items(int index) const { return static_cast<TOstrakIndexDef*>(TCollection::Items(index)); }
  // "Duplicate index name '%s'".
  TOstrakIndexDef* AddIndexDef(const std::string& name, const std::string& fields,
                               datalayer::TIndexOptions options, const std::string& descFields = {},
                               TIndexCompression compression = icNone, bool noKeyStatistics = false);
  // "Index '%s' not found".
  TOstrakIndexDef* IndexByName(const std::string& name) const;
  // After bringing the definitions up to date (Update): the index whose
  // fields are `fields`, else one whose fields begin with them and continue
  // with ";"; none otherwise.
  TOstrakIndexDef* FindIndexForFields(const std::string& fields, bool caseInsensitive = false);
  // "No index for fields '%s'".
  TOstrakIndexDef* GetIndexForFields(const std::string& fields, bool caseInsensitive = false);
  // Reads the definitions from the table when they are not up to date.
  void Update();

 protected:
  // The collection's own change notice, beside the update above.
  using TDefCollection::Update;
  std::unique_ptr<datalayer::TCollectionItem> NewItem() override;
};

}  // namespace ostraktb
