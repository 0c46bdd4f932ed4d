// The engine's error table and the record of the last error.
//
// Every engine failure is one numbered code (EngineErrorCodes.h). The table
// here holds, for each of the 114 codes that have a name, a message or both,
// the symbolic name, the message template and which context values fill its
// placeholders, in order. Rules kept:
// - A template's "%s" takes a text of the context as data (never as a format)
//   and "%u" a number shown as an unsigned decimal; values a template has no
//   place for are ignored.
// - A code without a template (unknown codes, 0, 11284) reads "An unknown
//   error occurred".
// - A message is at most 254 bytes; longer results are cut.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace ostrak {

class TOstrakEngineManager;

// The context values of an error, in their fixed order, plus the pending OS
// error that 11047 shows.
enum TOstrakErrorField : uint8_t {
  efServer,
  efUser,
  efDatabase,
  efTable,
  efField,
  efIndex,
  efMessage,
  efProcedure,
  efEvent,
  efLine,
  efColumn,
  efNumber,
  efOSError,
};

// The last-error record: code, OS error, socket error, nine texts, Line,
// Column, Number.
struct TOstrakErrorInfo {
  uint16_t ErrorCode = 0;
  uint32_t OSError = 0;
  uint32_t SocketError = 0;
  std::string Server;
  std::string User;
  std::string Database;
  std::string Table;
  std::string Field;
  std::string Index;
  std::string Message;
  std::string Procedure;
  std::string Event;
  int32_t Line = 0;
  int32_t Column = 0;
  int32_t Number = 0;
};

struct TOstrakErrorEntry {
  uint16_t Code;
  const char* Name;      // empty for the codes without a name
  const char* Template;  // empty for "the default message"
  uint8_t FillCount;
  TOstrakErrorField Fills[4];
};

// Longest message text, without its terminator.
inline constexpr size_t MaxEngineErrorMessage = 254;
inline constexpr const char* DefaultEngineErrorMessage = "An unknown error occurred";

// All entries in ascending code order.
std::span<const TOstrakErrorEntry> EngineErrorTable();
// The entry of a code, or null.
const TOstrakErrorEntry* FindEngineError(uint16_t code);

// The symbolic name, or empty text.
std::string GetEngineErrorName(uint16_t code);

// The message of a code filled from a record (no lock: the record is the
// caller's own copy), cut to 254 bytes.
std::string FormatEngineErrorMessage(uint16_t code, const TOstrakErrorInfo& info);

// The message of a code filled from the manager's last-error record, read
// under its error lock (re-entrant, so callers holding it may call this).
std::string GetEngineErrorMessage(TOstrakEngineManager& manager, uint16_t code);
// The same into a caller's buffer of `bufferSize` bytes (at most 254
// characters and a terminating zero; nothing when bufferSize is 0).
void GetEngineErrorMessage(TOstrakEngineManager& manager, uint16_t code, char* buffer,
                           size_t bufferSize);

}  // namespace ostrak
