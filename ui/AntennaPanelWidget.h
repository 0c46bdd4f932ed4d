// AntennaPanelWidget: one timing loop's small panel (PAN_rx1..5) on the right
// of the main window: noise, input, temperature, last transponder and port
// of its decoder, its role number and the satellite mark. Every text shown
// comes from a decoder and is shown as plain text; the hint is escaped.
// Its Tag is the role minus 1; a mouse press is reported with that Tag.
#pragma once

#include <QLabel>
#include <QWidget>
#include <array>

#include "laps/LapWindow.h"

namespace ui {

class AntennaPanelWidget : public QWidget {
  Q_OBJECT

 public:
  // Wide enough for a port like "127.0.0.1:54031" or "Com. /dev/ttyUSB0".
  static constexpr int kWidth = 112;

  AntennaPanelWidget(int role, QWidget* parent = nullptr);

  int Tag() const { return role_ - 1; }
  void SetPanel(const laps::AntennaPanel& panel);
  void SetTransponder(const QString& text);
  void SetAddress(const QString& text);

  QLabel* Noise() const { return values_[0]; }
  QLabel* Input() const { return values_[1]; }
  QLabel* Temp() const { return values_[2]; }
  QLabel* Transp() const { return values_[3]; }
  QLabel* Addr() const { return values_[4]; }
  QLabel* Satellite() const { return satellite_; }

 signals:
  void pressed(int tag, Qt::MouseButton button);

 protected:
  void mousePressEvent(QMouseEvent* event) override;

 private:
  int role_;
  std::array<QLabel*, 5> values_{};
  QLabel* satellite_;
};

// A label that never reads its text as markup.
QLabel* PlainLabel(const QString& text, QWidget* parent);

}  // namespace ui
