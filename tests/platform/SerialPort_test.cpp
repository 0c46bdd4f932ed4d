// The serial layer on pseudo-terminals: bytes both ways, line settings as
// termios holds them, exclusive opens, the open errors the readers report,
// port numbers mapped through settings, and no busy loop after a hang-up.
#include "platform/SerialPort.h"

#include <gtest/gtest.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "platform/PseudoTerminal.h"
#include "platform/WakeEvent.h"

namespace platform {
namespace {

namespace fs = std::filesystem;

std::string ReadAll(SerialPort& port, size_t want) {
  std::string got;
  while (got.size() < want && port.WaitReadable(-1, 20000)) {
    char buf[64];
    size_t n = port.Read(buf, sizeof buf);
    got.append(buf, n);
  }
  return got;
}

TEST(SerialPort, BytesRoundTripThroughPty) {
  PseudoTerminal pty;
  SerialPort port;
  ASSERT_EQ(port.Open(PortRef::Path(pty.SlavePath()), {}), SerialPort::kOk);
  EXPECT_TRUE(port.IsOpen());
  EXPECT_EQ(port.DevicePath(), pty.SlavePath());
  const std::string sent("@05\r\n\x00\xff\x7f\n", 9);  // raw: no translation, no echo
  ASSERT_TRUE(pty.Write(sent));
  EXPECT_EQ(ReadAll(port, sent.size()), sent);
  EXPECT_EQ(port.Queued(), 0u);
  ASSERT_TRUE(port.Write(std::string("\r\nabc\x03", 6)));
  EXPECT_EQ(pty.Read(6), std::string("\r\nabc\x03", 6));

  ASSERT_TRUE(pty.Write("stale"));
  ASSERT_TRUE(port.WaitReadable(-1, 20000));
  port.Purge();
  EXPECT_EQ(port.Queued(), 0u);
}

// A pty keeps the speed and the stop bits of what is applied but always
// reports 8 data bits and no parity, so those two are read back from the
// termios value the port would apply.
TEST(SerialPort, SettingsReadBackFromTermios) {
  struct Case {
    SerialSettings asked;
    SerialSettings expected;
  } cases[] = {
      {{9600, 'N', 8, 1}, {9600, 'N', 8, 1}},
      {{14400, 'N', 8, 1}, {9600, 'N', 8, 1}},     // not in the list
      {{128000, 'N', 8, 1}, {128000, 'N', 8, 1}},  // only termios2 sets it
      {{256000, 'E', 7, 2}, {256000, 'E', 7, 2}},
      {{115200, 'E', 3, 1}, {115200, 'E', 8, 1}},  // data bits 3 -> 8
      {{38400, 'o', 4, 1}, {38400, 'O', 8, 1}},    // 4 -> 8
      {{110, 'x', 5, 7}, {110, 'N', 5, 1}},        // unknown parity none, stop 7 one
      {{19200, 'O', 6, 15}, {19200, 'O', 6, 2}},   // one and a half -> two
      {{300, 'e', 7, 1}, {300, 'E', 7, 1}},
  };
  PseudoTerminal pty;
  SerialPort port;
  ASSERT_EQ(port.Open(PortRef::Path(pty.SlavePath()), {}), SerialPort::kOk);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.asked.baud);
    EXPECT_TRUE(port.Apply(c.asked));
    SerialSettings got = port.Current();
    EXPECT_EQ(got.baud, c.expected.baud);
    EXPECT_EQ(got.stopBits, c.expected.stopBits);

    termios t{};
    ASSERT_EQ(tcgetattr(port.Fd(), &t), 0);
    SerialPort::EncodeLine(c.asked, t);
    SerialSettings line = SerialPort::DecodeLine(t, got.baud);
    EXPECT_EQ(line.parity, c.expected.parity);
    EXPECT_EQ(line.dataBits, c.expected.dataBits);
    EXPECT_EQ(line.stopBits, c.expected.stopBits);
  }
  // Open applies its settings too.
  port.Close();
  SerialPort again;
  ASSERT_EQ(again.Open(PortRef::Path(pty.SlavePath()), {128000, 'e', 7, 2}), SerialPort::kOk);
  EXPECT_EQ(again.Current().baud, 128000);
  EXPECT_EQ(again.Current().stopBits, 2);
}

TEST(SerialPort, SecondOpenRefusedEvenAsRoot) {
  PseudoTerminal pty;
  SerialPort first, second;
  ASSERT_EQ(first.Open(PortRef::Path(pty.SlavePath()), {}), SerialPort::kOk);
  EXPECT_EQ(second.Open(PortRef::Path(pty.SlavePath()), {}), SerialPort::kCannotOpen);
  EXPECT_FALSE(second.IsOpen());
  first.Close();
  EXPECT_EQ(second.Open(PortRef::Path(pty.SlavePath()), {}), SerialPort::kOk);
}

TEST(SerialPort, OpenErrors) {
  char dir[] = "/tmp/serialXXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string file = std::string(dir) + "/plain";
  std::ofstream(file) << "x";
  struct Case {
    PortRef portRef;
    int expected;
  } cases[] = {
      {PortRef::Path(file), SerialPort::kNotSerial},
      {PortRef::Path("/dev/null"), SerialPort::kNotSerial},  // a device, but no termios
      {PortRef::Path(std::string(dir) + "/missing"), SerialPort::kCannotOpen},
      {PortRef::Number(-1), SerialPort::kCannotOpen},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.portRef.Text());
    SerialPort port;
    EXPECT_EQ(port.Open(c.portRef, {}), c.expected);
    EXPECT_FALSE(port.IsOpen());
    EXPECT_EQ(port.Fd(), -1);
  }
  SerialPort none;
  EXPECT_EQ(none.Open(PortRef::Number(0), {}), SerialPort::kOk);  // no port: nothing opened
  EXPECT_FALSE(none.IsOpen());
  fs::remove_all(dir);
}

TEST(SerialPort, NumberReachesDeviceThroughComDeviceSetting) {
  EXPECT_EQ(SerialPort::DevicePathFor(PortRef::Number(1), nullptr), "/dev/ttyS0");
  EXPECT_EQ(SerialPort::DevicePathFor(PortRef::Number(0), nullptr), "");
  PseudoTerminal pty;
  MemorySettings settings;
  settings.Set("comDevice7", pty.SlavePath());
  EXPECT_EQ(SerialPort::DevicePathFor(PortRef::Number(3), &settings), "/dev/ttyS2");
  SerialPort port(&settings);
  ASSERT_EQ(port.Open(PortRef::Number(7), {}), SerialPort::kOk);
  EXPECT_EQ(port.DevicePath(), pty.SlavePath());
  ASSERT_TRUE(pty.Write("7"));
  EXPECT_EQ(ReadAll(port, 1), "7");
}

TEST(SerialPort, WakeEventEndsTheWaitEarly) {
  PseudoTerminal pty;
  SerialPort port;
  ASSERT_EQ(port.Open(PortRef::Path(pty.SlavePath()), {}), SerialPort::kOk);
  WakeEvent wake;
  wake.Signal();
  // It returns on the wake-up, long before its time-out of a minute.
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(port.WaitReadable(wake.Fd(), 60000));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(30));
  EXPECT_TRUE(wake.IsSignalled());
  wake.Clear();
  EXPECT_FALSE(wake.IsSignalled());
}

// An unplugged adapter: the line hangs up and poll reports it at once, every
// time. A reader loop must still idle at its period rather than spin: each
// wait lasts its whole period (a lower bound, which no load can break).
TEST(SerialPort, HangUpDoesNotBusyLoop) {
  for (bool releaseSlave : {false, true}) {
    SCOPED_TRACE(releaseSlave);
    PseudoTerminal pty;
    SerialPort port;
    ASSERT_EQ(port.Open(PortRef::Path(pty.SlavePath()), {}), SerialPort::kOk);
    if (releaseSlave) pty.ReleaseSlave();
    pty.CloseMaster();
    WakeEvent wake;
    constexpr uint32_t kPeriodMs = 10;
    constexpr int kRounds = 20;
    auto t0 = std::chrono::steady_clock::now();
    for (int round = 0; round < kRounds; ++round) {
      if (port.WaitReadable(wake.Fd(), kPeriodMs) || port.Queued() > 0) {
        char buf[64];
        EXPECT_EQ(port.Read(buf, sizeof buf), 0u);
      }
    }
    // The millisecond clock of the deadline may round one away per wait.
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(kRounds * (kPeriodMs - 1)));
  }
}

// A small sysfs tree: ttyS0 real UART, ttyS1 a UART slot without a chip,
// ttyUSB0 mapped by setting, ttyUSB1 unmapped, tty0 without hardware.
TEST(SerialPort, EnumerateListsMappedHardwarePorts) {
  char tmp[] = "/tmp/sysfsXXXXXX";
  ASSERT_NE(mkdtemp(tmp), nullptr);
  const fs::path root(tmp);
  const fs::path cls = root / "class/tty";
  const fs::path uart = root / "devices/platform/serial8250";
  const fs::path usbIf = root / "devices/usb1/1-1/1-1:1.0";
  fs::create_directories(cls);
  fs::create_directories(root / "drivers/serial8250");
  fs::create_directories(root / "drivers/usbserial");
  fs::create_directories(uart);
  fs::create_directory_symlink(root / "drivers/serial8250", uart / "driver");
  for (const char* u : {"ttyUSB0", "ttyUSB1"}) {
    fs::create_directories(usbIf / u);
    fs::create_directory_symlink(root / "drivers/usbserial", usbIf / u / "driver");
  }
  std::ofstream(root / "devices/usb1/1-1/product") << "USB Serial Adapter\n";
  auto add = [&](const std::string& name, const fs::path* device, const char* type) {
    fs::create_directories(cls / name);
    if (device) fs::create_directory_symlink(*device, cls / name / "device");
    if (type) std::ofstream(cls / name / "type") << type << "\n";
  };
  const fs::path usb0 = usbIf / "ttyUSB0", usb1 = usbIf / "ttyUSB1";
  add("ttyS0", &uart, "4");
  add("ttyS1", &uart, "0");
  add("ttyUSB0", &usb0, nullptr);
  add("ttyUSB1", &usb1, nullptr);
  add("tty0", nullptr, nullptr);
  add("ttyS4", &usb1, nullptr);  // another driver: its type does not matter

  MemorySettings settings;
  settings.Set("comDevice3", "/dev/ttyUSB0");
  const DeviceExists exists = [](const std::string& path) { return path == "/dev/ttyS0" || path == "/dev/ttyS4"; };
  auto ports = EnumerateSerialPorts(&settings, cls.string(), "/dev", exists);
  ASSERT_EQ(ports.size(), 4u);
  EXPECT_EQ(ports[0].number, 1);
  EXPECT_EQ(ports[0].path, "/dev/ttyS0");
  EXPECT_EQ(ports[0].product, "");
  EXPECT_EQ(ports[1].number, 2) << "unnamed: the lowest free number";
  EXPECT_EQ(ports[1].path, "/dev/ttyUSB1");
  EXPECT_EQ(ports[2].number, 3);
  EXPECT_EQ(ports[2].path, "/dev/ttyUSB0");
  EXPECT_EQ(ports[2].product, "USB Serial Adapter");
  EXPECT_EQ(ports[3].number, 5);
  EXPECT_EQ(ports[3].path, "/dev/ttyS4");

  // Number 1 taken by another device: ttyS0 takes a free one.
  settings.Set("comDevice1", "/dev/ttyUSB1");
  ports = EnumerateSerialPorts(&settings, cls.string(), "/dev", exists);
  ASSERT_EQ(ports.size(), 4u);
  EXPECT_EQ(ports[0].path, "/dev/ttyUSB1");
  EXPECT_EQ(ports[0].number, 1);
  EXPECT_EQ(ports[1].path, "/dev/ttyS0");
  EXPECT_EQ(ports[1].number, 2);

  EXPECT_TRUE(EnumerateSerialPorts(&settings, (root / "none").string()).empty());
  fs::remove_all(root);
}

// USB adapters that no setting names get free numbers in name order (1 is
// ttyS0's, 2 is set, 5 is listed for ttyS4); the number written as
// comDevice<n>, as choosing it in the settings does, opens the adapter: here
// a pseudo-terminal under an adapter's name.
TEST(SerialPort, AnUnnamedUsbAdapterIsListedWithAFreeNumberThatOpensIt) {
  char tmp[] = "/tmp/usbttyXXXXXX";
  ASSERT_NE(mkdtemp(tmp), nullptr);
  const fs::path root(tmp), cls = root / "class/tty", dev = root / "dev";
  fs::create_directories(dev);
  PseudoTerminal pty;
  fs::create_symlink(pty.SlavePath(), dev / "ttyACM0");
  for (const char* name : {"ttyUSB10", "ttyACM0", "ttyUSB2", "ttyS4"}) {
    fs::create_directories(root / "devices" / name);
    fs::create_directories(cls / name);
    fs::create_directory_symlink(root / "devices" / name, cls / name / "device");
  }
  MemorySettings settings;
  settings.Set("comDevice2", "/dev/elsewhere");
  settings.Set("comDevice5", (dev / "ttyS4").string());
  const DeviceExists exists = [](const std::string& path) { return path == "/dev/ttyS0"; };
  const auto listed = [&] {
    std::vector<std::pair<int, std::string>> out;
    for (const SerialPortInfo& p : EnumerateSerialPorts(&settings, cls.string(), dev.string(), exists))
      out.push_back({p.number, fs::path(p.path).filename().string()});
    return out;
  };
  using Listed = std::vector<std::pair<int, std::string>>;
  EXPECT_EQ(listed(), (Listed{{3, "ttyACM0"}, {4, "ttyUSB2"}, {5, "ttyS4"}, {6, "ttyUSB10"}}));

  settings.Set("comDevice3", (dev / "ttyACM0").string());
  EXPECT_EQ(listed(), (Listed{{3, "ttyACM0"}, {4, "ttyUSB2"}, {5, "ttyS4"}, {6, "ttyUSB10"}})) << "the same numbers";
  SerialPort port(&settings);
  ASSERT_EQ(port.Open(PortRef::Number(3), {}), SerialPort::kOk);
  ASSERT_TRUE(port.Write(std::string("K3")));
  EXPECT_EQ(pty.Read(2), "K3");
  ASSERT_TRUE(pty.Write(std::string("ok")));
  EXPECT_EQ(ReadAll(port, 2), "ok");
  port.Close();
  fs::remove_all(root);
}

}  // namespace
}  // namespace platform
