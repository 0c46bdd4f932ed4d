// The hourglass for the length of a scope, restored however the scope ends
// (a query that raises included). Scopes nest: each restores its own.
#pragma once

#include <QApplication>

namespace ui {

class WaitCursor {
 public:
  WaitCursor() { QApplication::setOverrideCursor(Qt::WaitCursor); }
  ~WaitCursor() { QApplication::restoreOverrideCursor(); }
  WaitCursor(const WaitCursor&) = delete;
  WaitCursor& operator=(const WaitCursor&) = delete;
};

}  // namespace ui
