// The one way the expression parts raise: an engine error through the engine
// manager, with the database and table texts, the message and the position.
#pragma once

#include <cstdint>
#include <string>

namespace ostrak {

inline constexpr uint16_t OSTRAK_INVALIDFILTER = 10051;
inline constexpr uint16_t OSTRAK_SQLPARSE = 11949;
inline constexpr uint16_t OSTRAK_IMPORTERROR = 11309;

[[noreturn]] void RaiseExprError(uint16_t code, const std::string& database, const std::string& table,
                                 const std::string& message, int32_t line, int32_t column);

}  // namespace ostrak
