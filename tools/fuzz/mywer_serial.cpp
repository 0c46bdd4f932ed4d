// Fuzz target: bytes from a MyWer decoder's serial line through the reader's
// frame assembly and message parsing, without a port, with timing running
// and a time reference set; every message is formatted as text.
#include <cstddef>
#include <cstdint>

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
  decoders::TThSerMyWer reader(8, platform::PortSpec{}, 1, decoders::TReaderEnv{});
  reader.SetLocalClock(FixedClock);
  reader.SetWindow(&target);
  reader.StartTiming();  // no port: returns at once
  std::vector<uint8_t> reference(11, 0);
  reference[0] = 24, reference[1] = 3, reference[2] = 10, reference[4] = 14;
  const auto frame = decoders::BuildMyWerFrame(decoders::kMyWerDateTime, reference);
  reader.FeedSerial(frame.data(), frame.size());
  // Two halves, so frames also cross a read boundary.
  reader.FeedSerial(data, size / 2);
  reader.FeedSerial(data + size / 2, size - size / 2);
  return 0;
}
