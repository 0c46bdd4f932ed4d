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

class TOstrakEngineFunctionTable : public IOstrakFunctionTable {
 public:
  const TOstrakCustomFunctionInfo* FindCustomFunction(std::string_view name) const override;

  // Decodes one definition record.
  static TOstrakCustomFunctionInfo DecodeDefinition(const uint8_t* record);

 private:
  mutable std::map<const uint8_t*, TOstrakCustomFunctionInfo> decoded_;
};

}  // namespace ostrak
