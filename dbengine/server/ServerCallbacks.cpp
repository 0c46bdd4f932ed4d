// Callback routines (see ServerCallbacks.h).
#include "dbengine/server/ServerCallbacks.h"

namespace ostrak {

namespace {

// The writers below compare the client's version with these limits, because a field an older
// client does not expect would shift whatever it reads next.
constexpr int64_t FilterCursorHandleVersion = 44000;
constexpr int64_t StreamErrorSecondFlagVersion = 41900;

// Nothing is read back: the reader is empty and the last argument is false, where the asking kinds
// pass true.
void SendOneWay(IOstrakServerConnection& c, uint16_t kind, const std::function<void()>& write) {
  // The outcome of the send does not matter: progress and log lines never
  // stop an operation.
  c.ExchangeCallback(kind, write, [] {}, false);
}

}  // namespace

// Only an answer of exactly 1 allows the retry. The preset 0 makes a missing answer a refusal, and
// an answer of 2 refuses as well.
bool CallbackPassword(IOstrakServerConnection& c) {
  uint8_t retry = 0;
  c.ExchangeCallback(sckPassword, [] {}, [&] { retry = ReadU8(c); }, true);
  return retry == 1;
}

// A record that gets no answer is filtered out, since passes starts at 0 and only 1 lets it
// through.
bool CallbackFilterRecord(IOstrakServerConnection& c, const void* record, uint32_t recordSize,
                          uint32_t filterHandle, uint32_t cursorHandle) {
  uint8_t passes = 0;
  c.ExchangeCallback(
      sckFilterRecord,
      [&] {
        c.WriteValue(record, recordSize);
        WriteU32(c, filterHandle);
        // The cursor handle goes last, so a client of 43999 gets the same record and filter handle
        // and simply nothing after them.
        if (c.ClientVersion() >= FilterCursorHandleVersion) WriteU32(c, cursorHandle);
      },
      [&] { passes = ReadU8(c); }, true);
  return passes == 1;
}

void CallbackProgress(IOstrakServerConnection& c, uint16_t percentDone) {
  SendOneWay(c, sckProgress, [&] { WriteU16(c, percentDone); });
}

bool CallbackQueryProgress(IOstrakServerConnection& c, uint16_t percentDone, bool abort) {
  if (c.Stopping()) return true;
  // Preset to abort, so that an operation whose client does not answer ends instead of running on.
  // Unlike the password answer, any value but 0 counts as true.
  uint8_t answer = 1;
  c.ExchangeCallback(
      sckQueryProgress,
      [&] {
        WriteU16(c, percentDone);
        WriteU8(c, abort ? 1 : 0);
      },
      [&] { answer = ReadU8(c); }, true);
  return answer != 0;
}

void CallbackSteppedProgress(IOstrakServerConnection& c, const std::string& step, uint16_t percentDone) {
  SendOneWay(c, sckSteppedProgress, [&] {
    WriteString(c, step);
    WriteU16(c, percentDone);
  });
}

void CallbackLog(IOstrakServerConnection& c, const std::string& text) {
  SendOneWay(c, sckLog, [&] { WriteString(c, text); });
}

// Both flags go in as the caller's current choice and come back as the client's. While stopping,
// true and true become false and true: the operation ends, but stopAsking keeps its value.
void CallbackDataLost(IOstrakServerConnection& c, uint8_t cause, const std::string& context,
                      bool& continueOperation, bool& stopAsking) {
  // The answers land in locals, so the caller's flags still hold their old values while the
  // message is written.
  uint8_t goOn = 0, stop = stopAsking ? 1 : 0;
  if (!c.Stopping()) {
    c.ExchangeCallback(
        sckDataLost,
        [&] {
          WriteU8(c, cause);
          WriteString(c, context);
          WriteU8(c, continueOperation ? 1 : 0);
          WriteU8(c, stopAsking ? 1 : 0);
        },
        [&] {
          // The two answers must be read in this order, continue first, as both are a single byte.
          goOn = ReadU8(c);
          stop = ReadU8(c);
        },
        true);
  }
  continueOperation = goOn != 0;
  stopAsking = stop != 0;
}

bool CallbackProcedureProgress(IOstrakServerConnection& c, const std::string& status, uint16_t percentDone,
                               bool abort) {
  if (c.Stopping()) return true;
  // As in CallbackQueryProgress, no answer means abort.
  uint8_t answer = 1;
  c.ExchangeCallback(
      sckProcedureProgress,
      [&] {
        WriteString(c, status);
        WriteU16(c, percentDone);
        WriteU8(c, abort ? 1 : 0);
      },
      [&] { answer = ReadU8(c); }, true);
  return answer != 0;
}

// Both records are sent at the one recordSize, so oldRecord must point to as many bytes as record.
uint8_t CallbackStreamError(IOstrakServerConnection& c, const void* record, const void* oldRecord,
                            uint32_t recordSize, uint32_t number, uint8_t first, uint8_t second,
                            const std::exception& error) {
  if (c.Stopping()) return 0;
  uint8_t action = 0;
  c.ExchangeCallback(
      sckStreamError,
      [&] {
        c.WriteValue(record, recordSize);
        c.WriteValue(oldRecord, recordSize);
        WriteU32(c, number);
        WriteU8(c, first);
        // For a client of 41899 the error info follows directly after the first byte.
        if (c.ClientVersion() >= StreamErrorSecondFlagVersion) WriteU8(c, second);
        c.WriteErrorInfo(error);
      },
      [&] { action = ReadU8(c); }, true);
  return action;
}

}  // namespace ostrak
