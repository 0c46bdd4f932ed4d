// LapGridScrollBars: keeps the last paintings of a grid's scroll bars (a
// few looks each) and copies one back while nothing a bar shows differs from
// it. Repaints of the
// widgets around a bar (the status bar, the grid's header, every passing)
// reach the bars far more often than the bars change, and drawing a bar in
// the style costs far more than copying it.
// - The key is everything the bar's drawing reads: size, orientation, the
//   places of its parts as the style lays them out (slider, groove, pages,
//   arrows), whether it has a range and whether its value or slider is at an
//   end, inverted appearance, direction, enabled and active state, palette,
//   style and pixel ratio. Range, value and steps count only through those,
//   so a long table's bar, whose slider does not move as rows are added,
//   keeps its copy. A bar under the pointer or with its slider held paints
//   in place (its hover and pressed parts are not in the key).
// - The copy is drawn by the style as the bar draws itself at rest, into a
//   transparent pixmap, so it holds exactly what painting in place gives.
#pragma once

#include <QObject>
#include <memory>

class QScrollBar;

namespace ui {

class LapGridScrollBars : public QObject {
 public:
  // Watches the bars' paints; both stay owned by their scroll area.
  LapGridScrollBars(QScrollBar* horizontal, QScrollBar* vertical, QObject* parent);
  ~LapGridScrollBars() override;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  struct Copy;
  Copy* CopyOf(QObject* bar);
  std::unique_ptr<Copy[]> copies_;  // two: horizontal, vertical
};

}  // namespace ui
