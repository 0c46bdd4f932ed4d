// RaceBar; see RaceBar.h. The fill covers value / maximum of the width,
// clamped to the bar; the caption is drawn as plain text over it.
#include "ui/RaceBar.h"

#include <QPainter>
#include <algorithm>

namespace ui {

RaceBar::RaceBar(QWidget* parent) : QWidget(parent) {
  setObjectName("LAB_stato");
  setMinimumHeight(24);
}

void RaceBar::SetText(const QString& text) {
  text_ = text;
  update();
}

void RaceBar::SetValue(int value) {
  value_ = value;
  update();
}

void RaceBar::SetMaximum(int maximum) {
  maximum_ = maximum;
  update();
}

void RaceBar::SetFill(const QColor& colour) {
  fill_ = colour;
  repaint();
}

void RaceBar::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.fillRect(rect(), palette().base());
  if (maximum_ > 0 && value_ > 0) {
    const double part = std::clamp(double(value_) / maximum_, 0.0, 1.0);
    p.fillRect(QRect(0, 0, int(width() * part), height()), fill_);
  }
  p.setPen(palette().text().color());
  p.drawRect(rect().adjusted(0, 0, -1, -1));
  p.drawText(rect(), Qt::AlignCenter | Qt::TextSingleLine, text_);
}

}  // namespace ui
