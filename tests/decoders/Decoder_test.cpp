// The decoder proxy and factory: variant choice, the maker table and its
// fallback, forwarding, failed ports, deleting a decoder of every type whose
// reader is blocked handing a message to the deleting window, and the serial
// port list.
#include "decoders/Decoder.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>

#include "platform/PseudoTerminal.h"
#include "platform/X2Sdk.h"
#include "tests/decoders/FakeX2Sdk.h"
#include "tests/support/readers/FakeReader.h"
#include "tests/support/readers/MyWerFakes.h"
#include "tests/support/readers/Recorder.h"

namespace decoders {
namespace {

using decodertest::Recorder;
namespace fs = std::filesystem;

TEST(DecoderFactory, VariantChoice) {
  using V = TReaderVariant;
  struct Case {
    int type;
    std::string host;
    int port;
    V variant;
    platform::PortRef portRef;
  };
  const platform::PortRef none;
  const std::vector<Case> cases = {
      {4, "192.168.0.10", 0, V::Network, none},
      {4, "3", 3, V::Serial, platform::PortRef::Number(3)},
      {4, "", -1, V::Network, none},
      {8, "decoder.local", 0, V::Network, none},
      {3, "USB", 0, V::Usb, platform::PortRef::Number(0)},
      {3, "usb", 0, V::Usb, platform::PortRef::Number(0)},
      {3, "2", 2, V::Serial, platform::PortRef::Number(2)},
      {1, "7", 7, V::Serial, platform::PortRef::Number(7)},
      {2, "-1", -1, V::Serial, platform::PortRef::Number(-1)},
      // A device path selects the serial variant of every type that has one.
      {2, "/dev/ttyUSB0", 0, V::Serial, platform::PortRef::Path("/dev/ttyUSB0")},
      {3, "/dev/ttyUSB0", 0, V::Serial, platform::PortRef::Path("/dev/ttyUSB0")},
      {4, "/dev/ttyUSB0", 0, V::Serial, platform::PortRef::Path("/dev/ttyUSB0")},
      {8, "/dev/ttyACM1", 0, V::Serial, platform::PortRef::Path("/dev/ttyACM1")},
      {6, "10.0.0.2", 0, V::X2, none},
      {0, "5", 5, V::Keyboard, none},
      {12, "5", 5, V::Keyboard, none},
      {-1, "", 0, V::Keyboard, none},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.type) + " '" + c.host + "' " + std::to_string(c.port));
    const TReaderChoice got = ChooseReaderVariant(c.type, c.host, c.port);
    EXPECT_EQ(got.variant, c.variant);
    EXPECT_EQ(got.port.number, c.portRef.number);
    EXPECT_EQ(got.port.path, c.portRef.path);
  }
  for (auto [type, host, port] : std::vector<std::tuple<int, std::string, int>>{{2, "x", 0},
                                                                                {1, "", 0},
                                                                                {5, "", 0},
                                                                                {7, "abc", 0},
                                                                                {3, "", 0},
                                                                                {4, "", 0},
                                                                                {8, "", 0}}) {
    try {
      ChooseReaderVariant(type, host, port);
      ADD_FAILURE() << "no exception for type " << type;
    } catch (const EInvalidPortNumber& e) {
      EXPECT_STREQ(e.what(), "Invalid port number (0)!");
    }
  }
}

TEST(DecoderFactory, PortNumberFromText) {
  EXPECT_EQ(PortNumberFromText("3"), 3);
  EXPECT_EQ(PortNumberFromText("-1"), -1);
  EXPECT_EQ(PortNumberFromText("192.168.1.20"), 0);
  EXPECT_EQ(PortNumberFromText("usb"), 0);
  EXPECT_EQ(PortNumberFromText("/dev/ttyUSB0"), 0);
  EXPECT_EQ(PortNumberFromText(""), 0);
  EXPECT_EQ(PortNumberFromText("99999999999"), 0);
}

// Which types build their own reader and which fall back to the keyboard.
// Each later reader flips its row when its maker is added. Types 6 and 8
// have readers; their factory tests are with the readers' own (type 6 raises
// without an SDK, type 8 waits for its decoder's answers).
TEST(DecoderFactory, EveryTypeGetsItsReaderOthersTheKeyboard) {
  struct Case {
    int type;
    std::string host;
    bool keyboard;  // the keyboard reader is chosen
  };
  const std::vector<Case> cases = {
      {0, "", true},           {12, "5", true},     {-1, "", true},
      {3, "usb", false},       {4, "127.0.0.1:1", false},
      {5, "3", false},         {7, "3", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    Recorder rec;
    platform::RecordingNotifier notices;
    TDecoder d(&rec.Target(), c.host, PortNumberFromText(c.host), c.type, 1, "SF", "u", "p",
               TReaderEnv{nullptr, &notices});
    // A built reader may report that its port did not open, nothing else.
    for (const auto& notice : notices.Notices())
      EXPECT_EQ(notice.text.find("not available"), std::string::npos);
    if (c.keyboard) {
      EXPECT_EQ(d.GetDecoderType(), 0);
      EXPECT_EQ(d.GetPortDescription(), "Kbd");
    } else {
      EXPECT_EQ(d.GetDecoderType(), c.type);
    }
  }
}

TEST(DecoderFactory, ZeroPortIsRaisedBeforeTheFallback) {
  Recorder rec;
  platform::RecordingNotifier notices;
  for (int type : {2, 3}) {
    try {
      TDecoder d(&rec.Target(), "x", 0, type, 1, "", "", "", TReaderEnv{nullptr, &notices});
      ADD_FAILURE() << "built type " << type;
    } catch (const EInvalidPortNumber& e) {
      EXPECT_STREQ(e.what(), "Invalid port number (0)!");
    }
  }
  EXPECT_TRUE(notices.Notices().empty());
  EXPECT_EQ(rec.Count(), 0u);
}

TEST(DecoderFactory, CompatibleNoTimerOnAPath) {
  platform::PseudoTerminal pty;
  Recorder rec;
  TDecoder d(&rec.Target(), pty.SlavePath(), 0, 1, 2, "", "", "", TReaderEnv{});
  EXPECT_EQ(d.GetDecoderType(), 1);
  EXPECT_EQ(d.GetErrorCode(), 0);
  EXPECT_EQ(d.GetPortDescription(), "Com: " + pty.SlavePath());
  EXPECT_EQ(rec.Count(), 0u);  // this reader sends no status
}

// A reader that records what the factory did with it.
TEST(DecoderFactory, ProxyRunsInitOnceAndForwards) {
  readertest::FakeReader::Reset();
  const TReaderMakerRow table[] = {readertest::FakeReader::MakerRow(2)};
  Recorder rec;
  TDecoder d(&rec.Target(), "5", 5, 2, 1, "SF", "user", "secret", TReaderEnv{}, table);
  const auto made = readertest::FakeReader::MadeArgs();
  ASSERT_EQ(made.size(), 1u);
  EXPECT_EQ(made[0].port.number, 5);
  EXPECT_EQ(made[0].user, "user");
  EXPECT_EQ(made[0].password, "secret");
  auto& fake = dynamic_cast<readertest::FakeReader&>(d.GetReader());
  EXPECT_EQ(fake.initCalls, 1);
  EXPECT_EQ(fake.windowAtInit, &rec.Target());
  d.InitDecoder();
  EXPECT_EQ(fake.initCalls, 1);
  EXPECT_EQ(d.StartTiming(), 1234u);
  d.SetManualTransponder(42);
  EXPECT_EQ(fake.manual, 42u);
  EXPECT_EQ(d.GetPortDescription(), "fake");
  EXPECT_EQ(d.GetDecoderType(), 2);
}

TEST(DecoderFactory, ATypeWithoutAMakerFallsBackToTheKeyboardWithANotice) {
  const TReaderMakerRow table[] = {readertest::FakeReader::MakerRow(2)};
  Recorder rec;
  platform::RecordingNotifier notices;
  TDecoder d(&rec.Target(), "3", 3, 5, 1, "SF", "u", "p", TReaderEnv{nullptr, &notices}, table);
  const auto n = notices.Notices();
  ASSERT_EQ(n.size(), 1u);
  EXPECT_EQ(n[0].text, "Decoder type 5 is not available in this build: manual passings only");
  EXPECT_EQ(d.GetDecoderType(), 0);
  EXPECT_EQ(d.GetPortDescription(), "Kbd");
}

TEST(DecoderFactory, FailedPortsKeepTheReaderSilent) {
  const fs::path dir = fs::temp_directory_path() / ("korvex-dec-" + std::to_string(getpid()));
  fs::create_directories(dir);
  const std::string regular = (dir / "plain").string();
  std::ofstream(regular) << "x";
  platform::MemorySettings settings;
  settings.Set("comDevice4", (dir / "missing").string());
  struct Case {
    std::string host;
    int error;
    std::string text;
  };
  const std::vector<Case> cases = {
      {(dir / "missing").string(), -2,
       "Error opening COM (" + (dir / "missing").string() + ").\nInvalid Handle!"},
      {"/dev/null", -3, "Error opening COM (/dev/null).\nNot a COM Handle!"},
      {regular, -3, "Error opening COM (" + regular + ").\nNot a COM Handle!"},
      {"4", -2, "Error opening COM (4).\nInvalid Handle!"},
      {"-1", -2, "Error opening COM (-1).\nInvalid Handle!"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    Recorder rec;
    platform::RecordingNotifier notices;
    TDecoder d(&rec.Target(), c.host, PortNumberFromText(c.host), 2, 1, "", "", "",
               TReaderEnv{&settings, &notices});
    EXPECT_EQ(d.GetErrorCode(), c.error);
    ASSERT_EQ(notices.Notices().size(), 1u);
    EXPECT_EQ(notices.Notices()[0].kind, platform::NoticeKind::Error);
    EXPECT_EQ(notices.Notices()[0].text, c.text);
    d.SetManualTransponder(5);
    d.StartTiming();
    rec.Target().ProcessPending();
    EXPECT_EQ(rec.Count(), 0u);
    EXPECT_FALSE(d.IsConnected());
  }
  fs::remove_all(dir);
}

// A reader blocked in a send to a target nobody pumps: deleting its decoder
// cancels the send and returns promptly, without running the handler.
TEST(ThreadedDecoderLifecycle, DeleteWhileReaderBlockedInSend) {
  for (bool ownerIsAnotherThread : {false, true}) {
    SCOPED_TRACE(ownerIsAnotherThread ? "owner elsewhere" : "owner here");
    Recorder rec;
    auto d = std::make_unique<TDecoder>(&rec.Target(), "", 0, 0, 1, "", "", "", TReaderEnv{});
    ASSERT_EQ(rec.Count(), 1u);  // the inline start-up status

    std::promise<void> bound, release;
    std::thread owner;
    if (ownerIsAnotherThread) {
      owner = std::thread([&, done = release.get_future()]() mutable {
        rec.Target().BindToCurrentThread();
        bound.set_value();
        done.wait();  // owns the target, never pumps
      });
      bound.get_future().wait();
    }
    d->SetManualTransponder(7);
    pollfd p{rec.Target().WakeFd(), POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 5000), 1) << "the reader never sent";

    // The send is cancelled, not waited out: a deletion that waited would hang.
    const auto t0 = std::chrono::steady_clock::now();
    d.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
    if (ownerIsAnotherThread) {
      release.set_value();
      owner.join();
      rec.Target().BindToCurrentThread();
    }
    rec.Target().ProcessPending();
    EXPECT_EQ(rec.Count(), 1u);  // the passing's handler never ran
  }
}

// Every reader type, deleted through its decoder on the window thread while
// one of its hand-overs waits for that very thread: whichever destructor runs
// first cancels the hand-over, so the deletion returns promptly. For X2 the
// hand-over is the SDK owner's own (a passing), not the base's send.
TEST(ThreadedDecoderLifecycle, DeleteOnTheWindowThreadWhileAHandOverWaitsEveryType) {
  // The window's start-up waits pass at once; the readers see a still clock.
  mywertest::SteppingTickSource clock(1000, 500);
  platform::ScopedTickSource useClock(&clock);
  x2test::FakeX2Sdk sdk;
  platform::ScopedX2Sdk useSdk(&sdk);
  sdk.AddLoop(1, "SF");
  sdk.AddTransponder(100, 1234);
  sdk.SetAuthenticated(true);
  sdk.SetUtc(1'700'000'000'000'000ull);

  struct Case {
    int type;
    bool onPty;        // else: the host below with port -1 (or the X2 host)
    std::string host;  // without a pty
  };
  const Case cases[] = {{0, false, ""}, {1, true, ""},  {2, true, ""}, {3, true, ""},
                        {4, true, ""},  {4, false, ""}, {5, true, ""}, {6, false, "x2.local"},
                        {7, true, ""},  {8, true, ""},  {8, false, ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE("type " + std::to_string(c.type) + (c.onPty ? " on a pty" : ""));
    platform::PseudoTerminal pty;
    Recorder rec;
    const std::string host = c.onPty ? pty.SlavePath() : c.host;
    const int port = c.onPty || c.type == 6 || c.type == 0 ? 0 : -1;
    auto d = std::make_unique<TDecoder>(&rec.Target(), host, port, c.type, 1, "SF", "u", "p",
                                        TReaderEnv{});
    rec.Target().ProcessPending();
    rec.Clear();
    if (c.type == 6) {
      platform::X2PassingRecord p;
      p.utcTime = 1'700'000'000'000'000ull + 2'000'000;
      p.loopId = 1;
      p.transponderId = 100;
      // The SDK hands a batch only to the callbacks registered when it pumps:
      // queue the passing once the reader has registered its own.
      for (int waited = 0; sdk.LogOf("mta_notify_passing").empty() && waited < 20000; ++waited)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      ASSERT_FALSE(sdk.LogOf("mta_notify_passing").empty()) << "the reader never registered";
      sdk.QueuePassings({p});  // handed over by the SDK owner's thread
    } else {
      d->StartTiming();
      d->SetManualTransponder(7);  // a clock message or this passing goes out
    }
    pollfd p{rec.Target().WakeFd(), POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 5000), 1) << "no hand-over";

    // A hang here would hold the test for good: turn it into a failure.
    std::promise<void> deleted;
    std::thread watchdog([done = deleted.get_future(), type = c.type] {
      if (done.wait_for(std::chrono::seconds(20)) == std::future_status::timeout) {
        std::fprintf(stderr, "deleting a type %d decoder hangs\n", type);
        std::abort();
      }
    });
    // A reader whose start of timing waits for a reply (P3) delivers its
    // messages inside that wait: they ran before the deletion and count.
    const size_t handledBefore = rec.Count();
    const auto t0 = std::chrono::steady_clock::now();
    d.reset();
    const auto took = std::chrono::steady_clock::now() - t0;
    deleted.set_value();
    watchdog.join();
    EXPECT_LT(took, std::chrono::seconds(10));
    rec.Target().ProcessPending();
    EXPECT_EQ(rec.Count(), handledBefore);  // the cancelled hand-over never ran its handler
  }
}

TEST(ListSerialPorts, FakeSysfsTree) {
  const fs::path root = fs::temp_directory_path() / ("korvex-sys-" + std::to_string(getpid()));
  fs::remove_all(root);
  const fs::path tty = root / "class/tty";
  const fs::path devices = root / "devices";
  auto device = [&](const std::string& name, const std::string& driver, const char* type,
                    const char* product) {
    const fs::path dev = devices / name;
    fs::create_directories(dev);
    fs::create_directories(root / "drivers" / driver);
    fs::create_directory_symlink(root / "drivers" / driver, dev / "driver");
    if (product) std::ofstream(dev / "product") << product << "\n";
    fs::create_directories(tty / name);
    fs::create_directory_symlink(dev, tty / name / "device");
    if (type) std::ofstream(tty / name / "type") << type << "\n";
  };
  device("ttyS0", "serial8250", "4", nullptr);
  device("ttyS1", "serial8250", "0", nullptr);  // no chip behind it
  device("ttyUSB0", "ftdi_sio", nullptr, "USB Serial");
  device("ttyACM0", "cdc_acm", nullptr, nullptr);  // unmapped: the lowest free number
  fs::create_directories(tty / "tty1");            // no device link
  platform::MemorySettings settings;
  settings.Set("comDevice3", "/dev/ttyUSB0");

  TStringList list{"kept"};
  ListSerialPorts(list, &settings, tty.string(), "/dev", [](const std::string& path) { return path == "/dev/ttyS0"; });
  EXPECT_EQ(list, (TStringList{"kept", "1;/dev/ttyS0", "2;/dev/ttyACM0", "3;/dev/ttyUSB0 USB Serial"}));
  ASSERT_EQ(list.size(), 4u);
  const TPortEntry entry = ParsePortEntry(list[3]);
  EXPECT_EQ(entry.number, 3);
  EXPECT_EQ(entry.path, "/dev/ttyUSB0");
  EXPECT_EQ(ParsePortEntry("kept").path, "");
  fs::remove_all(root);
}

}  // namespace
}  // namespace decoders
