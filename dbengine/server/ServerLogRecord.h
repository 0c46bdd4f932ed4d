// One server log entry and its 416-byte record, the form the host receives
// and the admin port sends byte for byte. The record is written field by
// field, little-endian, at fixed offsets; each text is a length byte and at
// most its field's characters (longer texts are cut), the bytes after it
// zero. Control characters of a text are written as \xNN, so no text from a
// peer (a user name with a line end) can start a line of a host's log. The
// session id is never part of an entry: it is the secret a client takes its
// session back with.
#pragma once

#include <cstdint>
#include <string>

#include "dbengine/core/ServiceHandlers.h"

namespace ostrak {

inline constexpr int64_t ServerEngineVersion = 44600;

enum TLogEventType : uint8_t { letInformation = 0, letWarning = 1, letError = 2 };

struct TOstrakLogEntry {
  double LogDateTime = 0;  // local time, days since 1899-12-30
  uint8_t EventType = letInformation;
  uint8_t Category = 0;
  std::string Message;
  int64_t ServerVersion = ServerEngineVersion;
  int64_t ClientVersion = 0;
  std::string ClientAddress;
  bool Encrypted = false;
  std::string UserName;
  uint16_t RequestCode = 0;
  uint32_t ThreadID = 0;
  uint32_t SessionID = 0;  // the session handle
};

// The record of `entry`; the request name comes from the request code.
TLogRecord PackLogRecord(const TOstrakLogEntry& entry);

}  // namespace ostrak
