// LapCellDelegate: paints a lap grid's cells. A selected row keeps the
// selection colour, except the cell a weak reading flags, which keeps its own.
// A cell is drawn once into an image and then copied while what it shows is
// unchanged, because laps inserted at the top move every visible row and the
// grid repaints them all: the same cells come back one row lower.
// - The image holds exactly what painting in place gives: the view's base,
//   the row panel the view draws first, then the styled item on top.
// - Its key is everything the drawing reads: text, font, colours, state,
//   features, size, alignment, elide mode, palette and style; a change of any
//   of them is a new key, so the cache never needs clearing for correctness.
// - Images the cache lets go are drawn over for new cells of their size.
// - Only a painter with an integer translation and no other transform copies
//   images; anything else (or a brush that is not a plain colour) paints in place.
// - Painting a cell draws what the style's item drawing draws, but lays its
//   text out once (the style lays it out several times per cell) and keeps
//   the laid-out texts, as names and numbers come back in new rows. This holds
//   for styles that draw items with the common item drawing (checked by class)
//   and select a cell whole, and for a one-line plain text cell without focus
//   in a left-to-right layout; any other cell goes through the style.
#pragma once

#include <QStyledItemDelegate>
#include <memory>

namespace ui {

class LapCellDelegate : public QStyledItemDelegate {
 public:
  static constexpr int kCacheKilobytes = 8 * 1024;

  // `cachePixmaps` false paints every cell in place (what the cache must match).
  explicit LapCellDelegate(QObject* parent, bool cachePixmaps = true,
                           int cacheKilobytes = kCacheKilobytes);
  ~LapCellDelegate() override;

  void paint(QPainter* painter, const QStyleOptionViewItem& option,
             const QModelIndex& index) const override;

 private:
  struct Cache;
  struct Texts;
  struct CellData;
  void PaintInPlace(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index,
                    const CellData& cell) const;
  std::unique_ptr<Cache> cache_;  // nullptr: no caching
  std::unique_ptr<Texts> texts_;
};

}  // namespace ui
