// Fuzz target: text from a MyWer decoder's TCP session, cut into lines the
// way the TCP client hands them on (at '}' or 800 bytes), through base64
// decoding and message parsing, with timing running and a time reference set;
// the same bytes also as a discovery reply.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "decoders/MessageText.h"
#include "decoders/MyWerFrame.h"
#include "decoders/SerMyWer.h"

namespace {

decoders::TMyWerLocalTime FixedClock() {
  decoders::TMyWerLocalTime t;
  t.year = 2024;
  t.month = 3;
  t.day = 10;
  return t;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  platform::MessageTarget target([](uint32_t, platform::WParam w, platform::LParam l) {
    (void)decoders::FormatDecoderMessage(static_cast<uint32_t>(w), l);
  });
  decoders::TThSerMyWer reader(8, std::string(), 1, decoders::TReaderEnv{});
  reader.SetLocalClock(FixedClock);
  reader.SetWindow(&target);
  reader.StartTiming();  // no host: returns at once
  std::vector<uint8_t> reference(11, 0);
  reference[0] = 24, reference[1] = 3, reference[2] = 10, reference[4] = 14;
  const std::string first =
      decoders::WrapMyWerNetwork(decoders::BuildMyWerFrame(decoders::kMyWerDateTime, reference));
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
