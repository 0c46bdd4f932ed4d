// Fuzz target: bytes from a compatible-no-timer receiver through the reader's
// line assembly and line parsing, without a port; every message is formatted.
#include <cstddef>
#include <cstdint>

#include "decoders/MessageText.h"
#include "decoders/SerCompNT.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  platform::MessageTarget target([](uint32_t, platform::WParam w, platform::LParam l) {
    (void)decoders::FormatDecoderMessage(static_cast<uint32_t>(w), l);
  });
  decoders::TThSerCompNT reader(1, platform::PortSpec{}, 1, decoders::TReaderEnv{});
  reader.SetWindow(&target);
  reader.HandleBytes(data, size / 2);
  reader.IdleRound();
  reader.HandleBytes(data + size / 2, size - size / 2);
  return 0;
}
