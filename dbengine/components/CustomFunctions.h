// The engine component's custom SQL functions, the definition records the
// engine registers, and the conversion of a function's result back into an
// engine value.
//
// Rules kept:
// - Functions of one name share the first one's definition (the reference,
//   forgotten on every collection change).
// - Every change is refused while the engine is active; setting a value a
//   function already has does nothing.
// - A definition record holds at most 64 parameters and a name of at most
//   128 bytes (longer names are cut); more parameters, an unmapped result or
//   parameter type, or more functions than the engine's capacity are refused
//   before anything is written.
// - A result is a malloc block of the value's size, none for NULL; a text
//   of any length fits the conversion's scratch.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "dbengine/components/FieldTypeMapping.h"
#include "dbengine/components/datalayer/Classes.h"
#include "dbengine/components/datalayer/Variant.h"

namespace ostraktb {

class TOstrakFunctionParam : public datalayer::TCollectionItem {
 public:
  const char* ClassName() const override { return "TOstrakFunctionParam"; }
  TFieldType DataType() const { return dataType_; }
  void SetDataType(TFieldType type);
  void Assign(const datalayer::TPersistent* source) override;

 private:
  TFieldType dataType_ = datalayer::ftUnknown;
};

class TOstrakFunctionParams : public datalayer::TOwnedCollection {
 public:
  explicit TOstrakFunctionParams(datalayer::TPersistent* owner) : TOwnedCollection(owner) {}
  const char* ClassName() const override { return "TOstrakFunctionParams"; }
  TOstrakFunctionParam* Items(int index) const {
    return static_cast<TOstrakFunctionParam*>(TCollection::Items(index));
  }
  // Adds a parameter of the type (engine inactive only).
  TOstrakFunctionParam* AddParam(TFieldType type);
  void Assign(const datalayer::TPersistent* source) override;

 protected:
  std::unique_ptr<datalayer::TCollectionItem> NewItem() override;
};

class TOstrakFunction : public datalayer::TCollectionItem {
 public:
  TOstrakFunction();
  const char* ClassName() const override { return "TOstrakFunction"; }
  std::string DisplayName() const override { return Name(); }

  const std::string& Name() const { return Ref().name_; }
  void SetName(const std::string& name);
  TFieldType ResultType() const { return Ref().resultType_; }
  void SetResultType(TFieldType type);
  TOstrakFunctionParams& Params() const { return *Ref().params_; }
  void SetParams(const TOstrakFunctionParams& params);
  void Assign(const datalayer::TPersistent* source) override;

 private:
  friend class TOstrakFunctions;
  TOstrakFunction& Ref() const;
  mutable TOstrakFunction* reference_ = nullptr;
  std::string name_;
  TFieldType resultType_ = datalayer::ftUnknown;
  std::unique_ptr<TOstrakFunctionParams> params_;
};

class TOstrakFunctions : public datalayer::TOwnedCollection {
 public:
  explicit TOstrakFunctions(datalayer::TPersistent* owner) : TOwnedCollection(owner) {}
  const char* ClassName() const override { return "TOstrakFunctions"; }
  // The reference of the item (functions of one name share the first).
  TOstrakFunction* Items(int index) const;
  TOstrakFunction* AddFunction(const std::string& name, TFieldType resultType);
  TOstrakFunction* FindFunction(const std::string& name) const;
  // "Function '%s' not found".
  TOstrakFunction* FunctionByName(const std::string& name) const;
  void Assign(const datalayer::TPersistent* source) override;

  // One malloc'd definition record per function into `records` (capacity
  // entries); answers the count. Nothing is written when a function does not
  // fit or the capacity is too small.
  uint16_t BuildDefinitions(uint8_t** records, uint16_t capacity) const;
  // One function's record (kFunctionDefinitionSize bytes).
  std::vector<uint8_t> BuildDefinition(const TOstrakFunction& function) const;

 protected:
  std::unique_ptr<datalayer::TCollectionItem> NewItem() override;
  void Update(datalayer::TCollectionItem* item) override;
  void Notify(datalayer::TCollectionItem* item, datalayer::TCollectionNotification action) override;
  void AssignTo(datalayer::TPersistent* dest) const override;

 private:
  friend class TOstrakFunction;
  void ForgetReferences() const;
};

// A function's result in the engine's form of its declared result type: a
// malloc block and its size, or null (size 0) for NULL, a value of a type the
// engine does not take (Word, LongWord, arrays) or one that does not convert.
void* CustomFunctionResult(const datalayer::Variant& result, uint8_t resultType, uint8_t resultSubType,
                           int32_t& size);

}  // namespace ostraktb
