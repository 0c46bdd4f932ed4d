// decoder-dump with MyWer and X2 readers: discovery and sensitivity against
// loopback fakes, X2 with the shipped SDK (a plain error) and with the
// scripted fake SDK of the test build, whose password never shows.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "decoders/MyWerFrame.h"
#include "platform/X2Sdk.h"
#include "tests/decoders/DumpTool.h"
#include "tests/support/readers/MyWerFakes.h"
#include "tests/support/TestPaths.h"

namespace {

using dumptest::kTool;
using dumptest::RunDump;
using dumptest::WithPrefix;

// Second build of the tool, for the test that needs X2 passings and a status without real
// hardware; the other tests here run kTool.
const std::string kFakeTool = std::string(KORVEX_BINARY_DIR) + "/tests/decoders/decoder-dump-x2fake";

// Returns the path of a new file holding `text`; the caller must unlink it. The checks are EXPECT
// because gtest's ASSERT macros need a function returning void.
std::string SettingsFile(const std::string& text) {
  char path[] = "/tmp/dumpsettingsXXXXXX";
  // mkstemp replaces the six X in place with a unique suffix, so `path` has to be a writable array
  // and is only a usable name after this call.
  const int fd = mkstemp(path);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  close(fd);
  return path;
}

}  // namespace

TEST(DecoderDumpX2, ShippedSdkIsAPlainError) {
  int code = -1;
  const auto lines = RunDump(kTool, "--type 6 --port x2.local --seconds 1", code);
  EXPECT_EQ(code, 1);
  // Joined into one text so that the two searches don't depend on which line carries which
  // message, and a failure prints the whole output.
  std::string all;
  for (const auto& l : lines) all += l + "\n";
  EXPECT_NE(all.find("Error creating X2 connection!"), std::string::npos) << all;
  EXPECT_NE(all.find(platform::kX2SdkMissingText), std::string::npos) << all;
}

TEST(DecoderDumpX2, FakeSdkPassingsAndStatus) {
  const std::string password = "Qv7-dump-distinct";
  // The INI text starts with a comment line, quotes the password and repeats the x2Password key
  // with another value in a second section.
  const std::string settings =
      SettingsFile("; the settings file's INI form\n[General]\ndname1=SF\nx2User=timer\nx2Password=\"" +
                   password + "\"\n[Imposta]\nx2Password=other\n");
  int code = -1;
  const auto lines =
      RunDump(kFakeTool, "--type 6 --port x2.local --count 2 --seconds 30 --settings " + settings,
              code);
  // Removed before the ASSERT, which leaves the test at once on failure and would otherwise leave
  // the file behind.
  unlink(settings.c_str());
  ASSERT_EQ(code, 0);
  // 4294967295 (all 32 bits set) and -1.0 mark values that are absent; hits, strength and battery
  // are real here, so they differ from a manual passing's line.
  EXPECT_EQ(
      WithPrefix(lines, "passing "),
      (std::vector<std::string>{
          "passing role=1 transponder=1234 time=0:01:02.345 number=4294967295 hits=4 strength=100 "
          "battery=0 flags=0 voltage=-1.0 temperature=-1.0 extra=0 resend_end=0",
          "passing role=1 transponder=5678 time=0:02:05.000 number=4294967295 hits=4 strength=100 "
          "battery=1 flags=0 voltage=-1.0 temperature=-1.0 extra=0 resend_end=0"}));
  EXPECT_EQ(WithPrefix(lines, "status "),
            (std::vector<std::string>{"status role=1 connected=1 noise=274 satellites=0 "
                                      "voltage=12.0 temperature=21.0 satdata=0"}));
  EXPECT_EQ(WithPrefix(lines, "# open "),
            (std::vector<std::string>{"# open type=6 role=1 port=x2.local"}));
  // Every line of the output is searched, not just the passings; the unusual password keeps a
  // match from being chance text.
  for (const auto& l : lines) EXPECT_EQ(l.find(password), std::string::npos) << l;
  // Not from the command line.
  RunDump(kFakeTool, "--type 6 --port x2.local --set x2Password=" + password, code);
  // RunDump overwrites `code`, so this is the second run's result and not the 0 asserted above.
  EXPECT_EQ(code, 2);
}

TEST(DecoderDumpMyWer, DiscoveryPrintsTheList) {
  mywertest::UdpPeer responder;
  // The tool has to bind this port itself. The probe therefore only learns a free number and is
  // destroyed when the lambda returns, before the tool starts.
  const uint16_t local = [] {
    mywertest::UdpPeer probe;
    return probe.Port();
  }();
  // RunDump blocks until the tool ends, so the reply must come from a second thread. The 10 s
  // limit on Receive lets that thread finish even if no request arrives; the join then returns and
  // the checks below fail instead of the test hanging.
  std::thread answer([&] {
    mywertest::Bytes request;
    uint16_t from = 0;
    if (!responder.Receive(request, from, 10000)) return;
    responder.SendTo(from, {'M', 'C', 'I', ' ', '3', '3', '0', 0});
  });
  int code = -1;
  const auto lines = RunDump(
      kTool,
      "--type 8 --discover --set myWerBroadcastAddress=127.0.0.1 --set myWerDiscoveryPort=" +
          std::to_string(responder.Port()) +
          " --set myWerDiscoveryLocalPort=" + std::to_string(local),
      code);
  answer.join();
  EXPECT_EQ(code, 0);
  EXPECT_EQ(WithPrefix(lines, "discovery"), (std::vector<std::string>{"discovery MCI 330"}));
}

TEST(DecoderDumpMyWer, SensitivityOverTcp) {
  mywertest::FakeMyWerTcp fake;
  // Shared by two requests: '5' stores the level and '6' reports it, so the level in the output
  // has gone from the tool to the fake and back.
  uint8_t level = 0;
  fake.SetResponder([&](const mywertest::Request& r) -> std::vector<mywertest::Bytes> {
    // Each reply type is the request type with the top bit set: 3 gives 0x83, and '5' (0x35) gives
    // 0xB5.
    switch (r.type) {
      case 3:
        return {mywertest::Reply(0x83, {0})};
      case 1:
        return {mywertest::Reply(0x81, {'M', 0})};
      case 5:
        return {mywertest::Padded(0x85, 20,
                                  [](mywertest::Bytes& p) { p[0] = 24, p[1] = 3, p[2] = 10; })};
      case '5':
        // The level is the second payload byte. A payload of another length stores 0, which would
        // show up as level=0 below.
        level = r.payload.size() == 2 ? r.payload[1] : 0;
        return {mywertest::Reply(0xB5, {0})};
      case '6':
        return {mywertest::Padded(0xB6, 11, [&](mywertest::Bytes& p) { p[0] = 1, p[1] = level; })};
      default:
        return {};
    }
  });
  int code = -1;
  const auto lines = RunDump(
      kTool, "--type 8 --port " + fake.HostText() + " --no-start --set-sensitivity 7,3 --seconds 0",
      code);
  EXPECT_EQ(code, 0);
  // The printed pair matches the first two bytes of the 0xB6 reply: the fake's fixed 1, not the 7
  // asked for, and the stored level 3.
  EXPECT_EQ(WithPrefix(lines, "# sensitivity"),
            (std::vector<std::string>{"# sensitivity=1 level=3"}));
  EXPECT_EQ(WithPrefix(lines, "# open "),
            (std::vector<std::string>{"# open type=8 role=1 port=" + fake.HostText()}));
}
