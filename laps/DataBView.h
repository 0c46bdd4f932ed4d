// What the data module shows in the main window: status panel 0, the notice
// panel, the progress bar of long queries and the wait cursor. The main window
// implements it; while the module has none, nothing is shown.
#pragma once

#include <string>

namespace laps {

// The status panel of notices the operator should see without a box: a
// client copy that does not follow its master, P3 decoders without their
// authentication key. An empty text clears it.
inline constexpr int kNoticePanel = 5;

class IDataBView {
 public:
  virtual ~IDataBView() = default;
  virtual void ShowStatusText(int panel, const std::string& text) = 0;
  // textMode 2 shows the percentage; 0 hides the text.
  virtual void ShowProgress(int textMode, int percent) = 0;
  virtual void HideProgress() = 0;
  virtual void SetWaitCursor(bool wait) = 0;
};

}  // namespace laps
