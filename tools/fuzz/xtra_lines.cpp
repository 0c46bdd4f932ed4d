// Fuzz target: bytes from an XTra decoder through the reader's line assembly
// and line parsing, without a port and with timing running, so passing lines
// are parsed too; every message is formatted as text.
#include <cstddef>
#include <cstdint>

#include "decoders/SerdHXtra.h"
#include "tools/fuzz/ReaderFuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return fuzz::FuzzTimedTextLines<decoders::TThSerdHXtra>(7, data, size);
}
