// What the decoder reader fuzz targets share: a window that formats every
// message as text, feeding in two halves (so records also cross a read
// boundary), the text-line readers run with timing on, and the MyWer
// readers' fixed local clock and time reference.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "decoders/MessageText.h"
#include "decoders/MyWerFrame.h"
#include "platform/MessageTarget.h"
#include "platform/SerialPort.h"

namespace fuzz {

// The handler of the targets' window: every message formatted as text.
inline void FormatEveryMessage(uint32_t, platform::WParam w, platform::LParam l) {
  (void)decoders::FormatDecoderMessage(static_cast<uint32_t>(w), l);
}

// Hands `data` to `feed` in two halves, so records also cross a read boundary.
template <class Feed>
void FeedInHalves(const uint8_t* data, size_t size, Feed&& feed) {
  feed(data, size / 2);
  feed(data + size / 2, size - size / 2);
}

// A text-line reader of decoder type `type` without a port, with timing
// running so passing lines are parsed too.
template <class Reader>
struct TimedReader : Reader {
  explicit TimedReader(int type) : Reader(type, platform::PortRef{}, 1, decoders::TReaderEnv{}) {
    this->TimingRunning = true;
  }
};

// Bytes through a timed text-line reader's line assembly and line parsing.
template <class Reader>
int FuzzTimedTextLines(int type, const uint8_t* data, size_t size) {
  platform::MessageTarget target(FormatEveryMessage);
  TimedReader<Reader> reader(type);
  reader.SetWindow(&target);
  FeedInHalves(data, size, [&](const uint8_t* d, size_t n) { reader.HandleBytes(d, n); });
  return 0;
}

// The MyWer targets' local clock: a fixed day, so the century is known.
inline decoders::TMyWerLocalTime FixedMyWerClock() {
  decoders::TMyWerLocalTime t;
  t.year = 2024;
  t.month = 3;
  t.day = 10;
  return t;
}

// A date-time frame on the day of FixedMyWerClock, 14:00: the MyWer targets'
// time reference.
inline std::vector<uint8_t> MyWerReferenceFrame() {
  std::vector<uint8_t> reference(11, 0);
  reference[0] = 24, reference[1] = 3, reference[2] = 10, reference[4] = 14;
  return decoders::BuildMyWerFrame(decoders::kMyWerDateTime, reference);
}

}  // namespace fuzz
