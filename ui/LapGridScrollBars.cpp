// LapGridScrollBars; see LapGridScrollBars.h.
#include "ui/LapGridScrollBars.h"

#include <QEvent>
#include <QPainter>
#include <QPixmap>
#include <QScrollBar>
#include <QStyle>
#include <QStyleOptionSlider>
#include <array>
#include <tuple>

namespace ui {

namespace {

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

// What a bar's drawing reads, besides hover and press. The range, value and
// steps reach the drawing as the places of the slider, the groove, the pages
// and the arrows (and whether the value is at an end), so those stand for
// them: a long table's bar keeps its look while rows are added, and its copy
// serves on.
struct BarKey {
  QSize size;
  int orientation = 0;
  std::array<QRect, 6> parts;
  bool empty = false;  // no range
  int ends = 0;        // value, then slider position, at the minimum or the maximum: 4 bits
  bool inverted = false, enabled = false, active = false;
  int direction = 0;
  qint64 palette = 0;
  const QStyle* style = nullptr;
  qreal ratio = 0;

  auto Tied() const {
    return std::tie(size, orientation, parts, empty, ends, inverted, enabled, active, direction,
                    palette, style, ratio);
  }
  bool operator==(const BarKey& o) const { return Tied() == o.Tied(); }
};

BarKey KeyOf(const QScrollBar& bar, const QStyleOptionSlider& option) {
  static constexpr QStyle::SubControl kParts[] = {QStyle::SC_ScrollBarSlider,  QStyle::SC_ScrollBarGroove,
                                                  QStyle::SC_ScrollBarAddLine, QStyle::SC_ScrollBarSubLine,
                                                  QStyle::SC_ScrollBarAddPage, QStyle::SC_ScrollBarSubPage};
  const int ends = (bar.value() == bar.minimum()) | (bar.value() == bar.maximum()) << 1 |
                   (bar.sliderPosition() == bar.minimum()) << 2 | (bar.sliderPosition() == bar.maximum()) << 3;
  BarKey key{bar.size(),          bar.orientation(),      {},
             bar.minimum() == bar.maximum(), ends,
             bar.invertedAppearance(), bar.isEnabled(), bar.isActiveWindow(), bar.layoutDirection(),
             bar.palette().cacheKey(), bar.style(), bar.devicePixelRatioF()};
  for (size_t i = 0; i < key.parts.size(); ++i)
    key.parts[i] = bar.style()->subControlRect(QStyle::CC_ScrollBar, &option, kParts[i], &bar);
  return key;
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
  const QStyleOptionSlider option = OptionAtRest(bar);
  const BarKey key = KeyOf(bar, option);
  if (copy->pixmap.isNull() || !(key == copy->key)) {
    QPixmap pixmap(bar.size() * key.ratio);
    pixmap.setDevicePixelRatio(key.ratio);
    pixmap.fill(Qt::transparent);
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
