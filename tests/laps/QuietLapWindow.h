// The main window as the lap engine sees it in a program without windows (the
// master copy of the tests, the benchmarks): nothing shown, boxes written to
// standard error, deferred work run from the Qt event loop.
#pragma once

#include <QTimer>
#include <cstdio>
#include <functional>
#include <string>

#include "laps/LapWindow.h"

namespace laps_test {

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
