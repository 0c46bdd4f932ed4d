// Helpers shared by the P3 tests: the frames' checksum, frame building from a
// body, and small record builders.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "decoders/P3Frame.h"

namespace p3test {

using Bytes = std::vector<uint8_t>;

uint16_t Crc(const uint8_t* data, size_t size);
decoders::P3CrcFunction CrcFn();

// The escaped frame of a body.
Bytes Frame(const Bytes& body);
// The escaped frame of a body built with the builder.
inline Bytes Frame(const decoders::P3BodyBuilder& b) { return Frame(b.Body()); }
// A text field (bytes as given, no NUL added).
decoders::P3BodyBuilder& Text(decoders::P3BodyBuilder& b, uint8_t tag, const std::string& text);

std::string Hex(const Bytes& b);

}  // namespace p3test
