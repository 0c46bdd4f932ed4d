// The barcode scanner: how scanned bytes become codes (a table), and the
// port on a pseudo-terminal: codes written together stay apart and reach the
// print window's target in scan order, port 0 and a missing device stay
// silent, and a line that hangs up stops being watched.
#include "ui/BarcodeScanner.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <string>
#include <vector>

#include "platform/PseudoTerminal.h"
#include "platform/SettingKeys.h"
#include "tests/ui/PumpUntil.h"

namespace {

TEST(ScannerLines, BytesToCodes) {
  const std::string hundred(100, '7');
  struct Case {
    std::vector<std::string> reads;
    std::vector<int32_t> codes;
  };
  const Case cases[] = {
      {{"12\r"}, {12}},
      {{"12\r\n"}, {12}},
      {{"0012\r"}, {12}},
      {{" 12\r"}, {0}},
      {{"12 \r"}, {0}},
      {{"abc\r"}, {0}},
      {{"99999999999\r"}, {0}},
      {{"\r\n\r\n"}, {}},
      {{"12\r34\r"}, {12, 34}},  // two codes read together stay two
      {{"12\r\n34\r\n"}, {12, 34}},
      {{"1", "2\r"}, {12}},
      {{"12"}, {}},  // unfinished: waits
      {{hundred, "\r5\r"}, {5}},  // an overlong line is dropped up to its end
      {{hundred, hundred, "3\r", "4\r"}, {4}},
      {{std::string(64, '1').replace(0, 63, std::string(63, '0')) + "\r"}, {1}},
  };
  for (const Case& c : cases) {
    ui::TScannerLines lines;
    std::vector<int32_t> got;
    for (const std::string& r : c.reads)
      for (int32_t code : lines.Feed(r)) got.push_back(code);
    EXPECT_EQ(got, c.codes) << c.reads[0].substr(0, 20);
  }
}

using uitest::PumpUntil;

class ScannerPort : public ::testing::Test {
 protected:
  ScannerPort() : scanner_(&settings_) {
    settings_.Set(platform::ComDeviceKey(3), pty_.SlavePath());
    scanner_.SetPrintTarget(&printWindow_);
  }
  // The messages the print window received so far.
  std::vector<std::string>& Posted() {
    printWindow_.ProcessPending();
    return posted_;
  }

  platform::PseudoTerminal pty_;
  platform::MemorySettings settings_;
  std::vector<std::string> posted_;
  platform::MessageTarget printWindow_{[this](uint32_t msg, platform::WParam w, platform::LParam l) {
    posted_.push_back(std::to_string(msg) + " " + std::to_string(w) + " " + std::to_string(l));
  }};
  ui::TBarcodeScanner scanner_;
};

TEST_F(ScannerPort, CodesReachThePrintWindowInScanOrder) {
  scanner_.SetPort(3);
  ASSERT_EQ(scanner_.Open(), platform::SerialPort::kOk);
  ASSERT_TRUE(scanner_.IsOpen());
  ASSERT_TRUE(pty_.Write("12\r34\r"));
  PumpUntil([this] { return Posted().size() >= 2; });
  ASSERT_TRUE(pty_.Write("1"));
  PumpUntil([this] { return scanner_.Notifications() >= 2; });
  ASSERT_TRUE(pty_.Write("2\r\n"));
  PumpUntil([this] { return Posted().size() >= 3; });
  EXPECT_EQ(Posted(), (std::vector<std::string>{"1026 1 12", "1026 1 34", "1026 1 12"}));
  EXPECT_TRUE(pty_.Read(16, 100).empty());  // nothing is sent to the scanner
}

TEST_F(ScannerPort, PortZeroAndMissingDeviceStaySilent) {
  scanner_.SetPort(0);
  EXPECT_EQ(scanner_.Open(), platform::SerialPort::kOk);
  EXPECT_FALSE(scanner_.IsOpen());
  EXPECT_FALSE(scanner_.Listening());
  settings_.Set(platform::ComDeviceKey(5), "/dev/no-such-scanner");
  scanner_.SetPort(5);
  EXPECT_NE(scanner_.Open(), platform::SerialPort::kOk);
  EXPECT_FALSE(scanner_.IsOpen());
  ASSERT_TRUE(pty_.Write("12\r"));
  QCoreApplication::processEvents(QEventLoop::AllEvents, 100);
  EXPECT_TRUE(Posted().empty());
}

TEST_F(ScannerPort, AHungUpLineIsNoLongerWatched) {
  scanner_.SetPort(3);
  ASSERT_EQ(scanner_.Open(), platform::SerialPort::kOk);
  pty_.ReleaseSlave();
  pty_.CloseMaster();
  PumpUntil([this] { return !scanner_.Listening(); });
  const size_t runs = scanner_.Notifications();
  EXPECT_LE(runs, 3u);
  for (int i = 0; i < 5; ++i) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  EXPECT_EQ(scanner_.Notifications(), runs);
  EXPECT_TRUE(scanner_.IsOpen());
  EXPECT_TRUE(Posted().empty());
}

}  // namespace
