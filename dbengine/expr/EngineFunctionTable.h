// The engine manager's registered custom functions as the expression parser
// and verifier see them.
//
// A registered description is the engine component's definition record: a
// length byte and 128 name bytes, the result type and subtype, the parameter
// count, then 64 slots of type and subtype. The table decodes a record once
// and keeps the result for as long as it lives; it is used by one parser or
// verifier on one thread.
#pragma once

#include <map>
#include <string>

#include "dbengine/expr/ExprHost.h"

namespace ostrak {

// The definition record's layout: offsets of its parts and its size.
inline constexpr int kFunctionNameRoom = 128;
inline constexpr int kFunctionResultType = 1 + kFunctionNameRoom;
inline constexpr int kFunctionParamCount = kFunctionResultType + 2;
inline constexpr int kFunctionFirstSlot = kFunctionParamCount + 1;
inline constexpr int kFunctionSlots = 64;
inline constexpr int kFunctionDefinitionSize = kFunctionFirstSlot + 2 * kFunctionSlots;

class TOstrakEngineFunctionTable : public IOstrakFunctionTable {
 public:
  const TOstrakCustomFunctionInfo* FindCustomFunction(std::string_view name) const override;

  // Decodes one definition record.
  static TOstrakCustomFunctionInfo DecodeDefinition(const uint8_t* record);
  // Writes one zeroed record of kFunctionDefinitionSize bytes: the name cut
  // at 128 bytes, the result type and the parameter slots. More than 64
  // parameters raise a database error before anything is written.
  static void EncodeDefinition(const TOstrakCustomFunctionInfo& info, uint8_t* record);

 private:
  mutable std::map<const uint8_t*, TOstrakCustomFunctionInfo> decoded_;
};

}  // namespace ostrak
