#include "tests/decoders/P3_support.h"

#include <cstdio>

#include "decoders/Seriale.h"

namespace p3test {

uint16_t Crc(const uint8_t* data, size_t size) {
  static const decoders::TThSeriale base;  // holds the CRC table, runs no thread
  return base.Crc16Buffer(data, static_cast<long>(size));
}

decoders::P3CrcFunction CrcFn() { return &Crc; }

Bytes Frame(const Bytes& body) { return decoders::BuildP3Frame(body, CrcFn()); }

decoders::P3BodyBuilder& Text(decoders::P3BodyBuilder& b, uint8_t tag, const std::string& text) {
  return b.Bytes(tag, reinterpret_cast<const uint8_t*>(text.data()), static_cast<uint8_t>(text.size()));
}

std::string Hex(const Bytes& b) {
  std::string s;
  char buf[4];
  for (uint8_t x : b) {
    std::snprintf(buf, sizeof buf, "%02X ", x);
    s += buf;
  }
  return s;
}

}  // namespace p3test
