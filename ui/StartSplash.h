// The start-up window (TfStartApp): a frameless picture shown while the data
// module and the windows are made, kept at least kMinimumMs from the start
// tick. The picture is painted by the window itself.
#pragma once

#include <QWidget>
#include <cstdint>

namespace ui {

class TfStartApp : public QWidget {
 public:
  static constexpr uint32_t kMinimumMs = 3000;

  explicit TfStartApp(QWidget* parent = nullptr);

  // Shows it centred and paints it at once, before anything else loads.
  void ShowNow();

 protected:
  void paintEvent(QPaintEvent* event) override;
};

// How long the start must still wait so the splash stays kMinimumMs from
// `startTick` (unsigned tick difference; 0 once that has passed).
uint32_t SplashRestMs(uint32_t startTick, uint32_t nowTick);

}  // namespace ui
