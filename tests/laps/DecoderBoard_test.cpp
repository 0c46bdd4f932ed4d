// Decoder start-up from the settings, the antenna panels, the deferred and
// rate-limited start-timing request, and where decoders may be freed. Fake
// readers stand in for the decoders; the threaded suites use a real sender.
#include "laps/DecoderBoard.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <cmath>
#include <thread>

#include "platform/PseudoTerminal.h"

#include "tests/laps/LapEngineTestSupport.h"

namespace laps_test {
namespace {

using laps::AntennaPanel;
using readertest::FakeReader;

TEST_F(LapEngineTest, StartUpFromThePortSettings) {
  struct Case {
    const char* what;
    std::map<int, std::string> ports;
    int type;
    std::vector<int> roles;  // roles with a decoder
    int lapRowRole;
    laps::LapColumns columns;
  };
  const Case cases[] = {
      {"finish only", {{1, "5"}}, 2, {1}, 1, {false, false, false, false}},
      {"a network address", {{1, "5"}, {2, "192.168.0.50"}}, 4, {1, 2}, 2, {true, false, false, true}},
      {"intermediate 2 alone", {{1, "5"}, {3, "7"}}, 2, {1, 3}, 1, {false, true, false, false}},
      {"pits", {{1, "5"}, {5, "6"}}, 2, {1, 5}, 1, {false, false, true, false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeReader::Reset();
    for (int role = 1; role <= 5; ++role) store_->SetString("porta" + std::to_string(role), "");
    engine_.reset();
    board_.reset();
    target_.reset();
    db_.reset();
    window_.panels.clear();
    StartEngine(c.ports, c.type);
    board_->UpdateLapColumns();
    for (int role = 1; role <= 5; ++role) {
      const bool made = std::count(c.roles.begin(), c.roles.end(), role) > 0;
      EXPECT_EQ(board_->HasDecoder(role), made) << role;
      if (made) {
        EXPECT_EQ(window_.addressLabels[role], "fake") << role;
      } else {
        EXPECT_FALSE(window_.panels[role].visible) << role;
      }
    }
    EXPECT_EQ(db_->lapRowRole, c.lapRowRole);
    EXPECT_EQ(window_.columns.interm1, c.columns.interm1);
    EXPECT_EQ(window_.columns.interm2And3, c.columns.interm2And3);
    EXPECT_EQ(window_.columns.tipo, c.columns.tipo);
    EXPECT_EQ(window_.columns.transponderTempVolt, c.columns.transponderTempVolt);
  }
  // The network address reached its reader with port 0 (last case's made list
  // is gone; make it again).
  FakeReader::Reset();
  engine_.reset();
  board_.reset();
  target_.reset();
  db_.reset();
  store_->SetString("porta5", "");
  StartEngine({{1, "5"}, {2, "192.168.0.50"}}, 4);
  const auto made = FakeReader::MadeArgs();
  ASSERT_EQ(made.size(), 2u);
  EXPECT_EQ(made[1].host, "192.168.0.50");
  EXPECT_EQ(made[1].variant, decoders::TReaderVariant::Network);
  EXPECT_EQ(made[0].user, "plove");  // the default login, from the settings
  // A master's loops decide the columns on a client copy.
  board_->SetMaster({false, false, true, false, false}, 4);
  board_->UpdateLapColumns();
  EXPECT_TRUE(window_.columns.interm2And3);
}

TEST_F(LapEngineTest, AFailingMakerIsReportedAndTheOthersAreMade) {
  FakeReader::ThrowForRole(2, "no such port");
  store_->SetString("x2User", "timing");
  store_->SetString("x2Password", "s3cret");
  StartEngine({{1, "1"}, {2, "2"}, {3, "3"}});
  EXPECT_EQ(window_.errors, std::vector<std::string>{"Porta transponder 2no such port"});
  EXPECT_TRUE(board_->HasDecoder(1));
  EXPECT_FALSE(board_->HasDecoder(2));
  EXPECT_TRUE(board_->HasDecoder(3));
  EXPECT_EQ(db_->lapRowRole, 1);
  const auto made = FakeReader::MadeArgs();
  ASSERT_EQ(made.size(), 3u);
  EXPECT_EQ(made[2].user, "timing");
  EXPECT_EQ(made[2].password, "s3cret");
}

TEST_F(LapEngineTest, AntennaPanelValues) {
  StartEngine();
  FakeReader* reader = FakeReader::OfRole(1);
  ASSERT_NE(reader, nullptr);
  reader->SetConnected(true);
  reader->SetSynchronised(true);
  reader->SetVersion("<b>v1</b>");
  using N = AntennaPanel::NoiseColour;
  struct Case {
    int32_t noise;
    float temperature, voltage;
    const char* noiseText;
    N colour;
    const char* temperatureText;
    const char* voltageText;
  };
  const Case cases[] = {
      {29, 23.6f, 5.0f, "29", N::kTransparent, "24\xB0", " 5.0 V"},
      {30, -1.0f, -1.0f, "30", N::kOrange, "-", "-"},
      {99, NAN, INFINITY, "99", N::kOrange, "-", "-"},
      {100, 0.0f, 12.25f, "100", N::kRed, "0\xB0", "12.2 V"},
      {-1, 40.4f, 9.96f, "-", N::kTransparent, "40\xB0", "10.0 V"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.noise);
    reader->Status(true, c.noise, c.temperature, c.voltage, true, 7);
    const AntennaPanel& p = window_.panels[1];
    EXPECT_TRUE(p.visible);
    EXPECT_EQ(p.hint, "<b>v1</b>");  // as plain text, as it came
    EXPECT_EQ(p.noise, c.noiseText);
    EXPECT_EQ(p.noiseColour, c.colour);
    EXPECT_EQ(p.temperature, c.temperatureText);
    EXPECT_EQ(p.input, c.voltageText);
    EXPECT_TRUE(p.satelliteVisible);
    EXPECT_EQ(p.satelliteHint, "Sat: 7");
  }
  reader->SetSynchronised(false);
  reader->SetConnected(false);
  reader->Status(false, 10, 1, 1);
  EXPECT_EQ(window_.panels[1].noise, "?");
  EXPECT_EQ(window_.transponderLabels[1], "");
  // A status of a role without a decoder changes nothing.
  const auto before = board_->Stats().statusIgnored;
  auto other = PassingRecord(3, 0, 0);
  Deliver(decoders::dmkStatus, &other);
  EXPECT_EQ(board_->Stats().statusIgnored, before + 1);
  board_->ClearAntennaPanels();
  EXPECT_EQ(window_.panels[1].noise, "-");
  EXPECT_EQ(window_.addressLabels[1], "-");
  EXPECT_EQ(window_.panels[1].hint, "");
}

class ThreadedDecoderReinit : public LapEngineTest {
 protected:
  void SetUp() override {
    StartEngine();
    reader = FakeReader::OfRole(1);
    ASSERT_NE(reader, nullptr);
    reader->SetConnected(true);
    reader->SetSynchronised(false);
  }
  FakeReader* reader = nullptr;
};

TEST_F(ThreadedDecoderReinit, DeferredAndRateLimited) {
  reader->Status(true, 1, 1, 1);
  EXPECT_EQ(reader->startTimingCalls, 0);  // not inside the status delivery
  EXPECT_EQ(window_.RunDeferred(), 1u);
  EXPECT_EQ(reader->startTimingCalls, 1);
  EXPECT_EQ(reader->initCalls, 1);  // the reader's own start-up ran once, at construction
  const struct {
    uint32_t advance;
    int calls;
  } steps[] = {{0, 1}, {9999, 1}, {1, 2}, {5000, 2}, {5000, 3}};
  for (const auto& s : steps) {
    ticks_->Advance(s.advance);
    reader->Status(true, 1, 1, 1);
    reader->Status(true, 1, 1, 1);  // queued once
    window_.RunDeferred();
    EXPECT_EQ(reader->startTimingCalls, s.calls) << s.advance;
  }
  // A synchronised decoder is left alone.
  reader->SetSynchronised(true);
  ticks_->Advance(20000);
  reader->Status(true, 1, 1, 1);
  EXPECT_EQ(window_.RunDeferred(), 0u);
}

TEST_F(ThreadedDecoderReinit, StatusDuringItsWaitsStartsNoOther) {
  bool destroyedInside = true;
  reader->onStartTiming = [&](FakeReader& r) {
    // The reader answers on its own thread while the window waits.
    std::atomic<bool> sent{false};
    std::thread answer([&] {
      r.Status(true, 2, 1, 1);
      sent = true;
    });
    target_->WaitUntil(
        [&] {
          if (!sent.load()) return false;
          destroyedInside = board_->DestroyDecoders();  // inside the wait
          return true;
        },
        60000);
    answer.join();
  };
  reader->Status(true, 1, 1, 1);
  EXPECT_EQ(window_.RunDeferred(), 1u);
  EXPECT_EQ(reader->startTimingCalls, 1);
  EXPECT_FALSE(destroyedInside);
  EXPECT_EQ(board_->Stats().destroyRefused, 1u);
  EXPECT_EQ(window_.panels[1].noise, "?");  // the status inside was shown
  EXPECT_TRUE(window_.deferred.empty());
}

TEST_F(ThreadedDecoderReinit, DecodersMadeAgainBeforeTheTaskAreUntouched) {
  reader->Status(true, 1, 1, 1);
  ASSERT_EQ(window_.deferred.size(), 1u);
  board_->StartDecoders();  // frees the reader the task was meant for
  FakeReader* fresh = FakeReader::OfRole(1);
  ASSERT_NE(fresh, nullptr);
  fresh->SetConnected(true);
  window_.RunDeferred();
  EXPECT_EQ(fresh->startTimingCalls, 0);
}

TEST_F(ThreadedDecoderReinit, DestroyRefusedInsideAHandler) {
  bool result = true;
  onMessage_ = [&] { result = board_->DestroyDecoders(); };
  std::thread sender([&] { reader->Status(true, 1, 1, 1); });
  // Pumped as the event loop does, outside any wait.
  while (result) {
    pollfd p{target_->WakeFd(), POLLIN, 0};
    ::poll(&p, 1, 100);
    target_->ProcessPending();
  }
  sender.join();
  onMessage_ = nullptr;
  EXPECT_FALSE(result);
  EXPECT_TRUE(board_->HasDecoder(1));
  EXPECT_TRUE(board_->DestroyDecoders());  // outside: freed
  EXPECT_FALSE(board_->HasDecoder(1));
}

class ThreadedLapDeliveries : public LapEngineTest {};

// AMB20 lines on three pseudo-terminals become rows and broadcasts through
// the real readers, the window's target and the engine.
TEST_F(ThreadedLapDeliveries, EndToEndThroughRealReaders) {
  platform::PseudoTerminal finish, i1, i2;
  StartEngine({{1, finish.SlavePath()}, {2, i1.SlavePath()}, {3, i2.SlavePath()}}, 2, true);
  ASSERT_EQ(db_->lapRowRole, 2);
  ASSERT_TRUE(board_->HasDecoder(1) && board_->HasDecoder(2) && board_->HasDecoder(3));
  const auto until = [&](const std::function<bool()>& pred) {
    ASSERT_TRUE(target_->WaitUntil(pred, 60000));
  };
  // "@" transponder(2) HHMMSS hundredths(2) hits(2)
  ASSERT_TRUE(finish.Write("@121000000003\r\n"));
  until([&] { return Practice(12) != nullptr; });
  ASSERT_TRUE(i1.Write("@121000200003\r\n"));
  until([&] { return Practice(12)->openRowIdx != 0; });
  ASSERT_TRUE(i2.Write("@121000400003\r\n"));
  until([&] { return window_.transponderLabels[3] == "12"; });
  ASSERT_TRUE(finish.Write("@121001023403\r\n"));
  until([&] { return broadcast_->sent.size() == 2; });
  const auto rows = LapRows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].transp, 12);
  EXPECT_EQ(rows[0].tempo, 62340);
  EXPECT_EQ(rows[0].interm1, 20000);
  EXPECT_EQ(rows[0].interm2, 20000);
  EXPECT_EQ(rows[0].interm3, 22340);
  EXPECT_EQ(rows[0].hits, 3);
  EXPECT_EQ(broadcast_->sent[1].lapTimeMs, 62340);
  EXPECT_TRUE(board_->DestroyDecoders());
}

// P3 decoders without their authentication settings: the operator is told
// in the notice panel and the log, in the program's language, once a run,
// and no box stops the start; with the settings in place the notice goes.
TEST_F(LapEngineTest, P3DecodersWithoutAuthenticationAreToldOnceWithoutABox) {
  struct NoticeView : laps::IDataBView {
    void ShowStatusText(int panel, const std::string& text) override { panels[panel] = text; }
    void ShowProgress(int, int) override {}
    void HideProgress() override {}
    void SetWaitCursor(bool) override {}
    std::map<int, std::string> panels;
  } view;
  StartEngine({{1, "192.168.0.50"}, {4, "192.168.0.51"}, {5, "192.168.0.52"}}, 4);
  const std::string note = db_->Text("IDS_6");
  EXPECT_EQ(note, "Autenticazione dei decoder P3 non configurata (p3AuthKey, p3ProgramId)");
  db_->SetView(&view);
  board_->StartDecoders();  // as after the settings dialog
  EXPECT_EQ(view.panels[laps::kNoticePanel], note);
  int logged = 0;
  for (const std::string& line : logs_) logged += line == note;
  EXPECT_EQ(logged, 1);
  EXPECT_TRUE(notifier_.Notices().empty());
  EXPECT_TRUE(window_.errors.empty());
  EXPECT_TRUE(window_.warnings.empty());
  EXPECT_TRUE(board_->HasDecoder(4));

  store_->SetString("p3AuthKey", "00112233445566778899AABBCCDDEEFF");
  store_->SetString("p3ProgramId", "12345678");
  board_->StartDecoders();
  EXPECT_EQ(view.panels[laps::kNoticePanel], "");
  db_->SetView(nullptr);
}

TEST_F(ThreadedLapDeliveries, OverflowWarningRunsAfterTheSenderReturned) {
  StartEngine();
  // 2000 transponders timing a lap: none at rest to make room for another.
  for (uint32_t t = 1; t <= laps::kLapStateCount; ++t) {
    db_->practiceStates[t - 1].transp = t;
    db_->practiceStates[t - 1].lapStart = 500;
  }
  FakeReader* reader = FakeReader::OfRole(1);
  ASSERT_NE(reader, nullptr);
  for (uint32_t transp : {7001u, 7002u}) {
    std::atomic<bool> returned{false};
    std::thread sender([&] {
      EXPECT_TRUE(reader->Passing(transp, 1000));
      returned = true;
    });
    EXPECT_TRUE(target_->WaitUntil([&] { return returned.load(); }, 60000));
    sender.join();
    EXPECT_TRUE(window_.warnings.empty());
  }
  EXPECT_EQ(window_.RunDeferred(), 1u);  // one warning for both
  EXPECT_EQ(window_.warnings.size(), 1u);
  EXPECT_EQ(engine_->Stats().memoryFull, 2u);
}

TEST_F(ThreadedLapDeliveries, PassingsFromSeveralReadersAreStoredBeforeSendReturns) {
  StartEngine({{1, "1"}, {4, "4"}});
  FakeReader* finish = FakeReader::OfRole(1);
  FakeReader* pit = FakeReader::OfRole(4);
  std::atomic<int> done{0};
  std::thread a([&] {
    for (int i = 0; i < 20; ++i) finish->Passing(100 + i % 4, 1000 + i * 30000);
    ++done;
  });
  std::thread b([&] {
    for (int i = 0; i < 10; ++i) pit->Passing(200 + i, 5000);
    ++done;
  });
  EXPECT_TRUE(target_->WaitUntil([&] { return done.load() == 2; }, 60000));
  a.join();
  b.join();
  EXPECT_EQ(LapRows().size(), 30u);
  EXPECT_EQ(broadcast_->sent.size(), 30u);
}

}  // namespace
}  // namespace laps_test
