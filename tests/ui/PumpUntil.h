// Turns the window thread's event loop until a condition holds; the bound
// only tells a hang from progress.
#pragma once

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>

namespace uitest {

template <class Pred>
void PumpUntil(Pred pred) {
  QElapsedTimer t;
  t.start();
  while (!pred()) {
    ASSERT_LT(t.elapsed(), 20000) << "no progress";
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  }
}

}  // namespace uitest
