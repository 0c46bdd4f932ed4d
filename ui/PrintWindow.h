// The print window as the rest of the program calls it: the main window, its
// actions and the settings dialog. Without one (tests, a window not built)
// nothing is printed.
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
  // The print dialog, modal, in a mode (0 laps, 1 best laps).
  virtual void ShowModal(int printMode) = 0;
  virtual void PrintToday() = 0;
  // The report templates are read from `folder`; "" is the data module's
  // report folder.
  virtual void SetReportFiles(const std::string& folder) = 0;
  // Opens the designer on the template of `report` (its component name,
  // "FRX_giri" ...) in `folder`; an unknown name opens nothing.
  virtual void EditReportTemplate(const std::string& report, const std::string& folder) = 0;
  // Receives the scanner's transponder prints (message 1026).
  virtual platform::MessageTarget& Target() = 0;
  // Its texts again, after the program's language changed.
  virtual void ApplyLanguage() {}
};

}  // namespace ui
