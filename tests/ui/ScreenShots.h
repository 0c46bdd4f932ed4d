// Pictures of windows for a person to look at: when KORVEX_SHOTS names a
// folder, a widget is saved there as NAME.png (nothing is written otherwise).
// The tests never compare these pictures.
#pragma once

#include <QDir>
#include <QPixmap>
#include <QString>
#include <QWidget>
#include <cstdlib>

namespace uitest {

inline void SaveShot(QWidget& widget, const char* name) {
  const char* folder = std::getenv("KORVEX_SHOTS");
  if (folder == nullptr || *folder == '\0') return;
  QDir().mkpath(folder);
  widget.grab().save(QString(folder) + "/" + name + ".png");
}

}  // namespace uitest
