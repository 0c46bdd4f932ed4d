// Index definitions (see IndexDefinitions.h).
#include "dbengine/components/IndexDefinitions.h"

#include "dbengine/components/datalayer/DbErrors.h"
#include "dbengine/os/OsLocale.h"
#include "platform/TrimBlanks.h"

namespace ostraktb {

namespace {

// Converts index definitions between the engine's form, which holds field numbers with a
// descending flag each, and the components' form, which holds semicolon-separated name lists. The
// callers supply the lookup between names and numbers as a callback; the two pseudo fields
// RecordID and RecordHash are resolved here and never reach it. Names are compared ignoring case.
std::string NameOfNumber(uint16_t number, const std::function<std::string(uint16_t)>& fieldName) {
  if (number == RecordIDFieldNumber) return "RecordID";
  if (number == RecordHashFieldNumber) return "RecordHash";
  return fieldName(number);
}

void Append(std::string& list, const std::string& name) {
  // A field whose lookup gives no name is left out, so no empty entry or stray semicolon appears.
  if (name.empty()) return;
  if (!list.empty()) list += ';';
  list += name;
}

bool ListHas(const std::vector<std::string>& names, const std::string& name) {
  for (const std::string& n : names)
    if (ostrak::CompareTextIgnoreCase(n, name) == 0) return true;
  return false;
}

}  // namespace

std::vector<std::string> SplitFieldList(const std::string& list) {
  std::vector<std::string> names;
  size_t start = 0;
  // The bound includes list.size(), where substr is still valid and gives an empty piece. "a; b;;"
  // yields "a" and "b", with blanks trimmed and empty pieces dropped.
  while (start <= list.size()) {
    size_t end = list.find(';', start);
    if (end == std::string::npos) end = list.size();
    std::string name = std::string(platform::TrimBlanks(std::string_view(list).substr(start, end - start)));
    if (!name.empty()) names.push_back(std::move(name));
    start = end + 1;
  }
  return names;
}

TOstrakIndexValues UnpackIndexDefinition(const ostrak::TOstrakIndexDesc& desc, uint32_t number,
                                         const std::function<std::string(uint16_t)>& fieldName) {
  TOstrakIndexValues v;
  v.Name = desc.Name();
  // Being primary is a matter of position: the index numbered 0. PackIndexDefinition therefore
  // does not store the flag.
  v.Primary = number == 0;
  v.Descending = desc.Descending() != 0;
  v.CaseInsensitive = desc.CaseInsensitive() != 0;
  v.Unique = desc.Unique() != 0;
  // Caps the stored count so that a larger one cannot lead the loop past the key fields.
  const uint32_t count = std::min<uint32_t>(desc.FieldCount(), MaxIndexKeyFields);
  for (uint32_t i = 0; i < count; ++i) {
    const std::string name = NameOfNumber(desc.FieldNumber(i), fieldName);
    Append(v.Fields, name);
    if (desc.FieldDescending(i) != 0) Append(v.DescFields, name);
  }
  v.Compression = desc.Compression();
  v.NoKeyStatistics = desc.NoKeyStats() != 0;
  return v;
}

ostrak::TOstrakIndexDesc PackIndexDefinition(const TOstrakIndexValues& values,
                                             const std::function<uint16_t(const std::string&)>& fieldNumber) {
  const std::vector<std::string> fields = SplitFieldList(values.Fields);
  // Checked before anything is written, which also keeps the count within the uint8_t cast below.
  if (fields.size() > MaxIndexKeyFields)
    datalayer::DatabaseError("Index '" + values.Name + "' has more than 128 key fields");
  const std::vector<std::string> descending = SplitFieldList(values.DescFields);
  ostrak::TOstrakIndexDesc desc;
  desc.SetName(values.Name);
  desc.SetDescending(values.Descending ? 1 : 0);
  desc.SetCaseInsensitive(values.CaseInsensitive ? 1 : 0);
  desc.SetUnique(values.Unique ? 1 : 0);
  desc.SetFieldCount(static_cast<uint8_t>(fields.size()));
  for (uint32_t i = 0; i < fields.size(); ++i) {
    const std::string& name = fields[i];
    uint16_t number = 0;
    if (ostrak::CompareTextIgnoreCase(name, "RecordID") == 0) number = RecordIDFieldNumber;
    else if (ostrak::CompareTextIgnoreCase(name, "RecordHash") == 0) number = RecordHashFieldNumber;
    else number = fieldNumber(name);
    desc.SetFieldNumber(i, number);
    // Fields "Name;RecordID" with DescFields "recordid" flags only the second key field. A
    // descending name absent from Fields has no effect.
    desc.SetFieldDescending(i, ListHas(descending, name) ? 1 : 0);
  }
  desc.SetCompression(values.Compression);
  desc.SetNoKeyStats(values.NoKeyStatistics ? 1 : 0);
  return desc;
}

}  // namespace ostraktb
