// TOstrakFieldSet: the field definitions a statement gives a cursor over its
// result (checked, calculated fields allowed), their origins, and the
// evaluation of every calculated field against a record buffer (the rules:
// FieldSet.h).
#include "dbengine/cursor/parts/FieldSet.h"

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

// Works on local copies and replaces the members only once the count, the definitions and the
// record size have passed, so a raised error leaves the cursor's previous fields in place. The
// tree pointers are kept for later evaluations and must stay valid until the next call.
void TOstrakFieldSet::SetFieldDefs(const std::vector<TOstrakFieldDesc>& definitions,
                                 const std::vector<TOstrakExprToken*>& expressions) {
  if (definitions.size() > kMaxFields) core_.RaiseNamedByDisplay(OSTRAK_FLDLIMIT);
  std::vector<TOstrakFieldDesc> checked = definitions;
  for (TOstrakFieldDesc& def : checked) SetLE32(&def.Bytes[481], 0);
  CheckFieldDefs(false, checked, true);
  const uint16_t recordSize = LayOutCalculatedFields(checked);
  std::vector<TOstrakExprToken*> trees(checked.size(), nullptr);
  // Trees pair with definitions by index. A calculated field beyond the end of the expressions
  // keeps a null tree, and EvaluateComputedFields then stores null for it.
  for (size_t i = 0; i < checked.size() && i < expressions.size(); ++i)
    if (checked[i].Calculated() != 0) trees[i] = expressions[i];
  FieldDefs = std::move(checked);
  calculatedTrees_ = std::move(trees);
  FieldCount = static_cast<uint16_t>(FieldDefs.size());
  ApplyRecordSize(recordSize);
}

void TOstrakFieldSet::SetFieldOrigins() {
  std::vector<TOstrakFieldDesc> laidOut = FieldDefs;
  const uint16_t recordSize = LayOutCalculatedFields(laidOut);
  const std::string databaseText = OriginDatabaseText();
  for (TOstrakFieldDesc& def : laidOut) {
    CompleteFieldOrigin(def, databaseText);
    def.SetSourceFieldNumber(def.Number());
  }
  // calculatedTrees_ is left alone: the definitions keep their count and order here, so index i
  // still pairs a field with its tree.
  FieldDefs = std::move(laidOut);
  ApplyRecordSize(recordSize);
}

// Places calculated fields one after another behind the physical record, each taking a null byte
// plus its data. With a physical size of 100 and calculated fields of 4 and 20 bytes, the offsets
// are 100 and 105 and the returned size is 126. Other fields keep their offsets.
uint16_t TOstrakFieldSet::LayOutCalculatedFields(std::vector<TOstrakFieldDesc>& definitions) const {
  uint32_t size = GetPhysicalRecordSize();
  for (TOstrakFieldDesc& def : definitions) {
    if (def.Calculated() == 0) continue;
    // Tested on the 32-bit sum before the offset and the result are narrowed to 16 bits.
    if (size + def.PhysicalSize() + 1u > kMaxRecordSize) core_.RaiseNamedByDisplay(OSTRAK_RECTOOBIG, def.Name());
    def.SetOffset(static_cast<uint16_t>(size));
    size += def.PhysicalSize() + 1u;
  }
  return static_cast<uint16_t>(size);
}

void TOstrakFieldSet::ApplyRecordSize(uint16_t recordSize) {
  HasCalculatedFields = std::any_of(FieldDefs.begin(), FieldDefs.end(),
                                    [](const TOstrakFieldDesc& d) { return d.Calculated() != 0; });
  // On a closed cursor only the flag is updated; the computed size is dropped.
  if (!core_.IsOpenNow()) return;
  RecordSize = recordSize;
  core_.SizeRecordBuffers();
}

void TOstrakFieldSet::GetComputedColumnValue(const uint8_t* record, TOstrakExprToken& column) {
  // While the flag is set, EvaluateComputedFields returns at once, so a column read that leads
  // back to it cannot recurse.
  TFlagScope guard(Computing);
  core_.ReadColumnValue(record, column);
}

void TOstrakFieldSet::EvaluateComputedFields(uint8_t* record) {
  if (!HasCalculatedFields || Computing || FieldDefs.empty()) return;
  auto read = [this](void* row, TOstrakExprToken& column) {
    GetComputedColumnValue(static_cast<const uint8_t*>(row), column);
  };
  const TOstrakGetColumnValue reader = TOstrakGetColumnValue::Of(read);
  // Each result is stored before the next field is evaluated, so the buffer already holds earlier
  // calculated fields but not yet later ones.
  for (size_t i = 0; i < FieldDefs.size(); ++i) {
    const TOstrakFieldDesc& def = FieldDefs[i];
    if (def.Calculated() == 0) continue;
    TOstrakExprToken* tree = i < calculatedTrees_.size() ? calculatedTrees_[i] : nullptr;
    if (tree == nullptr) {
      SetFieldValueByDef(def, record, nullptr, true, 0);
      continue;
    }
    EvaluateExpression(tree, record, core_.LocaleID, reader);
    StoreComputedValue(def, record, *tree);
  }
}

void TOstrakFieldSet::StoreComputedValue(const TOstrakFieldDesc& def, uint8_t* record, TOstrakExprToken& result) {
  TOstrakExprToken converted;
  TOstrakExprToken* value = &result;
  // A null needs no conversion, as it is stored as null whatever its type.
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
    // Copies no more than either side holds: a 4-byte value in an 8-byte field fills the first 4
    // bytes and leaves the rest zero.
    const size_t n = std::min<size_t>(bytes.size(), static_cast<size_t>(value->DataSize));
    if (n > 0) std::memcpy(bytes.data(), static_cast<const char*>(std::as_const(*value).Value), n);
    SetFieldValueByDef(def, record, bytes.data(), true, 0);
  }
}

}  // namespace ostrak
