// Fuzz target: text from a MyWer decoder's TCP session, cut into lines the
// way the TCP client hands them on (at '}' or 800 bytes), through base64
// decoding and message parsing, with timing running and a time reference set;
// the same bytes also as a discovery reply.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "decoders/MyWerFrame.h"
#include "decoders/SerMyWer.h"
#include "tools/fuzz/ReaderFuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  platform::MessageTarget target(fuzz::FormatEveryMessage);
  decoders::TThSerMyWer reader(8, std::string(), 1, decoders::TReaderEnv{});
  reader.SetLocalClock(fuzz::FixedMyWerClock);
  reader.SetWindow(&target);
  reader.StartTiming();  // no host: returns at once
  const std::string first = decoders::WrapMyWerNetwork(fuzz::MyWerReferenceFrame());
  reader.FeedNetworkLine(reinterpret_cast<const uint8_t*>(first.data()), first.size());
  (void)decoders::MyWerDiscoveryLine(data, size);
  std::vector<uint8_t> line;
  for (size_t i = 0; i < size; ++i) {
    line.push_back(data[i]);
    if (data[i] == '}' || line.size() >= decoders::kMyWerMaxMessage) {
      reader.FeedNetworkLine(line.data(), line.size());
      line.clear();
    }
  }
  return 0;
}
