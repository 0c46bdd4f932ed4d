// LapGridScrollBars; see LapGridScrollBars.h.
#include "ui/LapGridScrollBars.h"

#include <QEvent>
#include <QPainter>
#include <QPixmap>
#include <QScrollBar>
#include <QStyle>
#include <QStyleOptionSlider>
#include <tuple>

namespace ui {

namespace {

// What a bar's drawing reads, besides hover and press.
struct BarKey {
  QSize size;
  int orientation = 0, minimum = 0, maximum = 0, value = 0, position = 0, pageStep = 0, singleStep = 0;
  bool inverted = false, enabled = false, active = false;
  int direction = 0;
  qint64 palette = 0;
  const QStyle* style = nullptr;
  qreal ratio = 0;

  auto Tied() const {
    return std::tie(size, orientation, minimum, maximum, value, position, pageStep, singleStep, inverted,
                    enabled, active, direction, palette, style, ratio);
  }
  bool operator==(const BarKey& o) const { return Tied() == o.Tied(); }
};

BarKey KeyOf(const QScrollBar& bar) {
  return {bar.size(),          bar.orientation(),         bar.minimum(),       bar.maximum(),
          bar.value(),         bar.sliderPosition(),      bar.pageStep(),      bar.singleStep(),
          bar.invertedAppearance(), bar.isEnabled(),      bar.isActiveWindow(), bar.layoutDirection(),
          bar.palette().cacheKey(), bar.style(),          bar.devicePixelRatioF()};
}

// Reaches the bar's protected initStyleOption.
struct OptionOpener : QScrollBar {
  static void Fill(const QScrollBar& bar, QStyleOptionSlider* option) { (bar.*(&OptionOpener::initStyleOption))(option); }
};

// The style option the bar paints itself with, at rest.
QStyleOptionSlider OptionAtRest(const QScrollBar& bar) {
  QStyleOptionSlider option;
  OptionOpener::Fill(bar, &option);
  option.subControls = QStyle::SC_All;
  option.activeSubControls = QStyle::SC_None;
  return option;
}

}  // namespace

struct LapGridScrollBars::Copy {
  QScrollBar* bar = nullptr;
  BarKey key;
  QPixmap pixmap;
};

LapGridScrollBars::LapGridScrollBars(QScrollBar* horizontal, QScrollBar* vertical, QObject* parent)
    : QObject(parent), copies_(std::make_unique<Copy[]>(2)) {
  copies_[0].bar = horizontal;
  copies_[1].bar = vertical;
  for (QScrollBar* bar : {horizontal, vertical}) bar->installEventFilter(this);
}

LapGridScrollBars::~LapGridScrollBars() = default;

LapGridScrollBars::Copy* LapGridScrollBars::CopyOf(QObject* bar) {
  for (int i = 0; i < 2; ++i)
    if (copies_[i].bar == bar) return &copies_[i];
  return nullptr;
}

bool LapGridScrollBars::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() != QEvent::Paint) return false;
  Copy* copy = CopyOf(watched);
  if (copy == nullptr) return false;
  QScrollBar& bar = *copy->bar;
  if (bar.underMouse() || bar.isSliderDown()) {
    copy->pixmap = QPixmap();
    return false;
  }
  const BarKey key = KeyOf(bar);
  if (copy->pixmap.isNull() || !(key == copy->key)) {
    QPixmap pixmap(bar.size() * key.ratio);
    pixmap.setDevicePixelRatio(key.ratio);
    pixmap.fill(Qt::transparent);
    const QStyleOptionSlider option = OptionAtRest(bar);
    QPainter painter(&pixmap);
    bar.style()->drawComplexControl(QStyle::CC_ScrollBar, &option, &painter, &bar);
    painter.end();
    copy->pixmap = pixmap;
    copy->key = key;
  }
  QPainter painter(&bar);
  painter.drawPixmap(0, 0, copy->pixmap);
  return true;
}

}  // namespace ui
