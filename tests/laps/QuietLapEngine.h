// What the lap engine is fed with in the tests and in programs without
// windows (the master copy of the tests, the benchmarks): passings as a
// reader hands them over, and a main window that shows nothing, writes its
// boxes to standard error and runs deferred work from the Qt event loop.
#pragma once

#include <QTimer>
#include <cstdio>
#include <functional>
#include <string>

#include "decoders/Seriale.h"
#include "laps/LapWindow.h"

namespace laps_test {

// A passing at loop `role` of `transp`, `timeMs` into the decoder's clock;
// the values a reader leaves unknown as it leaves them.
inline decoders::TDecoderRecord PassingRecordAt(uint32_t role, uint32_t transp, int64_t timeMs) {
  decoders::TDecoderRecord r{};
  r.role = role;
  r.transponder = transp;
  const auto ms = static_cast<uint64_t>(timeMs);
  r.hours = static_cast<uint16_t>(ms / 3600000);
  r.minutes = static_cast<uint16_t>(ms / 60000 % 60);
  r.seconds = static_cast<uint16_t>(ms / 1000 % 60);
  r.milliseconds = static_cast<uint16_t>(ms % 1000);
  r.passingNumber = r.hits = r.strength = decoders::kNoValue;
  r.transponderVoltage = r.transponderTemperature = -1.0f;
  return r;
}

class QuietLapWindow : public laps::LapWindow {
 public:
  bool AutoStartChecked() const override { return false; }
  bool PaidOnlyChecked() const override { return false; }
  bool AutoPrintChecked() const override { return false; }
  bool PreviewChecked() const override { return false; }
  double RaceMinutes() const override { return 0; }
  double RaceLaps() const override { return 0; }
  void SetTransponderLabel(int, const std::string&) override {}
  void SetAddressLabel(int, const std::string&) override {}
  void SetAntennaPanel(int, const laps::AntennaPanel&) override {}
  void SetRaceActionCaption(const std::string&) override {}
  void SetRaceActionTag(int) override {}
  void SetProgressValue(int) override {}
  void SetProgressMaximum(int) override {}
  void SetProgressText(const std::string&) override {}
  void SetProgressColour(uint32_t) override {}
  void SetCloseTimerEnabled(bool) override {}
  void SetLapColumns(const laps::LapColumns&) override {}
  void SetSelectionText(const std::string&) override {}
  void SetPrintActionEnabled(bool) override {}
  void ShowWarning(const std::string& text) override { std::fprintf(stderr, "master: warning: %s\n", text.c_str()); }
  void ShowError(const std::string& text) override { std::fprintf(stderr, "master: error: %s\n", text.c_str()); }
  bool AskYesNo(const std::string&) override { return false; }
  bool InputBox(const std::string&, const std::string&, std::string&) override { return false; }
  void PrintRace(bool) override {}
  void Defer(std::function<void()> task) override { QTimer::singleShot(0, std::move(task)); }
  void DeferAfter(uint32_t delayMs, std::function<void()> task) override {
    QTimer::singleShot(static_cast<int>(delayMs), std::move(task));
  }
};

}  // namespace laps_test
