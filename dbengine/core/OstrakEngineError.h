// EOstrakEngineError: the one exception class of engine errors.
//
// An engine error carries its 16-bit code, the OS and socket errors pending
// when it was raised, the nine context texts and the line and column, copied
// from the engine manager's last-error record when the exception is built;
// afterwards it owns its copy and never looks at the record again. Its
// message reads "OSTRAK Engine Error # <code> <message of the code>".
// Only TOstrakEngineManager::RaiseError raises it, through
// RaiseEngineException, after it has stored the record under the error lock.
// Quietly runs a clean-up step on an error path and drops what it raises.
#pragma once

#include <cstdint>
#include <exception>
#include <string>

#include "dbengine/core/EngineErrors.h"
#include "platform/Exceptions.h"

namespace ostrak {

class EOstrakEngineError : public platform::EDatabaseError {
 public:
  // `messageText` is the code's filled message; `info` supplies the fields.
  EOstrakEngineError(uint16_t code, const TOstrakErrorInfo& info, const std::string& messageText);

  uint16_t ErrorCode;
  uint32_t OsErrorCode;
  uint32_t SocketErrorCode;
  std::string RemoteServer;
  std::string UserName;
  std::string DatabaseName;
  std::string TableName;
  std::string FieldName;
  std::string IndexName;
  std::string MessageText;
  std::string ProcedureName;
  std::string EventName;
  uint32_t Line;
  uint32_t Column;
};

// "OSTRAK Engine Error # %u %s" filled with the code and its message.
std::string EngineErrorExceptionText(uint16_t code, const std::string& messageText);

// A new, not raised, exception for the code from the manager's last-error
// record (read under the manager's re-entrant error lock).
EOstrakEngineError CreateEngineError(TOstrakEngineManager& manager, uint16_t code);
// The same with the registered engine manager.
EOstrakEngineError CreateEngineError(uint16_t code);

[[noreturn]] void RaiseEngineException(TOstrakEngineManager& manager, uint16_t code);
[[noreturn]] void RaiseEngineException(uint16_t code);

// The code of an EOstrakEngineError, else 11047 (OSTRAK_OSUNKNOWN).
uint16_t GetEngineErrorCode(const std::exception& e);

// Runs a clean-up step on an error path without hiding the error in flight:
// whatever the step raises is dropped, and the caller re-raises the first
// error.
template <typename F>
void Quietly(F&& f) {
  try {
    f();
  } catch (...) {
    // The error already in flight is the one reported.
  }
}

}  // namespace ostrak
