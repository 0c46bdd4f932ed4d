// Fuzz target: bytes from an AMB20 decoder through the reader's line assembly
// and line parsing, without a port; every message is formatted as text.
#include <cstddef>
#include <cstdint>

#include "decoders/SerAMB20.h"
#include "tools/fuzz/ReaderFuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  platform::MessageTarget target(fuzz::FormatEveryMessage);
  decoders::TThSerAMB20 reader(2, platform::PortRef{}, 1, decoders::TReaderEnv{});
  reader.SetWindow(&target);
  fuzz::FeedInHalves(data, size, [&](const uint8_t* d, size_t n) { reader.HandleBytes(d, n); });
  return 0;
}
