// The callback routines: how a request running on the server asks its client
// something (or tells it progress) in the middle of the request. Each sends
// one callback message of its kind on the connection of the request; the
// asking kinds wait for the answer (request 780) and take their default
// without one. Kinds 3, 6, 7 and 8 answer their default at once, unsent,
// while the connection is being stopped; the one-way kinds 2, 4 and 5 are
// sent even then and never wait.
#pragma once

#include <cstdint>
#include <exception>
#include <string>

#include "dbengine/server/ServerConnection.h"

namespace ostrak {

enum TServerCallbackKind : uint16_t {
  sckPassword = 0,
  sckFilterRecord = 1,
  sckProgress = 2,
  sckQueryProgress = 3,
  sckSteppedProgress = 4,
  sckLog = 5,
  sckDataLost = 6,
  sckProcedureProgress = 7,
  sckStreamError = 8,
};

// Kind 0: true when the client added a password and the operation may retry.
bool CallbackPassword(IOstrakServerConnection& c);
// Kind 1: the record, the handle of the filter asking (the client asks its
// filter of that handle) and (clients of 44000 and up) the cursor handle;
// true when the record passes.
bool CallbackFilterRecord(IOstrakServerConnection& c, const void* record, uint32_t recordSize,
                          uint32_t filterHandle, uint32_t cursorHandle);
// Kind 2.
void CallbackProgress(IOstrakServerConnection& c, uint16_t percentDone);
// Kind 3: the abort flag the client answers (abort without an answer).
bool CallbackQueryProgress(IOstrakServerConnection& c, uint16_t percentDone, bool abort);
// Kind 4.
void CallbackSteppedProgress(IOstrakServerConnection& c, const std::string& step, uint16_t percentDone);
// Kind 5.
void CallbackLog(IOstrakServerConnection& c, const std::string& text);
// Kind 6: continue and stop-asking as answered (continue 0 without answer).
void CallbackDataLost(IOstrakServerConnection& c, uint8_t cause, const std::string& context,
                      bool& continueOperation, bool& stopAsking);
// Kind 7: the abort flag the client answers (abort without an answer).
bool CallbackProcedureProgress(IOstrakServerConnection& c, const std::string& status, uint16_t percentDone,
                               bool abort);
// Kind 8: the action the client answers (0 without an answer). The second
// u8 goes to clients of 41900 and up.
uint8_t CallbackStreamError(IOstrakServerConnection& c, const void* record, const void* oldRecord,
                            uint32_t recordSize, uint32_t number, uint8_t first, uint8_t second,
                            const std::exception& error);

}  // namespace ostrak
