// Custom functions of the engine manager (see EngineFunctionTable.h).
#include "dbengine/expr/EngineFunctionTable.h"

#include <algorithm>
#include <cstring>

#include "dbengine/core/EngineManager.h"
#include "platform/Exceptions.h"

namespace ostrak {

namespace {
// Translates between the engine manager's flat definition records and the descriptions that the
// expression parser and verifier read. A lookup gets the record from the manager by name, decodes
// it the first time and afterwards returns the kept description. Encoding is the reverse step and
// uses the same offsets, so a layout change must reach both directions.
constexpr int kNameRoom = kFunctionNameRoom;
constexpr int kResultType = kFunctionResultType;
constexpr int kParamCount = kFunctionParamCount;
constexpr int kFirstSlot = kFunctionFirstSlot;
constexpr int kSlots = kFunctionSlots;
}  // namespace

TOstrakCustomFunctionInfo TOstrakEngineFunctionTable::DecodeDefinition(const uint8_t* record) {
  TOstrakCustomFunctionInfo info;
  // The length byte can hold up to 255; cutting it at 128 keeps the read inside the name field.
  // The parameter count is cut at 64 for the same reason.
  const int nameLength = record[0] > kNameRoom ? kNameRoom : record[0];
  info.Name.assign(reinterpret_cast<const char*>(record + 1), static_cast<size_t>(nameLength));
  info.ResultType = record[kResultType];
  info.ResultSubType = record[kResultType + 1];
  const int count = record[kParamCount] > kSlots ? kSlots : record[kParamCount];
  for (int i = 0; i < count; ++i) {
    // Type and subtype lie side by side: parameter 2, counted from zero, has them at bytes 136 and
    // 137.
    info.ParamTypes.push_back(record[kFirstSlot + 2 * i]);
    info.ParamSubTypes.push_back(record[kFirstSlot + 2 * i + 1]);
  }
  return info;
}

void TOstrakEngineFunctionTable::EncodeDefinition(const TOstrakCustomFunctionInfo& info, uint8_t* record) {
  const size_t count = info.ParamTypes.size();
  // Lists of unequal length are refused too, because the loop below reads both with one count.
  if (count > kSlots || info.ParamSubTypes.size() != count) {
    throw platform::EDatabaseError("A custom function has at most 64 parameters");
  }
  std::memset(record, 0, kFunctionDefinitionSize);
  const size_t nameLength = std::min<size_t>(info.Name.size(), kNameRoom);
  record[0] = static_cast<uint8_t>(nameLength);
  std::memcpy(record + 1, info.Name.data(), nameLength);
  record[kResultType] = info.ResultType;
  record[kResultType + 1] = info.ResultSubType;
  record[kParamCount] = static_cast<uint8_t>(count);
  for (size_t i = 0; i < count; ++i) {
    record[kFirstSlot + 2 * i] = info.ParamTypes[i];
    record[kFirstSlot + 2 * i + 1] = info.ParamSubTypes[i];
  }
}

const TOstrakCustomFunctionInfo* TOstrakEngineFunctionTable::FindCustomFunction(std::string_view name) const {
  TOstrakEngineManager* manager = GetEngineManager();
  if (manager == nullptr) return nullptr;
  const uint8_t* record = manager->FindCustomFunction(std::string(name));
  if (record == nullptr) return nullptr;
  // The key is the record's address, not the name. Map nodes do not move on insertion, so pointers
  // returned earlier stay valid while the table lives.
  auto it = decoded_.find(record);
  if (it == decoded_.end()) it = decoded_.emplace(record, DecodeDefinition(record)).first;
  return &it->second;
}

}  // namespace ostrak
