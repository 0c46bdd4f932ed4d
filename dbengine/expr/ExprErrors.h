// The one way the expression parts raise: an engine error through the engine
// manager, with the database and table texts, the message and the position.
#pragma once

#include <cstdint>
#include <string>

#include "dbengine/core/EngineErrorCodes.h"

namespace ostrak {

// Through the registered engine manager; when none is registered (tools,
// fuzzing) the same EOstrakEngineError is built from these values directly.
[[noreturn]] void RaiseExprError(uint16_t code, const std::string& database, const std::string& table,
                                 const std::string& message, int32_t line, int32_t column);

}  // namespace ostrak
