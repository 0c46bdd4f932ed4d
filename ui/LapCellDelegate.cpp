// LapCellDelegate; see LapCellDelegate.h.
#include "ui/LapCellDelegate.h"

#include <QAbstractScrollArea>
#include <QCache>
#include <QFont>
#include <QPainter>
#include <QPixmap>
#include <QStyle>
#include <cmath>

#include "ui/LapGridCells.h"

namespace ui {
namespace {

// What painting one cell reads, besides the row panel's own option.
struct CellKey {
  QString text;
  QFont font;
  QRgb foreground = 0, background = 0;
  bool hasForeground = false, hasBackground = false;
  int state = 0;       // the option's, as the view gave it
  int paintState = 0;  // after the selection rule
  int features = 0;
  QSize size;
  int alignment = 0;
  int elide = 0;
  bool decorationSelected = false;
  Qt::LayoutDirection direction = Qt::LeftToRight;
  qint64 palette = 0;
  const void* style = nullptr;
  qreal pixelRatio = 1;
  QRgb base = 0;

  bool operator==(const CellKey& o) const {
    return text == o.text && font == o.font && foreground == o.foreground &&
           background == o.background && hasForeground == o.hasForeground &&
           hasBackground == o.hasBackground && state == o.state && paintState == o.paintState &&
           features == o.features && size == o.size && alignment == o.alignment &&
           elide == o.elide && decorationSelected == o.decorationSelected &&
           direction == o.direction && palette == o.palette && style == o.style &&
           pixelRatio == o.pixelRatio && base == o.base;
  }
};

size_t qHash(const CellKey& k, size_t seed = 0) {
  return qHashMulti(seed, k.text, k.font, k.foreground, k.background, k.state, k.paintState,
                    k.size.width(), k.size.height(), k.palette);
}

// A colour role's value as the key keeps it; false when it is not a plain colour.
bool ColourOf(const QVariant& value, QRgb& rgba, bool& present) {
  present = value.isValid();
  if (!present) return true;
  if (value.metaType() != QMetaType::fromType<QColor>()) return false;
  rgba = value.value<QColor>().rgba();
  return true;
}

// The brush the view fills its viewport with before cells are painted.
QBrush ViewBase(const QWidget* view) {
  const auto* area = qobject_cast<const QAbstractScrollArea*>(view);
  const QWidget* port = area ? area->viewport() : view;
  return port ? port->palette().brush(port->backgroundRole()) : QBrush();
}

// True when the painter puts a pixmap's pixels on device pixels one to one.
bool CopiesExactly(const QPainter* painter) {
  const QTransform& t = painter->transform();
  if (t.type() > QTransform::TxTranslate) return false;
  return t.dx() == std::floor(t.dx()) && t.dy() == std::floor(t.dy()) &&
         painter->opacity() == 1 && painter->compositionMode() == QPainter::CompositionMode_SourceOver;
}

}  // namespace

struct LapCellDelegate::Cache {
  static constexpr int kMaxKilobytes = 8 * 1024;
  QCache<CellKey, QPixmap> pixmaps{kMaxKilobytes};
};

LapCellDelegate::LapCellDelegate(QObject* parent, bool cachePixmaps)
    : QStyledItemDelegate(parent), cache_(cachePixmaps ? std::make_unique<Cache>() : nullptr) {}

LapCellDelegate::~LapCellDelegate() = default;

void LapCellDelegate::PaintInPlace(QPainter* painter, const QStyleOptionViewItem& option,
                                   const QModelIndex& index) const {
  QStyleOptionViewItem o(option);
  const QVariant bg = index.data(Qt::BackgroundRole);
  if ((o.state & QStyle::State_Selected) && bg.isValid() &&
      bg.value<QColor>() == ColourFromBgr(colours::kErr))
    o.state &= ~QStyle::State_Selected;
  QStyledItemDelegate::paint(painter, o, index);
}

void LapCellDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option,
                            const QModelIndex& index) const {
  const QWidget* view = option.widget;
  const QBrush base = ViewBase(view);
  const qreal ratio = painter->device() ? painter->device()->devicePixelRatio() : 1;
  CellKey key;
  bool cacheable = cache_ && view && CopiesExactly(painter) && base.style() == Qt::SolidPattern &&
                   base.color().alpha() == 255 && option.rect.isValid();
  if (cacheable) {
    const QVariant bg = index.data(Qt::BackgroundRole);
    cacheable = ColourOf(bg, key.background, key.hasBackground) &&
                ColourOf(index.data(Qt::ForegroundRole), key.foreground, key.hasForeground) &&
                !index.data(Qt::DecorationRole).isValid() &&
                !index.data(Qt::CheckStateRole).isValid() &&
                !index.data(Qt::TextAlignmentRole).isValid();
    key.paintState = int(option.state);
    if ((option.state & QStyle::State_Selected) && key.hasBackground &&
        QColor::fromRgba(key.background) == ColourFromBgr(colours::kErr))
      key.paintState &= ~int(QStyle::State_Selected);
  }
  if (!cacheable) {
    PaintInPlace(painter, option, index);
    return;
  }
  const QVariant font = index.data(Qt::FontRole);
  key.text = index.data(Qt::DisplayRole).toString();
  key.font = font.isValid() ? qvariant_cast<QFont>(font).resolve(option.font) : option.font;
  key.state = int(option.state);
  key.features = int(option.features);
  key.size = option.rect.size();
  key.alignment = int(option.displayAlignment);
  key.elide = int(option.textElideMode);
  key.decorationSelected = option.showDecorationSelected;
  key.direction = option.direction;
  key.palette = option.palette.cacheKey();
  key.style = view->style();
  key.pixelRatio = ratio;
  key.base = base.color().rgba();

  const QPixmap* pixmap = cache_->pixmaps.object(key);
  if (pixmap == nullptr) {
    auto drawn = std::make_unique<QPixmap>(option.rect.size() * ratio);
    drawn->setDevicePixelRatio(ratio);
    {
      QPainter p(drawn.get());
      p.fillRect(QRect(QPoint(), option.rect.size()), base);
      QStyleOptionViewItem at(option);
      at.rect.moveTo(0, 0);
      // The view paints the row panel before the cell; the copy covers both.
      view->style()->drawPrimitive(QStyle::PE_PanelItemViewRow, &at, &p, view);
      PaintInPlace(&p, at, index);
    }
    pixmap = drawn.get();
    const qint64 kilobytes = qint64(drawn->width()) * drawn->height() * 4 / 1024 + 1;
    if (!cache_->pixmaps.insert(key, drawn.release(), kilobytes)) {
      PaintInPlace(painter, option, index);  // larger than the whole cache
      return;
    }
  }
  painter->drawPixmap(option.rect.topLeft(), *pixmap);
}

}  // namespace ui
