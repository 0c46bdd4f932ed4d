/*
 * Appends a fixed tail to Qt's generic data location; no folder is created here.
 */
#include "laps/DataFolders.h"

#include <QStandardPaths>

namespace laps {

namespace {
std::string UnderDataLocation(const char* tail) {
  const QString base = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
  // Without this test the bare tail would name a folder under the root.
  if (base.isEmpty()) return {};
  return base.toStdString() + tail;
}
}  // namespace

std::string DataFolder() { return UnderDataLocation("/Tarnquil/KorvexSplindar/"); }

std::string DefaultArchiveFolder() { return UnderDataLocation("/Tarnquil/Korvex5/"); }

}  // namespace laps
