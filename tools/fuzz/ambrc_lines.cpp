// Fuzz target: bytes from an AMBrc decoder through the reader's line assembly
// and line parsing, without a port and with timing running, so passing lines
// are parsed too; every message is formatted as text.
#include <cstddef>
#include <cstdint>

#include "decoders/SerAMBrc.h"
#include "tools/fuzz/ReaderFuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return fuzz::FuzzTimedTextLines<decoders::TThSerAMBrc>(3, data, size);
}
