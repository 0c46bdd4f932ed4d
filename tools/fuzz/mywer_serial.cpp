// Fuzz target: bytes from a MyWer decoder's serial line through the reader's
// frame assembly and message parsing, without a port, with timing running
// and a time reference set; every message is formatted as text.
#include <cstddef>
#include <cstdint>

#include "decoders/SerMyWer.h"
#include "tools/fuzz/ReaderFuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  platform::MessageTarget target(fuzz::FormatEveryMessage);
  decoders::TThSerMyWer reader(8, platform::PortRef{}, 1, decoders::TReaderEnv{});
  reader.SetLocalClock(fuzz::FixedMyWerClock);
  reader.SetWindow(&target);
  reader.StartTiming();  // no port: returns at once
  const auto frame = fuzz::MyWerReferenceFrame();
  reader.FeedSerial(frame.data(), frame.size());
  fuzz::FeedInHalves(data, size, [&](const uint8_t* d, size_t n) { reader.FeedSerial(d, n); });
  return 0;
}
