// Fuzz target: bytes from an AMBrc decoder through the reader's line assembly
// and line parsing, without a port and with timing running, so passing lines
// are parsed too; every message is formatted as text.
#include <cstddef>
#include <cstdint>

#include "decoders/MessageText.h"
#include "decoders/SerAMBrc.h"

namespace {

struct Reader : decoders::TThSerAMBrc {
  Reader() : decoders::TThSerAMBrc(3, platform::PortSpec{}, 1, decoders::TReaderEnv{}) {
    TimingRunning = true;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  platform::MessageTarget target([](uint32_t, platform::WParam w, platform::LParam l) {
    (void)decoders::FormatDecoderMessage(static_cast<uint32_t>(w), l);
  });
  Reader reader;
  reader.SetWindow(&target);
  // Two halves, so lines also cross a read boundary.
  reader.HandleBytes(data, size / 2);
  reader.HandleBytes(data + size / 2, size - size / 2);
  return 0;
}
