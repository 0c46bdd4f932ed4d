// Fuzz target: bytes from a TranX decoder through the reader's line assembly
// and line parsing, without a port and with timing running, so passing lines
// are parsed too; every message is formatted as text.
#include <cstddef>
#include <cstdint>

#include "decoders/SerTranX.h"
#include "tools/fuzz/ReaderFuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return fuzz::FuzzTimedTextLines<decoders::TThSerTranX>(5, data, size);
}
