// The print window as the main window calls it. The print window itself is
// built elsewhere; until it exists the program runs with none, and nothing
// is printed.
#pragma once

#include <string>

namespace platform {
class MessageTarget;
}

namespace ui {

class PrintWindow {
 public:
  virtual ~PrintWindow() = default;
  // The race report; `preview` shows it first.
  virtual void PrintRace(bool preview) = 0;
  // The print dialog, modal, in a mode (0 laps, 1 drivers, ...).
  virtual void ShowModal(int printMode) = 0;
  virtual void PrintToday() = 0;
  virtual void SetReportFiles() = 0;
  virtual void EditReportTemplate() = 0;
  // Receives the transponder prints of other copies (message 1026).
  virtual platform::MessageTarget* Target() = 0;
};

}  // namespace ui
