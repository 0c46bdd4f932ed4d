// A query's named parameters: their values, the splitting of a script into
// statements with "?" in place of the parameters, and the conversion to and
// from the engine's parameter definitions and record.
//
// Rules kept:
// - Parameters of one name share the first one's value and data type (the
//   reference, found on first use and forgotten on every collection change).
// - A statement has at most 1024 parameters, and their record at most 65535
//   bytes (the definitions' offsets are 16-bit); more are refused before
//   anything is built.
// - A BLOB-form value's slot holds a u32 length and the handle of its copy
//   in the record's transfer; the copies live exactly as long as the record
//   object, so they are released on every path.
// - Errors are database errors naming the parameter; a value that does not
//   convert raises EConvertError.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "dbengine/components/FieldTypeMapping.h"
#include "dbengine/components/ScriptSplit.h"
#include "dbengine/components/datalayer/Classes.h"
#include "dbengine/components/datalayer/Variant.h"
#include "dbengine/expr/FieldTransfer.h"
#include "dbengine/storage/TableLayouts.h"

namespace datalayer {
class TField;
}

namespace ostraktb {

inline constexpr int32_t MaxStatementParams = 1024;

// What a table or query offers a parameter: its table as a stream. The
// dataset side implements it; a parameter takes or gives the bytes.
class IOstrakTableStream {
 public:
  virtual ~IOstrakTableStream() = default;
  virtual void SaveTableToStream(datalayer::TStream& stream) = 0;
  virtual void LoadTableFromStream(datalayer::TStream& stream) = 0;
};

class TOstrakParams;

class TOstrakParam : public datalayer::TCollectionItem {
 public:
  const char* ClassName() const override { return "TOstrakParam"; }
  std::string DisplayName() const override { return name_.empty() ? ClassName() : name_; }

  const std::string& Name() const { return name_; }
  void SetName(const std::string& name);
  TFieldType DataType() const { return Ref().dataType_; }
  // Stores the type and clears the value.
  void SetDataType(TFieldType type);
  const datalayer::Variant& Value() const { return Ref().value_; }
  // Takes the data type from the value when it has none.
  void SetValue(const datalayer::Variant& value);
  bool Bound() const { return Ref().bound_; }
  void SetBound(bool value) { Ref().bound_ = value; }
  bool IsNull() const { return Ref().null_ || Ref().value_.IsClear(); }
  // NULL; type and bound flag stay.
  void Clear();

  void SetAsBoolean(bool value) { SetTyped(datalayer::ftBoolean, datalayer::Variant(value)); }
  void SetAsInteger(int32_t value) { SetTyped(datalayer::ftInteger, datalayer::Variant(value)); }
  void SetAsSmallInt(int16_t value) { SetTyped(datalayer::ftSmallint, datalayer::Variant(value)); }
  void SetAsWord(uint16_t value) { SetTyped(datalayer::ftWord, datalayer::Variant(value)); }
  void SetAsLargeInt(int64_t value) { SetTyped(datalayer::ftLargeint, datalayer::Variant(value)); }
  void SetAsFloat(double value) { SetTyped(datalayer::ftFloat, datalayer::Variant(value)); }
  // Ten-thousandths.
  void SetAsCurrency(int64_t value) { SetTyped(datalayer::ftCurrency, datalayer::Variant::FromCurrency(value)); }
  void SetAsBCD(int64_t value) { SetTyped(datalayer::ftBCD, datalayer::Variant::FromCurrency(value)); }
  void SetAsString(const std::string& value) { SetTyped(datalayer::ftString, datalayer::Variant(value)); }
  void SetAsMemo(const std::string& value) { SetTyped(datalayer::ftMemo, datalayer::Variant(value)); }
  void SetAsBlob(const std::string& value) { SetTyped(datalayer::ftBlob, datalayer::Variant(value)); }
  // Day-fraction date-times.
  void SetAsDate(double value) { SetTyped(datalayer::ftDate, datalayer::Variant::FromDate(value)); }
  void SetAsTime(double value) { SetTyped(datalayer::ftTime, datalayer::Variant::FromDate(value)); }
  void SetAsDateTime(double value) { SetTyped(datalayer::ftDateTime, datalayer::Variant::FromDate(value)); }
  // Milliseconds of the day; milliseconds since the start of year 1.
  void SetAsTimeMs(int32_t ms);
  void SetAsDateTimeMs(int64_t ms);

  // 0, false, "" or date 0 when NULL; "True"/"False" for a Boolean.
  std::string AsString() const;
  int32_t AsInteger() const;
  int64_t AsLargeInt() const;
  double AsFloat() const;
  int64_t AsCurrency() const;
  bool AsBoolean() const;
  double AsDateTime() const;

  // A TOstrakParam, a layer TParam, a TField, a TStringList (as a memo), a
  // table or query (its table stream as a BLOB), or anything that saves
  // itself to a stream (as a graphic).
  void Assign(const datalayer::TPersistent* source) override;
  // The field's value with its type rules; bound.
  void AssignFieldValue(const datalayer::TField& field, const datalayer::Variant& value);

 protected:
  // A TField, a layer TParam, a table or query.
  void AssignTo(datalayer::TPersistent* dest) const override;

 private:
  friend class TOstrakParams;
  TOstrakParam& Ref() const;
  void SetTyped(TFieldType type, const datalayer::Variant& value);
  void SetStreamValue(TFieldType type, datalayer::TStream& stream);

  mutable TOstrakParam* reference_ = nullptr;
  datalayer::Variant value_;
  bool null_ = true;
  std::string name_;
  TFieldType dataType_ = datalayer::ftUnknown;
  bool bound_ = false;
};

// The converted form of a collection for a statement's execution.
struct TOstrakParamRecord {
  std::vector<ostrak::TOstrakFieldDesc> Definitions;
  std::vector<uint8_t> Record;
  std::deque<std::string> BlobCopies;  // stable addresses for Transfer
  ostrak::TOstrakFieldTransfer Transfer;
};

class TOstrakParams : public datalayer::TOwnedCollection {
 public:
  explicit TOstrakParams(datalayer::TPersistent* owner = nullptr) : TOwnedCollection(owner) {}
  const char* ClassName() const override { return "TOstrakParams"; }

  TOstrakParam* Items(int index) const { return static_cast<TOstrakParam*>(TCollection::Items(index)); }
  TOstrakParam* AddParam() { return static_cast<TOstrakParam*>(Add()); }
  TOstrakParam* CreateParam(TFieldType type, const std::string& name);
  TOstrakParam* FindParam(const std::string& name) const;
  // "Parameter '%s' not found".
  TOstrakParam* ParamByName(const std::string& name) const;
  // Each source parameter to the same-named one here.
  void AssignValues(const TOstrakParams& source);
  bool IsEqual(const TOstrakParams& other) const;

  // Splits the statement at `position`; with `build` the collection is
  // emptied and takes the statement's parameters.
  TOstrakSplitStatement SplitStatement(std::string_view script, TOstrakScriptPosition& position, bool build);
  // Rebuilds the collection from `statementParams`, keeping the values of
  // parameters whose name stays.
  void Rebuild(const std::vector<TOstrakScriptParam>& statementParams);

  // For execution: definitions, record and BLOB copies.
  void BuildRecord(TOstrakParamRecord& out) const;
  // From engine values (custom-function arguments): one parameter per
  // definition, NULL where the presence byte is 0 or a BLOB handle does not
  // resolve to enough bytes.
  void LoadFromEngine(uint16_t count, const ostrak::TOstrakFieldDesc* definitions, const uint8_t* record,
                      const ostrak::TOstrakFieldTransfer* transfer);

 protected:
  std::unique_ptr<datalayer::TCollectionItem> NewItem() override;
  void Update(datalayer::TCollectionItem* item) override;
  void Notify(datalayer::TCollectionItem* item, datalayer::TCollectionNotification action) override;
  void AssignTo(datalayer::TPersistent* dest) const override;

 private:
  friend class TOstrakParam;
  const datalayer::TComponent* OwnerComponent() const;
  void ForgetReferences() const;
};

}  // namespace ostraktb
