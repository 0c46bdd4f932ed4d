// A lap grid cell painted by LapCellDelegate must look as the style's own item
// drawing paints it (with the selection rule of the flagged cell), whatever
// the text does in the cell: fits, is elided, wraps, is aligned, bold,
// coloured, selected, focused, in each style the delegate draws itself.
#include "ui/LapCellDelegate.h"

#include <gtest/gtest.h>

#include <QFontDatabase>
#include <QImage>
#include <QPainter>
#include <QStandardItemModel>
#include <QStyle>
#include <QStyleFactory>
#include <QTableView>
#include <memory>
#include <optional>

#include "ui/LapGridCells.h"

namespace {

// What the delegate painted before it drew cells itself: the style's path.
class StyleDelegate : public QStyledItemDelegate {
 public:
  using QStyledItemDelegate::QStyledItemDelegate;
  // The base class is left to do the drawing, and this override decides only whether the cell
  // still counts as selected. The option is const and shared with the other delegate, so the
  // change goes into a copy.
  void paint(QPainter* painter, const QStyleOptionViewItem& option,
             const QModelIndex& index) const override {
    QStyleOptionViewItem o(option);
    const QVariant bg = index.data(Qt::BackgroundRole);
    // Without this the selection's highlight would cover the flag colour. The background must
    // equal kErr exactly: of the cases below, "selected, flagged" loses State_Selected, while
    // "selected", on kWarning, keeps it. A cell with no background role gives an invalid variant
    // and stays as it is.
    if ((o.state & QStyle::State_Selected) && bg.isValid() &&
        bg.value<QColor>() == ui::ColourFromBgr(ui::colours::kErr))
      o.state &= ~QStyle::State_Selected;
    // The base paint fills in text, font and brushes from the index itself, so the caller's option
    // needs only geometry, state and layout settings.
    QStyledItemDelegate::paint(painter, o, index);
  }
};

// One cell to paint. Entries in the table name just the members that differ from these defaults,
// and designated initialisers must follow the declaration order, so a new member's place matters.
struct Case {
  const char* name;
  QString text;
  int width = 120;
  Qt::Alignment alignment = Qt::AlignLeft | Qt::AlignVCenter;
  QStyle::State state = QStyle::State_Enabled | QStyle::State_Active;
  bool bold = false;
  bool fixed16 = false;  // the transponder column's font
  std::optional<QColor> foreground{}, background{};
  Qt::TextElideMode elide = Qt::ElideRight;
  bool wrap = true;  // a table view's default
};

QImage Painted(const QStyledItemDelegate& delegate, const QStyleOptionViewItem& option,
               const QModelIndex& index) {
  // With the rect at (3, 2) and 120 by 22 in size, the image is 126 by 26: a margin of 3 px at the
  // sides and 2 px above and below, where anything drawn outside the cell shows up in the
  // comparison.
  QImage image(option.rect.size() + QSize(6, 4), QImage::Format_ARGB32_Premultiplied);
  // A new QImage holds undefined pixels, and those no delegate touches would make equal cells
  // differ.
  image.fill(Qt::white);
  QPainter painter(&image);
  delegate.paint(&painter, option, index);
  return image;
}

TEST(LapCellDelegate, CellsLookAsTheStylePaintsThem) {
  const QColor err = ui::ColourFromBgr(ui::colours::kErr),
               warn = ui::ColourFromBgr(ui::colours::kWarning);
  const QStyle::State on = QStyle::State_Enabled | QStyle::State_Active;
  // A blank " " is what the temperature and voltage cells show without a reading, hence its own
  // case.
  const Case cases[] = {
      {.name = "plain", .text = "Rossi"},
      {.name = "elided word", .text = "Castiglioncello", .width = 50},
      {.name = "elided in the middle",
       .text = "Castiglioncello",
       .width = 50,
       .elide = Qt::ElideMiddle},
      {.name = "wraps at a hyphen", .text = "Bartolomeo-Castiglioni", .width = 60},
      {.name = "elided without wrapping",
       .text = "Mario Rossi Bianchi",
       .width = 60,
       .wrap = false},
      {.name = "wraps to two lines", .text = "Mario Rossi Bianchi", .width = 60},
      {.name = "line break", .text = "IN\nOUT"},
      {.name = "bold and elided", .text = "Castiglioncello", .width = 60, .bold = true},
      {.name = "wraps in a time", .text = "1:01.234567", .width = 50, .bold = true},
      {.name = "right-aligned", .text = "1:01.234", .alignment = Qt::AlignRight | Qt::AlignVCenter},
      {.name = "right-aligned blank", .text = " ", .alignment = Qt::AlignRight | Qt::AlignVCenter},
      {.name = "right-aligned elided",
       .text = "12345678901",
       .width = 40,
       .alignment = Qt::AlignRight | Qt::AlignVCenter},
      {.name = "centred at the top", .text = "OUT", .alignment = Qt::AlignHCenter | Qt::AlignTop},
      {.name = "coloured text", .text = "IN", .foreground = QColor(255, 0, 0)},
      {.name = "fixed 16 px", .text = "1234567", .fixed16 = true},
      {.name = "empty on a colour", .text = "", .background = warn},
      {.name = "selected",
       .text = "Rossi",
       .state = on | QStyle::State_Selected,
       .foreground = QColor(255, 0, 0),
       .background = warn},
      {.name = "selected, flagged",
       .text = "5",
       .state = on | QStyle::State_Selected,
       .bold = true,
       .background = err},
      {.name = "selected, inactive",
       .text = "Rossi",
       .state = QStyle::State_Enabled | QStyle::State_Selected},
      {.name = "disabled", .text = "Rossi", .state = QStyle::State_None},
      {.name = "focused",
       .text = "Rossi",
       .state = on | QStyle::State_Selected | QStyle::State_HasFocus},
  };
  for (const char* styleName : {"Fusion", "Windows"}) {
    // The view does not take ownership of the style, so the style is declared first and outlives
    // it.
    std::unique_ptr<QStyle> style(QStyleFactory::create(styleName));
    ASSERT_TRUE(style) << styleName;
    QTableView view;
    view.setStyle(style.get());
    QStandardItemModel model(int(std::size(cases)), 1);
    // One delegate paints all cases of a style, so anything it keeps from one cell must not show
    // in the next.
    const ui::LapCellDelegate inPlace(nullptr, false);
    const StyleDelegate reference;
    for (int row = 0; row < int(std::size(cases)); ++row) {
      const Case& c = cases[row];
      const QModelIndex index = model.index(row, 0);
      model.setData(index, c.text, Qt::DisplayRole);
      if (c.bold || c.fixed16) {
        QFont font = c.fixed16 ? QFontDatabase::systemFont(QFontDatabase::FixedFont) : QFont();
        if (c.fixed16) font.setPixelSize(16);
        font.setBold(c.bold);
        model.setData(index, font, Qt::FontRole);
      }
      // Roles a case leaves out stay unset, so the delegates see no value rather than an invalid
      // colour.
      if (c.foreground) model.setData(index, *c.foreground, Qt::ForegroundRole);
      if (c.background) model.setData(index, *c.background, Qt::BackgroundRole);

      QStyleOptionViewItem option;
      // This also copies the view's own state and rect, so both are set after it.
      option.initFrom(&view);
      option.widget = &view;
      option.state = c.state;
      option.rect = QRect(3, 2, c.width, 22);
      // This holds because the model sets no alignment role, which would override it.
      option.displayAlignment = c.alignment;
      option.textElideMode = c.elide;
      option.features = c.wrap ? QStyleOptionViewItem::WrapText : QStyleOptionViewItem::None;
      option.showDecorationSelected =
          style->styleHint(QStyle::SH_ItemView_ShowDecorationSelected, nullptr, &view);
      const QImage want = Painted(reference, option, index);
      EXPECT_TRUE(Painted(inPlace, option, index) == want) << styleName << ", " << c.name;
      // The same cell with nothing changed: whatever was kept from the first paint must give the
      // same pixels.
      EXPECT_TRUE(Painted(inPlace, option, index) == want)
          << styleName << ", " << c.name << ", laid out before";
    }
  }
}

}  // namespace
