// The server log record (see ServerLogRecord.h).
#include "dbengine/server/ServerLogRecord.h"

#include <cstring>

#include "dbengine/core/RequestCodes.h"

namespace ostrak {

namespace {

template <class T>
void Put(TLogRecord& record, size_t offset, T value) {
  std::memcpy(record.Data + offset, &value, sizeof(T));
}

// Control characters as \xNN: a user name, a table name or a statement from
// a peer can hold a line end, and a host writes entries as lines.
std::string Escaped(const std::string& text) {
  static const char digits[] = "0123456789ABCDEF";
  std::string out;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 && byte != 0x7F) {
      out += c;
      continue;
    }
    out += "\\x";
    out += digits[byte >> 4];
    out += digits[byte & 15];
  }
  return out;
}

// A ShortString[capacity]: length byte, then the characters.
void PutText(TLogRecord& record, size_t offset, size_t capacity, const std::string& raw) {
  const std::string text = Escaped(raw);
  const size_t length = text.size() < capacity ? text.size() : capacity;
  record.Data[offset] = static_cast<uint8_t>(length);
  std::memcpy(record.Data + offset + 1, text.data(), length);
}

}  // namespace

TLogRecord PackLogRecord(const TOstrakLogEntry& entry) {
  TLogRecord record{};
  Put(record, 0, entry.LogDateTime);
  record.Data[8] = entry.EventType;
  record.Data[9] = entry.Category;
  PutText(record, 10, 255, entry.Message);
  Put(record, 266, entry.ServerVersion);
  Put(record, 274, entry.ClientVersion);
  PutText(record, 282, 60, entry.ClientAddress);
  record.Data[343] = entry.Encrypted ? 1 : 0;
  PutText(record, 344, 30, entry.UserName);
  Put(record, 375, entry.RequestCode);
  PutText(record, 377, 30, GetRequestName(entry.RequestCode));
  Put(record, 408, entry.ThreadID);
  Put(record, 412, entry.SessionID);
  return record;
}

}  // namespace ostrak
