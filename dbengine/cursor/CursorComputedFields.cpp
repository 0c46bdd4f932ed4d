// TOstrakCursor: calculated fields of a local cursor over a statement's
// result: the definitions the statement gives (checked, calculated fields
// allowed), their origins, and the evaluation of every calculated field
// against a record buffer.
//
// Rules kept here:
// - A calculated field takes no room in the table's record: the cursor's
//   record grows past the table's by each one's stored size + 1, in the
//   order of the definitions, and the record buffers grow with it.
// - Each calculated field's tree is the cursor's own copy, kept beside its
//   definition (the definition's owner reference stays 0).
// - Evaluation reads columns through GetComputedColumnValue, which sets the
//   computing guard, so storing a value never evaluates again.
#include <algorithm>
#include <cstring>

#include "dbengine/core/EngineErrorCodes.h"
#include "dbengine/cursor/Cursor.h"
#include "dbengine/expr/ExprAccess.h"
#include "dbengine/expr/ExprConvert.h"
#include "dbengine/expr/ExprEval.h"
#include "dbengine/expr/ExprToken.h"
#include "dbengine/expr/ExprTreeUtil.h"
#include "dbengine/storage/SessionManager.h"

namespace ostrak {

namespace {

constexpr size_t kMaxOriginLength = 100;

void FreeTree(TOstrakExprToken* tree) { FreeExprTree(tree); }

}  // namespace

void TOstrakCursor::SetFieldDefs(const std::vector<TOstrakFieldDesc>& definitions,
                                 const std::vector<const TOstrakExprToken*>& expressions) {
  std::vector<TOstrakFieldDesc> checked = definitions;
  CheckFieldDefs(false, checked, true);
  std::vector<std::unique_ptr<TOstrakExprToken, void (*)(TOstrakExprToken*)>> trees;
  for (size_t i = 0; i < checked.size(); ++i) {
    const TOstrakExprToken* tree = i < expressions.size() ? expressions[i] : nullptr;
    trees.emplace_back(checked[i].Calculated() != 0 && tree != nullptr ? CopyExprTree(tree) : nullptr, FreeTree);
  }
  FreeFieldDefs();
  FieldDefs = std::move(checked);
  calculatedTrees_ = std::move(trees);
  FieldCount = static_cast<uint16_t>(FieldDefs.size());
  LayOutCalculatedFields();
}

void TOstrakCursor::SetFieldOrigins() {
  LayOutCalculatedFields();
  const bool serverSession = Session() != nullptr && Session()->IsServerSession();
  const std::string databaseText =
      (serverSession ? database_->Name : database_->Directory).substr(0, kMaxOriginLength);
  for (TOstrakFieldDesc& def : FieldDefs) {
    def.SetOrigin((tableName_ + "." + def.Name()).substr(0, kMaxOriginLength));
    def.SetSourceFieldNumber(def.Number());
    def.SetOriginDatabase(databaseText);
  }
}

void TOstrakCursor::LayOutCalculatedFields() {
  uint32_t size = IsOpenNow() ? table_->GetRecordSize() : RecordSize;
  bool any = false;
  for (TOstrakFieldDesc& def : FieldDefs) {
    if (def.Calculated() == 0) continue;
    any = true;
    def.SetOffset(static_cast<uint16_t>(std::min<uint32_t>(size, UINT16_MAX)));
    size += def.PhysicalSize() + 1u;
    if (size > kMaxRecordSize) RaiseNamedByDisplay(OSTRAK_INVALIDFLDTYPE, def.Name());
  }
  HasCalculatedFields = any;
  RecordSize = static_cast<uint16_t>(size);
  for (auto& buffer : RecordBuffers)
    if (buffer) buffer->SetSize(RecordSize);
}

TOstrakExprToken* TOstrakCursor::CalculatedTree(uint32_t position) const {
  if (position < 1 || position > calculatedTrees_.size()) return nullptr;
  return calculatedTrees_[position - 1].get();
}

void TOstrakCursor::FreeFieldDefs() {
  FieldDefs.clear();
  calculatedTrees_.clear();
}

void TOstrakCursor::GetComputedColumnValue(const uint8_t* record, TOstrakExprToken& column) {
  const bool was = Computing;
  Computing = true;
  try {
    ReadColumnValue(record, column);
  } catch (...) {
    Computing = was;
    throw;
  }
  Computing = was;
}

void TOstrakCursor::EvaluateComputedFields(uint8_t* record) {
  if (!HasCalculatedFields || Computing || FieldDefs.empty()) return;
  auto read = [this](void* row, TOstrakExprToken& column) {
    GetComputedColumnValue(static_cast<const uint8_t*>(row), column);
  };
  const TOstrakGetColumnValue reader = TOstrakGetColumnValue::Of(read);
  for (size_t i = 0; i < FieldDefs.size() && i < calculatedTrees_.size(); ++i) {
    const TOstrakFieldDesc& def = FieldDefs[i];
    TOstrakExprToken* tree = calculatedTrees_[i].get();
    if (def.Calculated() == 0 || tree == nullptr) continue;
    EvaluateExpression(tree, record, LocaleID, reader);
    TOstrakExprToken converted;
    TOstrakExprToken* value = tree;
    if (!tree->IsNull && tree->DataType != def.DataType()) {
      converted.Kind = tkConstant;
      converted.DataType = def.DataType();
      converted.SubType = def.SubType();
      converted.Scale = def.Scale();
      converted.SetDataSize(def.PhysicalSize());
      AssignConvertedValue(converted, *tree);
      value = &converted;
    }
    // A record holds no BLOB of its own for a calculated value.
    if (value->IsNull || def.DataType() == kTypeBlob) {
      SetFieldValueByDef(def, record, nullptr, true, 0);
    } else if (def.DataType() == kTypeString) {
      SetFieldValueByDef(def, record, TerminatedText(*value), true, 0);
    } else {
      SetFieldValueByDef(def, record, static_cast<const char*>(std::as_const(*value).Value), true, 0);
    }
  }
}

}  // namespace ostrak
