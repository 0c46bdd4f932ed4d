// Fuzz target: bytes from a P3 decoder (TCP, serial or a replay) through the
// record assembler into ParseP3Record, with the raw log on, timing running and
// a time base set; every message is formatted as text. The first byte picks
// whether a resend window is open, so both passing paths are reached.
#include <cstddef>
#include <cstdint>

#include "decoders/P3Frame.h"
#include "decoders/SerAMBrc3.h"
#include "tools/fuzz/ReaderFuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  platform::MessageTarget target(fuzz::FormatEveryMessage);
  decoders::TThSerAMBrc3 reader(4, platform::PortRef{}, 1, decoders::TReaderEnv{});
  reader.SetWindow(&target);
  reader.SetLogMode(true);
  reader.StartTiming();  // no port: returns at once
  if (size > 0 && (data[0] & 1))
    reader.RequestResend(data[0], 1000, (data[0] & 2) != 0, 0, nullptr);
  reader.SetTimeReference(1000000);
  decoders::P3FrameAssembler assembler;
  for (size_t i = 0; i < size; ++i)
    if (assembler.Feed(data[i]) == decoders::P3FrameAssembler::Result::kRecord)
      reader.ParseP3Record(assembler.Record().data(), assembler.Record().size());
  return 0;
}
