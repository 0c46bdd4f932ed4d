// decoder-dump with P3 decoders: a replay of test-built records over a
// loopback TCP port with the raw log and the first-passing time base, and a
// discovery against a loopback fake decoder.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/decoders/DumpTool.h"
#include "tests/support/readers/P3Fakes.h"

using decoders::P3BodyBuilder;
using p3test::Bytes;
using p3test::Frame;

namespace {

using dumptest::RunTool;
using dumptest::WithPrefix;

}  // namespace

TEST(DecoderDumpP3, ReplayWithRawLogAndFirstPassingTimeBase) {
  // Least significant byte first: 11 22 33 00 is 0x00332211, or 3351057, the number expected in
  // the raw line below.
  const uint8_t id[4] = {0x11, 0x22, 0x33, 0x00};
  // Microseconds. The second passing adds 62345000, which is 62.345 s.
  const uint64_t clock = 10000000000ull;
  Bytes stream;
  // The frames are joined with nothing between them, so the reader has to find their borders
  // itself. In the type 1 records field 1 comes out as number, 3 as transponder, 5 as strength and
  // 6 as hits.
  for (const Bytes& f : {
           Frame(P3BodyBuilder(2).U32(1, 20).U32(6, 1).U32(7, 31).U32(10, 7).U32(12, 125).Bytes(
               0x81, id, 4)),
           Frame(P3BodyBuilder(1).U32(1, 1).U32(3, 1234).U64(4, clock).U32(5, 140).U32(6, 30).Bytes(
               0x81, id, 4)),
           Frame(P3BodyBuilder(1)
                     .U32(1, 2)
                     .U32(3, 5678)
                     .U64(4, clock + 62345000)
                     .U32(5, 120)
                     .U32(6, 25)
                     .U32(8, 1)
                     .Bytes(0x81, id, 4)),
       })
    stream.insert(stream.end(), f.begin(), f.end());
  char path[] = "/tmp/p3replayXXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, stream.data(), stream.size()), static_cast<ssize_t>(stream.size()));
  close(fd);

  int code = -1;
  const auto lines =
      RunTool(std::string("--type 4 --replay ") + path + " --raw --time-base first", code);
  // Unlinked before the ASSERT so that a failing run leaves no file in /tmp.
  unlink(path);
  ASSERT_EQ(code, 0);
  // With the time base taken from the first passing, that passing shows 1 ms and not 0, since an
  // elapsed time of 0 is no valid passing time. The second is 62345 ms later: 1 + 62345 = 62346
  // ms, printed as 0:01:02.346.
  EXPECT_EQ(WithPrefix(lines, "passing "),
            (std::vector<std::string>{
                "passing role=1 transponder=1234 time=0:00:00.001 number=1 hits=30 strength=140 "
                "battery=0 "
                "flags=0 voltage=-1.0 temperature=-1.0 extra=0 resend_end=0",
                "passing role=1 transponder=5678 time=0:01:02.346 number=2 hits=25 strength=120 "
                "battery=1 "
                "flags=1 voltage=-1.0 temperature=-1.0 extra=0 resend_end=0",
            }));
  // The start-up exchange takes longer than the 7 s of silence after which
  // the reader reports the (silent) replay server once as not connected.
  EXPECT_EQ(WithPrefix(lines, "status role=1 connected=1"),
            (std::vector<std::string>{"status role=1 connected=1 noise=20 satellites=7 "
                                      "voltage=12.5 temperature=31.0 satdata=1"}));
  const auto raws = WithPrefix(lines, "raw ");
  // ASSERT, because the lines below index raws[0] to raws[2] and would read past the end of a
  // shorter list.
  ASSERT_EQ(raws.size(), 3u);
  EXPECT_NE(raws[0].find("type=2 "), std::string::npos);
  EXPECT_NE(raws[1].find("<4 = 10000000000,"), std::string::npos) << raws[1];
  // 129 is field 0x81. Its bytes appear as a number and as text: 0x11 is escaped, 0x22 is the
  // quote character and 0x33 is the digit 3.
  EXPECT_NE(raws[1].find("<129 = 3351057,\"\\x11\"3\">"), std::string::npos) << raws[1];
  // The counters must be the last line, and all zero: every byte of the stream was used in a valid
  // record.
  EXPECT_EQ(lines.back(), "# counters malformed=0 checksum=0 dropped=0");
}

TEST(DecoderDumpP3, DiscoverPrintsTheList) {
  p3test::FakeUdpDecoder fake;
  fake.SetResponder([](const decoders::P3Record& r) -> std::vector<Bytes> {
    // Other requests get an empty list, meaning no reply, so the line below can only come from the
    // answer to a type 74 request.
    if (r.Type() != 74) return {};
    // Stored in reverse: the low three bytes 03 02 01 are printed as 01-02-03, behind the 00-04-B7
    // that the tool's side supplies.
    const uint8_t mac[4] = {0x03, 0x02, 0x01, 0x00};
    P3BodyBuilder n(74);
    p3test::Text(n, 1, "Finish");
    n.U32(2, 1).Bytes(0x81, mac, 4);
    return {Frame(n)};
  });
  int code = -1;
  const auto lines =
      RunTool("--discover --set p3BroadcastAddress=127.0.0.1 --set p3DiscoveryPort=" +
                  std::to_string(fake.Port()) +
                  " --set p3DiscoveryLocalPort=" + std::to_string(p3test::FreeUdpPort()),
              code);
  ASSERT_EQ(code, 0);
  EXPECT_EQ(
      WithPrefix(lines, "discovery"),
      (std::vector<std::string>{"discovery MAC: 00-04-B7-01-02-03; Name: \"Finish\"; Index: 1"}));
}
