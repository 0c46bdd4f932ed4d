// See DiscoveryTree.h. A top-level row spans both columns; its delegate paints
// the gradient, the icon and the title runs itself, so no text is ever given
// to a markup renderer.
#include "ui/DiscoveryTree.h"

#include <QApplication>
#include <QHeaderView>
#include <QLinearGradient>
#include <QPainter>
#include <QStyle>
#include <QStyledItemDelegate>

#include "platform/TextEncoding.h"
#include "ui/TextFormat.h"

namespace ui {
namespace {

// Shows decoder nodes in a two-column tree, one top-level row per node with its details beneath.
// ShowNodes stores the nodes in the tree and builds the items from them; when a row is painted,
// the delegate asks NodeOf for the stored node and draws the title from that, not from the item's
// text. Detail rows have no node and get the standard painting. This rests on top-level row i
// standing for nodes_[i], so items and nodes must change together.
class TitleDelegate : public QStyledItemDelegate {
 public:
  explicit TitleDelegate(TDiscoveryTree* tree) : QStyledItemDelegate(tree), tree_(tree) {}

  void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override {
    const TDiscoveryNode* node = tree_->NodeOf(index);
    if (node == nullptr) {
      QStyledItemDelegate::paint(painter, option, index);
      return;
    }
    painter->save();
    const QRect r = option.rect;
    QLinearGradient gradient(r.topLeft(), r.bottomLeft());
    gradient.setColorAt(0, node->outsideColours ? QColor(255, 255, 0) : QColor(0, 255, 0));
    gradient.setColorAt(1, node->outsideColours ? QColor(255, 0, 0) : QColor(0, 128, 0));
    painter->fillRect(r, gradient);
    int x = r.left() + 2;
    if (node->stateIndex == 1) {
      // The icon is a square one pixel short of the row at top and bottom. In a row 20 high
      // starting at 0, side is 18 and the title moves from x = 2 to x = 22.
      const int side = r.height() - 2;
      QApplication::style()->standardIcon(QStyle::SP_MessageBoxWarning).paint(painter, x, r.top() + 1, side, side);
      x += side + 2;
    }
    painter->setPen(Qt::black);
    for (const TTitleRun& run : node->title) {
      // Each run starts again from the row's own font, so one run's bold does not carry over to
      // the next.
      QFont font = option.font;
      font.setBold(run.bold);
      painter->setFont(font);
      const QString text = Shown(run.text);
      painter->drawText(QRect(x, r.top(), r.right() - x, r.height()), Qt::AlignVCenter | Qt::TextSingleLine, text);
      // Measured with the font just used for drawing, as bold text is wider and the next run would
      // otherwise overlap it.
      x += QFontMetrics(font).horizontalAdvance(text);
    }
    painter->restore();
  }

 private:
  TDiscoveryTree* tree_;
};

}  // namespace

TDiscoveryTree::TDiscoveryTree(QWidget* parent) : QTreeWidget(parent) {
  setColumnCount(2);
  header()->hide();
  setRootIsDecorated(false);  // a decoder's row starts at the left edge
  // The view does not take ownership of a delegate; the tree passed as its parent deletes it.
  setItemDelegate(new TitleDelegate(this));
  setSelectionMode(QAbstractItemView::NoSelection);
}

// The pointer goes into nodes_ and holds only until ShowNodes next replaces them.
const TDiscoveryNode* TDiscoveryTree::NodeOf(const QModelIndex& index) const {
  if (!index.isValid() || index.parent().isValid()) return nullptr;
  const int row = index.row();
  return row >= 0 && static_cast<size_t>(row) < nodes_.size() ? &nodes_[row] : nullptr;
}

void TDiscoveryTree::ShowNodes(std::vector<TDiscoveryNode> nodes) {
  setUpdatesEnabled(false);
  clear();
  nodes_ = std::move(nodes);
  for (const TDiscoveryNode& node : nodes_) {
    auto* top = new QTreeWidgetItem(this);
    top->setText(0, Shown(node.TitleText()));  // plain text for tools; the delegate paints it
    // Takes effect only on an item already in a tree, which the constructor above sees to.
    top->setFirstColumnSpanned(true);
    for (const TDiscoveryChild& child : node.children) {
      auto* item = new QTreeWidgetItem(top);
      item->setText(0, Shown(child.label));
      item->setText(1, Shown(child.value));
      QFont font = item->font(1);
      font.setBold(child.bold);
      item->setFont(1, font);
    }
  }
  expandAll();
  // Comes after expandAll because rows under a collapsed parent are not measured, and the labels
  // in column 0 belong to such rows.
  resizeColumnToContents(0);
  setUpdatesEnabled(true);
}

}  // namespace ui
