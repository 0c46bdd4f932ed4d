// The main window as the lap engine sees it: the few controls it reads, the
// labels and actions it sets, the boxes it shows and a way to run work after
// the current message handling. The window implements it; the engine never
// sees a widget.
//
// Invariants:
// - Every text crossing here is the engine's 8-bit text, often from outside
//   (a decoder's version text, a driver's name typed on another copy): the
//   window shows it as plain text, never as markup.
// - Roles are 1..5 (finish line, intermediate 1 and 2, pit in, pit out); the
//   engine never calls with another.
// - `Defer` never runs its task while a handler of the window's message target
//   runs, nor while `WaitDepth()` > 0; it re-queues the task until both hold.
//   Nothing the engine does inside a decoder message opens a box or prints:
//   that is deferred.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace laps {

// One antenna panel as shown; the engine keeps each panel's whole state and
// hands it over after every change.
struct AntennaPanel {
  enum class NoiseColour { kTransparent, kOrange, kRed };
  bool visible = true;
  std::string hint;         // the decoder's version text
  std::string temperature;  // label texts
  std::string input;
  std::string noise;
  NoiseColour noiseColour = NoiseColour::kTransparent;
  bool satelliteVisible = false;
  std::string satelliteHint;
};

// Which optional lap-grid columns the four lap grids show.
struct LapColumns {
  bool interm1 = false;
  bool interm2And3 = false;
  bool tipo = false;  // in the first three grids
  bool transponderTempVolt = false;
};

class LapWindow {
 public:
  virtual ~LapWindow() = default;

  // Check boxes and edits the engine reads.
  virtual bool AutoStartChecked() const = 0;  // CHB_autostart
  virtual bool PaidOnlyChecked() const = 0;   // CHB_pagato, "Solo Iscritti"
  virtual bool AutoPrintChecked() const = 0;  // CHB_stampaAuto
  virtual bool PreviewChecked() const = 0;    // CHB_anteprima
  virtual double RaceMinutes() const = 0;     // EDI_tDurata, 0 for none
  virtual double RaceLaps() const = 0;        // EDI_gDurata, 0 for none

  // Antenna panels.
  virtual void SetTransponderLabel(int role, const std::string& text) = 0;
  virtual void SetAddressLabel(int role, const std::string& text) = 0;
  virtual void SetAntennaPanel(int role, const AntennaPanel& panel) = 0;

  // The race: ACT_gara, the progress bar LAB_stato and the close timer.
  virtual void SetRaceActionCaption(const std::string& caption) = 0;
  virtual void SetRaceActionTag(int tag) = 0;
  virtual void SetProgressValue(int value) = 0;
  virtual void SetProgressMaximum(int maximum) = 0;
  virtual void SetProgressText(const std::string& text) = 0;
  // Colour in blue-green-red order (0x0080FF is orange); repaints at once.
  virtual void SetProgressColour(uint32_t bgr) = 0;
  virtual void SetCloseTimerEnabled(bool enabled) = 0;  // TIM_chiudi

  virtual void SetLapColumns(const LapColumns& columns) = 0;
  // Status bar panel 2: the selected driver.
  virtual void SetSelectionText(const std::string& text) = 0;
  virtual void SetPrintActionEnabled(bool enabled) = 0;  // ACT_stampa

  // Boxes, each with one OK button unless said otherwise.
  virtual void ShowWarning(const std::string& text) = 0;
  virtual void ShowError(const std::string& text) = 0;
  // Yes and No; true for Yes.
  virtual bool AskYesNo(const std::string& text) = 0;
  // An input box; false when cancelled, else `value` holds the text typed.
  virtual bool InputBox(const std::string& caption, const std::string& prompt,
                        std::string& value) = 0;
  // The race report, through the print window.
  virtual void PrintRace(bool preview) = 0;

  // Runs `task` from the window's event loop after the current handling has
  // returned (see the invariants above).
  virtual void Defer(std::function<void()> task) = 0;
  // As Defer, once `delayMs` milliseconds have passed.
  virtual void DeferAfter(uint32_t delayMs, std::function<void()> task) = 0;
};

}  // namespace laps
