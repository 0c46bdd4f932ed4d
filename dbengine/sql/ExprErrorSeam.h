// Stand-in for the engine error until the engine manager raises it.
#pragma once

#include <cstdint>
#include <string>

#include "platform/Exceptions.h"

namespace ostrak {

// Thrown by RaiseExprError; handlers for platform::EDatabaseError catch it too, but need this type
// to read the code, names and position.
class EOstrakExprError : public platform::EDatabaseError {
 public:
  // The base is initialized first and gets message unmoved, so the later move into MessageText
  // cannot empty it.
  EOstrakExprError(uint16_t code, std::string database, std::string table, std::string message, int32_t line,
                   int32_t column)
      : platform::EDatabaseError(message),
        ErrorCode(code),
        DatabaseName(std::move(database)),
        TableName(std::move(table)),
        MessageText(std::move(message)),
        Line(line),
        Column(column) {}
  uint16_t ErrorCode;
  std::string DatabaseName;
  std::string TableName;
  std::string MessageText;
  int32_t Line;
  int32_t Column;
};

}  // namespace ostrak
