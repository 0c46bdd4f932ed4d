// Fuzz target: bytes from a compatible-no-timer receiver through the reader's
// line assembly and line parsing, without a port; every message is formatted.
#include <cstddef>
#include <cstdint>

#include "decoders/SerCompNT.h"
#include "tools/fuzz/ReaderFuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  platform::MessageTarget target(fuzz::FormatEveryMessage);
  decoders::TThSerCompNT reader(1, platform::PortRef{}, 1, decoders::TReaderEnv{});
  reader.SetWindow(&target);
  reader.HandleBytes(data, size / 2);
  reader.IdleRound();
  reader.HandleBytes(data + size / 2, size - size / 2);
  return 0;
}
