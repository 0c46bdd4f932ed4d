// Names of the field types as the class library prints them in messages.
#include "dbengine/components/datalayer/DbTypes.h"

namespace datalayer {

// Turns a field type into its message name by using the enumeration value as an index into a fixed
// table.
const char* FieldTypeName(TFieldType type) {
  // Entries must follow the enumeration's order: ftString is 1, so slot 1 holds "String".
  static const char* const kNames[kFieldTypeCount] = {
      "Unknown",   "String",     "SmallInt",  "Integer",   "Word",       "Boolean",
      "Float",     "Currency",   "BCD",       "Date",      "Time",       "DateTime",
      "Bytes",     "VarBytes",   "AutoInc",   "Blob",      "Memo",       "Graphic",
      "FmtMemo",   "ParadoxOle", "dBaseOle",  "TypedBinary", "Cursor",   "FixedChar",
      "WideString", "Largeint",  "ADT",       "Array",     "Reference",  "DataSet",
      "OraBlob",   "OraClob",    "Variant",   "Interface", "IDispatch",  "Guid",
      "TimeStamp", "FMTBcd"};
  const auto index = static_cast<int>(type);
  // The value is unsigned, so testing the upper bound is enough; 38 or more reads "Unknown".
  return index < kFieldTypeCount ? kNames[index] : "Unknown";
}

}  // namespace datalayer
