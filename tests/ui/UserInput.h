// What a user's hand does to a widget, as the events Qt gives it: presses,
// releases, clicks, double clicks and moves at a point of the widget.
#pragma once

#include <QApplication>
#include <QMouseEvent>
#include <QWidget>

namespace uitest {

inline void SendMouse(QWidget* w, QEvent::Type type, QPoint at, Qt::MouseButton button,
                      Qt::MouseButtons held) {
  QMouseEvent e(type, QPointF(at), QPointF(w->mapToGlobal(at)), button, held, Qt::NoModifier);
  QApplication::sendEvent(w, &e);
}

inline void Press(QWidget* w, QPoint at, Qt::MouseButton button = Qt::LeftButton) {
  SendMouse(w, QEvent::MouseButtonPress, at, button, button);
}

inline void Release(QWidget* w, QPoint at, Qt::MouseButton button = Qt::LeftButton) {
  SendMouse(w, QEvent::MouseButtonRelease, at, button, Qt::NoButton);
}

inline void Click(QWidget* w, QPoint at, Qt::MouseButton button = Qt::LeftButton) {
  Press(w, at, button);
  Release(w, at, button);
}

inline void DoubleClick(QWidget* w, QPoint at) {
  Click(w, at);
  SendMouse(w, QEvent::MouseButtonDblClick, at, Qt::LeftButton, Qt::LeftButton);
  Release(w, at);
}

// Moves over a point, as a hand on the way there does (`steps` events).
inline void MoveTo(QWidget* w, QPoint at, int steps = 8) {
  for (int i = steps; i > 0; --i)
    SendMouse(w, QEvent::MouseMove, at + QPoint(0, i % 2), Qt::NoButton, Qt::NoButton);
}

}  // namespace uitest
