// Typed request and reply values (see ServerConnection.h).
#include "dbengine/server/ServerConnection.h"

#include "dbengine/core/EngineErrorCodes.h"
#include "dbengine/core/EngineManager.h"

namespace ostrak {

namespace {

// The value's bytes are copied in memory order with no swapping, so the little-endian wire form
// depends on a little-endian host.
template <class T>
T ReadNumber(IOstrakServerConnection& c) {
  const std::string bytes = ReadExact(c, sizeof(T));
  T value;
  // Copied rather than cast, since the string's buffer need not be aligned for T.
  std::memcpy(&value, bytes.data(), sizeof(T));
  return value;
}

// T is deduced from the argument, so each wrapper's parameter type fixes the width sent: WriteU16
// with 300 writes the two bytes 2C 01.
template <class T>
void WriteNumber(IOstrakServerConnection& c, T value) {
  c.WriteValue(&value, sizeof(T));
}

}  // namespace

std::string ReadExact(IOstrakServerConnection& c, size_t size) {
  std::string bytes = c.ReadValue(size);
  // ReadValue only limits the size from above; a two-byte value read by ReadU32 is caught here,
  // before ReadNumber copies four bytes out of it.
  if (bytes.size() != size) GetEngineManager()->RaiseError(OSTRAK_UNCOMPRESS);
  return bytes;
}

uint8_t ReadU8(IOstrakServerConnection& c) { return ReadNumber<uint8_t>(c); }
uint16_t ReadU16(IOstrakServerConnection& c) { return ReadNumber<uint16_t>(c); }
uint32_t ReadU32(IOstrakServerConnection& c) { return ReadNumber<uint32_t>(c); }
int64_t ReadI64(IOstrakServerConnection& c) { return ReadNumber<int64_t>(c); }
double ReadF64(IOstrakServerConnection& c) { return ReadNumber<double>(c); }
// Unlike ReadExact, this accepts any length up to the capacity, including an empty text.
std::string ReadString(IOstrakServerConnection& c, size_t capacity) {
  std::string text = c.ReadValue(capacity);
  // The system takes a name only up to its first zero byte: "x.dat\0.." would
  // pass a check on the whole text and open another file.
  if (text.find('\0') != std::string::npos) GetEngineManager()->RaiseError(OSTRAK_REMOTEINVREQUEST);
  return text;
}

std::vector<std::string> ReadStringList(IOstrakServerConnection& c) {
  const uint32_t count = ReadU32(c);
  std::vector<std::string> values;
  // The client's count is not used to reserve memory, so a huge count costs nothing until strings
  // really arrive.
  for (uint32_t i = 0; i < count; ++i) values.push_back(ReadString(c));
  return values;
}

void WriteU8(IOstrakServerConnection& c, uint8_t value) { WriteNumber(c, value); }
void WriteU16(IOstrakServerConnection& c, uint16_t value) { WriteNumber(c, value); }
void WriteU32(IOstrakServerConnection& c, uint32_t value) { WriteNumber(c, value); }
void WriteI64(IOstrakServerConnection& c, int64_t value) { WriteNumber(c, value); }
void WriteF64(IOstrakServerConnection& c, double value) { WriteNumber(c, value); }
void WriteString(IOstrakServerConnection& c, const std::string& value) {
  c.WriteValue(value.data(), value.size());
}

// An empty list is still one value, a zero count; {"a", "bc"} becomes three values of 4, 1 and 2
// bytes.
void WriteStringList(IOstrakServerConnection& c, const std::vector<std::string>& values) {
  WriteU32(c, static_cast<uint32_t>(values.size()));
  for (const auto& value : values) WriteString(c, value);
}

}  // namespace ostrak
