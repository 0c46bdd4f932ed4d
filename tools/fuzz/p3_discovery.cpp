// Fuzz target: one UDP datagram answering a P3 discovery, through a record
// assembler of its own into ParseP3DiscoveryReply, and the line formatting of
// every record that checks out.
#include <cstddef>
#include <cstdint>

#include "decoders/P3Frame.h"
#include "decoders/P3Texts.h"
#include "decoders/SerAMBrc3.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  decoders::TThSerAMBrc3 reader(4, std::string(), 0, decoders::TReaderEnv{});  // not started
  const auto crc = [&reader](const uint8_t* d, size_t n) {
    return reader.Crc16Buffer(d, static_cast<long>(n));
  };
  decoders::P3FrameAssembler assembler;
  for (size_t i = 0; i < size; ++i) {
    if (assembler.Feed(data[i]) != decoders::P3FrameAssembler::Result::kRecord) continue;
    const auto& record = assembler.Record();
    reader.ParseP3DiscoveryReply(record.data(), record.size());
    decoders::P3Record r;
    if (r.Parse(record.data(), record.size(), crc) == decoders::P3ParseStatus::kOk) {
      (void)decoders::FormatP3DiscoveryLine(r);
      (void)decoders::FormatP3RawFields(r);
    }
  }
  return 0;
}
