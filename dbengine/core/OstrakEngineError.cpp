// EOstrakEngineError and its construction from the last-error record.
// The record is copied once, under the manager's error lock; the exception
// then holds only its own values.
#include "dbengine/core/OstrakEngineError.h"

#include "dbengine/core/EngineErrorCodes.h"
#include "dbengine/core/EngineManager.h"

namespace ostrak {

// Turns the engine manager's last-error record into a C++ exception and maps a caught exception
// back to a code. The raise functions go through CreateEngineError, which takes the record from
// the manager, fills in the code's message and hands both to the constructor. The overloads
// without a manager use the registered one, so it must exist before they are called.
std::string EngineErrorExceptionText(uint16_t code, const std::string& messageText) {
  return "OSTRAK Engine Error # " + std::to_string(code) + " " + messageText;
}

// The filled messageText goes only into the exception's own text; the MessageText field takes the
// record's Message instead.
EOstrakEngineError::EOstrakEngineError(uint16_t code, const TOstrakErrorInfo& info,
                                       const std::string& messageText)
    : platform::EDatabaseError(EngineErrorExceptionText(code, messageText)),
      ErrorCode(code),
      OsErrorCode(info.OSError),
      SocketErrorCode(info.SocketError),
      RemoteServer(info.Server),
      UserName(info.User),
      DatabaseName(info.Database),
      TableName(info.Table),
      FieldName(info.Field),
      IndexName(info.Index),
      MessageText(info.Message),
      ProcedureName(info.Procedure),
      EventName(info.Event),
      Line(static_cast<uint32_t>(info.Line)),
      Column(static_cast<uint32_t>(info.Column)) {}

EOstrakEngineError CreateEngineError(TOstrakEngineManager& manager, uint16_t code) {
  // The message and the fields are both built from this one copy, so they describe the same error
  // even if the record changes meanwhile.
  TOstrakErrorInfo info = manager.GetErrorInfo();
  return EOstrakEngineError(code, info, FormatEngineErrorMessage(code, info));
}

EOstrakEngineError CreateEngineError(uint16_t code) { return CreateEngineError(*GetEngineManager(), code); }

void RaiseEngineException(TOstrakEngineManager& manager, uint16_t code) {
  throw CreateEngineError(manager, code);
}

void RaiseEngineException(uint16_t code) { RaiseEngineException(*GetEngineManager(), code); }

uint16_t GetEngineErrorCode(const std::exception& e) {
  // The pointer form of dynamic_cast yields null for other exception classes, which then get the
  // fallback code.
  if (const auto* engineError = dynamic_cast<const EOstrakEngineError*>(&e)) return engineError->ErrorCode;
  return OSTRAK_OSUNKNOWN;
}

}  // namespace ostrak
