// LapGridScrollBars; see LapGridScrollBars.h.
#include "ui/LapGridScrollBars.h"

#include <QEvent>
#include <QPainter>
#include <QPixmap>
#include <QScrollBar>
#include <QStyle>
#include <QStyleOptionSlider>
#include <algorithm>
#include <array>
#include <tuple>
#include <utility>
#include <vector>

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

// A bar's last few looks, the latest first. A grid that follows its current
// record swings between the top (each new lap) and the lap being timed
// further down (each intermediate), so its bar takes turns between two looks.
struct LapGridScrollBars::Copy {
  static constexpr size_t kLooks = 4;
  struct Look {
    BarKey key;
    QPixmap pixmap;
  };
  QScrollBar* bar = nullptr;
  std::vector<Look> looks;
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
    copy->looks.clear();
    return false;
  }
  const QStyleOptionSlider option = OptionAtRest(bar);
  const BarKey key = KeyOf(bar, option);
  std::vector<Copy::Look>& looks = copy->looks;
  auto look = std::find_if(looks.begin(), looks.end(), [&key](const Copy::Look& l) { return l.key == key; });
  if (look == looks.end()) {
    QPixmap pixmap(bar.size() * key.ratio);
    pixmap.setDevicePixelRatio(key.ratio);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    bar.style()->drawComplexControl(QStyle::CC_ScrollBar, &option, &painter, &bar);
    painter.end();
    if (looks.size() == Copy::kLooks) looks.pop_back();
    looks.insert(looks.begin(), Copy::Look{key, std::move(pixmap)});
  } else {
    std::rotate(looks.begin(), look, look + 1);
  }
  QPainter painter(&bar);
  painter.drawPixmap(0, 0, looks.front().pixmap);
  return true;
}

}  // namespace ui
