// LapCellDelegate: paints a lap grid's cells. A selected row keeps the
// selection colour, except the cell a weak reading flags, which keeps its own.
// A cell is drawn once into a pixmap and then copied while what it shows is
// unchanged, because laps inserted at the top move every visible row and the
// grid repaints them all: the same cells come back one row lower.
// - The pixmap holds exactly what painting in place gives: the view's base,
//   the row panel the view draws first, then the styled item on top.
// - Its key is everything the drawing reads: text, font, colours, state,
//   features, size, alignment, elide mode, palette and style; a change of any
//   of them is a new key, so the cache never needs clearing for correctness.
// - Only a painter with an integer translation and no other transform copies
//   pixmaps; anything else (or a brush that is not a plain colour) paints in place.
#pragma once

#include <QStyledItemDelegate>
#include <memory>

namespace ui {

class LapCellDelegate : public QStyledItemDelegate {
 public:
  // `cachePixmaps` false paints every cell in place (what the cache must match).
  explicit LapCellDelegate(QObject* parent, bool cachePixmaps = true);
  ~LapCellDelegate() override;

  void paint(QPainter* painter, const QStyleOptionViewItem& option,
             const QModelIndex& index) const override;

 private:
  struct Cache;
  void PaintInPlace(QPainter* painter, const QStyleOptionViewItem& option,
                    const QModelIndex& index) const;
  std::unique_ptr<Cache> cache_;  // nullptr: no caching
};

}  // namespace ui
