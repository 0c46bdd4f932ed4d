// TOstrakCursor: the field definitions a statement gives a cursor over its
// result (checked, calculated fields allowed), their origins, and the
// evaluation of every calculated field against a record buffer.
//
// Rules kept here:
// - A calculated field takes no room in the table's record: the cursor's
//   record is the table's record followed by each calculated field's null
//   byte and stored bytes, in the order of the definitions, and the record
//   buffers grow with it. The layout always starts from the table's record
//   size, so giving definitions again never grows the record twice.
// - New definitions are checked and laid out on a copy; the cursor's
//   definitions, trees and sizes change only when everything passed.
// - A calculated field's tree is kept beside the cursor's copy of its
//   definition (the owner reference at 481 stays 0). The tree stays the
//   caller's: the cursor evaluates it in place, so values bound into its
//   parameters later are seen, and never frees it.
// - Columns are read through GetComputedColumnValue, which holds the
//   computing guard while it reads: a BLOB opened for the read writes its
//   handle into a record copy through the field setter, and that write must
//   not evaluate again. Storing a calculated value never evaluates either.
#include <algorithm>
#include <cstring>
#include <utility>

#include "dbengine/core/EngineErrorCodes.h"
#include "dbengine/cursor/Cursor.h"
#include "dbengine/cursor/parts/Core.h"
#include "dbengine/expr/ExprAccess.h"
#include "dbengine/expr/ExprConvert.h"
#include "dbengine/expr/ExprEval.h"
#include "dbengine/expr/ExprToken.h"
#include "dbengine/util/FlagScope.h"

namespace ostrak {

void TOstrakCursorCore::SetFieldDefs(const std::vector<TOstrakFieldDesc>& definitions,
                                 const std::vector<TOstrakExprToken*>& expressions) {
  if (definitions.size() > kMaxFields) RaiseNamedByDisplay(OSTRAK_FLDLIMIT);
  std::vector<TOstrakFieldDesc> checked = definitions;
  for (TOstrakFieldDesc& def : checked) SetLE32(&def.Bytes[481], 0);
  CheckFieldDefs(false, checked, true);
  const uint16_t recordSize = LayOutCalculatedFields(checked);
  std::vector<TOstrakExprToken*> trees(checked.size(), nullptr);
  for (size_t i = 0; i < checked.size() && i < expressions.size(); ++i)
    if (checked[i].Calculated() != 0) trees[i] = expressions[i];
  FieldDefs = std::move(checked);
  calculatedTrees_ = std::move(trees);
  FieldCount = static_cast<uint16_t>(FieldDefs.size());
  ApplyRecordSize(recordSize);
}

void TOstrakCursorCore::SetFieldOrigins() {
  std::vector<TOstrakFieldDesc> laidOut = FieldDefs;
  const uint16_t recordSize = LayOutCalculatedFields(laidOut);
  const std::string databaseText = OriginDatabaseText();
  for (TOstrakFieldDesc& def : laidOut) {
    CompleteFieldOrigin(def, databaseText);
    def.SetSourceFieldNumber(def.Number());
  }
  FieldDefs = std::move(laidOut);
  ApplyRecordSize(recordSize);
}

uint16_t TOstrakCursorCore::LayOutCalculatedFields(std::vector<TOstrakFieldDesc>& definitions) const {
  uint32_t size = GetPhysicalRecordSize();
  for (TOstrakFieldDesc& def : definitions) {
    if (def.Calculated() == 0) continue;
    if (size + def.PhysicalSize() + 1u > kMaxRecordSize) RaiseNamedByDisplay(OSTRAK_RECTOOBIG, def.Name());
    def.SetOffset(static_cast<uint16_t>(size));
    size += def.PhysicalSize() + 1u;
  }
  return static_cast<uint16_t>(size);
}

void TOstrakCursorCore::ApplyRecordSize(uint16_t recordSize) {
  HasCalculatedFields = std::any_of(FieldDefs.begin(), FieldDefs.end(),
                                    [](const TOstrakFieldDesc& d) { return d.Calculated() != 0; });
  if (!IsOpenNow()) return;
  RecordSize = recordSize;
  for (auto& buffer : RecordBuffers)
    if (buffer) buffer->SetSize(RecordSize);
}

void TOstrakCursorCore::GetComputedColumnValue(const uint8_t* record, TOstrakExprToken& column) {
  TFlagScope guard(Computing);
  ReadColumnValue(record, column);
}

void TOstrakCursorCore::EvaluateComputedFields(uint8_t* record) {
  if (!HasCalculatedFields || Computing || FieldDefs.empty()) return;
  auto read = [this](void* row, TOstrakExprToken& column) {
    GetComputedColumnValue(static_cast<const uint8_t*>(row), column);
  };
  const TOstrakGetColumnValue reader = TOstrakGetColumnValue::Of(read);
  for (size_t i = 0; i < FieldDefs.size(); ++i) {
    const TOstrakFieldDesc& def = FieldDefs[i];
    if (def.Calculated() == 0) continue;
    TOstrakExprToken* tree = i < calculatedTrees_.size() ? calculatedTrees_[i] : nullptr;
    if (tree == nullptr) {
      SetFieldValueByDef(def, record, nullptr, true, 0);
      continue;
    }
    EvaluateExpression(tree, record, LocaleID, reader);
    StoreComputedValue(def, record, *tree);
  }
}

void TOstrakCursorCore::StoreComputedValue(const TOstrakFieldDesc& def, uint8_t* record, TOstrakExprToken& result) {
  TOstrakExprToken converted;
  TOstrakExprToken* value = &result;
  if (!result.IsNull && result.DataType != def.DataType()) {
    converted.Kind = tkConstant;
    converted.DataType = def.DataType();
    converted.SubType = def.SubType();
    converted.Scale = def.Scale();
    converted.SetDataSize(def.PhysicalSize());
    AssignConvertedValue(converted, result);
    value = &converted;
  }
  // A calculated value has no BLOB chain of its own to refer to.
  if (value->IsNull || def.DataType() == kTypeBlob) {
    SetFieldValueByDef(def, record, nullptr, true, 0);
  } else if (def.DataType() == kTypeString) {
    SetFieldValueByDef(def, record, TerminatedText(*value), true, 0);
  } else {
    // The field's stored size, whatever size the value came with.
    std::vector<uint8_t> bytes(def.PhysicalSize(), 0);
    const size_t n = std::min<size_t>(bytes.size(), static_cast<size_t>(value->DataSize));
    if (n > 0) std::memcpy(bytes.data(), static_cast<const char*>(std::as_const(*value).Value), n);
    SetFieldValueByDef(def, record, bytes.data(), true, 0);
  }
}

}  // namespace ostrak
