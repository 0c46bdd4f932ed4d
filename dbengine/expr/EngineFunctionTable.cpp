// Custom functions of the engine manager (see EngineFunctionTable.h).
#include "dbengine/expr/EngineFunctionTable.h"

#include "dbengine/core/EngineManager.h"

namespace ostrak {

namespace {
constexpr int kNameRoom = 128;
constexpr int kResultType = 1 + kNameRoom;
constexpr int kParamCount = kResultType + 2;
constexpr int kFirstSlot = kParamCount + 1;
constexpr int kSlots = 64;
}  // namespace

TOstrakCustomFunctionInfo TOstrakEngineFunctionTable::DecodeDefinition(const uint8_t* record) {
  TOstrakCustomFunctionInfo info;
  const int nameLength = record[0] > kNameRoom ? kNameRoom : record[0];
  info.Name.assign(reinterpret_cast<const char*>(record + 1), static_cast<size_t>(nameLength));
  info.ResultType = record[kResultType];
  info.ResultSubType = record[kResultType + 1];
  const int count = record[kParamCount] > kSlots ? kSlots : record[kParamCount];
  for (int i = 0; i < count; ++i) {
    info.ParamTypes.push_back(record[kFirstSlot + 2 * i]);
    info.ParamSubTypes.push_back(record[kFirstSlot + 2 * i + 1]);
  }
  return info;
}

const TOstrakCustomFunctionInfo* TOstrakEngineFunctionTable::FindCustomFunction(std::string_view name) const {
  TOstrakEngineManager* manager = GetEngineManager();
  if (manager == nullptr) return nullptr;
  const uint8_t* record = manager->FindCustomFunction(std::string(name));
  if (record == nullptr) return nullptr;
  auto it = decoded_.find(record);
  if (it == decoded_.end()) it = decoded_.emplace(record, DecodeDefinition(record)).first;
  return &it->second;
}

}  // namespace ostrak
