// The main window over a real data module in a home of its own (settings,
// data folder and database server all the test's), with scripted prompts,
// fake tick and wall clocks, and fake readers made through the maker table.
// A fake reader sends from any thread, as a reader thread would.
#pragma once

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTimer>
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "decoders/Decoder.h"
#include "laps/DataB.h"
#include "laps/Translations.h"
#include "platform/TickSource.h"
#include "platform/WallClock.h"
#include "tests/laps/DataBTestSupport.h"
#include "tests/ui/PumpUntil.h"
#include "tests/ui/ScriptedPrompts.h"
#include "ui/GuiTargets.h"
#include "ui/MainWindow.h"
#include "ui/PrintWindow.h"

namespace uitest {

class FakeReader : public decoders::TThSeriale {
 public:
  FakeReader(int type, int role, const decoders::TReaderEnv& env)
      : TThSeriale(type, platform::PortRef{}, 9600, 'N', 8, 1, role, env) {}

  // A passing of `transponder` at decoder time `ms`; true when handled.
  bool Pass(uint32_t transponder, uint32_t ms) {
    return SendPassing(PortRole, transponder, ms / 3600000, ms / 60000 % 60, ms / 1000 % 60,
                       ms % 1000, decoders::kNoValue, 50, 120, false, 0, -1, -1, 0, false);
  }
  void SetManualTransponder(uint32_t transponder) override { manual.push_back(transponder); }
  uint64_t StartTiming() override {
    ++startTimingCalls;
    return 0;
  }
  std::string GetVersionInfo() override { return version; }
  void GetSensitivityLevel(int32_t& s, int32_t& l) override {
    if (duringGet) duringGet();
    s = sensitivity;
    l = level;
  }
  void SetSensitivityLevel(int32_t s, int32_t l) override { sets.push_back({s, l}); }

  std::vector<uint32_t> manual;
  int startTimingCalls = 0;
  std::string version = "fake";
  int32_t sensitivity = 1, level = 3;
  std::vector<std::pair<int32_t, int32_t>> sets;
  std::function<void()> duringGet;
};

// Every fake reader made, in order (the maker table needs a plain function).
inline std::vector<FakeReader*>& MadeReaders() {
  static std::vector<FakeReader*> made;
  return made;
}

inline std::unique_ptr<decoders::TThSeriale> MakeFake(const decoders::TReaderArgs& a) {
  auto r = std::make_unique<FakeReader>(a.decoderType, a.portRole, a.env);
  MadeReaders().push_back(r.get());
  return r;
}

inline const decoders::TReaderMakerRow kFakeMakers[] = {
    {2, decoders::TReaderVariant::Serial, &MakeFake},
    {8, decoders::TReaderVariant::Serial, &MakeFake},
};

class RecordingPrint : public ui::PrintWindow {
 public:
  void PrintRace(bool preview) override { races.push_back(preview); }
  void ShowModal(int) override {}
  void PrintToday() override {}
  void SetReportFiles(const std::string&) override {}
  void EditReportTemplate(const std::string&, const std::string&) override {}
  platform::MessageTarget& Target() override { return target; }
  platform::MessageTarget target{[](uint32_t, platform::WParam, platform::LParam) {}};
  std::vector<bool> races;
};

class MainWindowTest : public laps_test::DataBTest {
 protected:
  MainWindowTest() : ticks_(1000), wall_(46000LL * 86400000 + 10 * 3600000) {
    UseFakeServer();
    MadeReaders().clear();
  }
  ~MainWindowTest() override {
    window_.reset();
    // A close or a failed start-up queues the end of the application's loop.
    // Run outside QCoreApplication::exec it would leave every later loop
    // (modal dialogs included) ending as soon as it starts.
    QCoreApplication::removePostedEvents(qApp, QEvent::MetaCall);
    Stop();
  }

  // Runs the application's loop until something ends it; 7 when nothing did
  // within the bound. The bound's timer goes with the call, so it cannot end
  // a later test's loop.
  static int RunLoop() {
    QTimer bound;
    bound.setSingleShot(true);
    QObject::connect(&bound, &QTimer::timeout, [] { QCoreApplication::exit(7); });
    bound.start(20000);
    return QCoreApplication::exec();
  }

  void Set(const std::string& key, const std::string& value) { store_->SetString(key, value); }

  // Starts the data module and makes the window (FormCreate included).
  void MakeWindow(bool create = true) {
    if (!db_) {
      ASSERT_TRUE(Start());
    }
    lang_ = std::make_unique<laps::TLangDispatcher>(laps::TLangDispatcher::FromSettings(*store_));
    ui::TFormMainParts parts{*db_, *store_, prompts_, targets_, *lang_};
    parts.print = &print_;
    parts.makers = kFakeMakers;
    parts.layoutPath = home_.Path("layout.ini");
    window_ = std::make_unique<ui::TFormMain>(parts);
    if (create) window_->FormCreate();
  }

  platform::FakeTickSource ticks_;
  platform::ScopedTickSource useTicks_{&ticks_};
  platform::FakeWallClock wall_;
  platform::ScopedWallClock useWall_{&wall_};
  ScriptedPrompts prompts_;
  ui::GuiTargets targets_;
  RecordingPrint print_;
  std::unique_ptr<laps::TLangDispatcher> lang_;
  std::unique_ptr<ui::TFormMain> window_;
};

}  // namespace uitest
