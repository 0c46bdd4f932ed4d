// LapCellDelegate; see LapCellDelegate.h.
#include "ui/LapCellDelegate.h"

#include <sys/mman.h>

#include <QAbstractScrollArea>
#include <QApplication>
#include <QCache>
#include <QFont>
#include <QFontMetrics>
#include <QPainter>
#include <QImage>
#include <QPixmap>
#include <QStyle>
#include <QTextLayout>
#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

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

// True when the painter puts an image's pixels on device pixels one to one.
bool CopiesExactly(const QPainter* painter) {
  const QTransform& t = painter->transform();
  if (t.type() > QTransform::TxTranslate) return false;
  return t.dx() == std::floor(t.dx()) && t.dy() == std::floor(t.dy()) &&
         painter->opacity() == 1 && painter->compositionMode() == QPainter::CompositionMode_SourceOver;
}

// Styles that draw an item view cell with the common item drawing: the cell's
// panel, then its text laid out in the text's rectangle less the focus frame
// margin. That rectangle is the whole cell when the selection covers the whole
// cell; otherwise it fits the text, and only the style knows it.
bool DrawsCommonItems(const QStyle* style) {
  const char* name = style->metaObject()->className();
  return std::strcmp(name, "QFusionStyle") == 0 || std::strcmp(name, "QWindowsStyle") == 0 ||
         std::strcmp(name, "QCommonStyle") == 0;
}

// What laying a cell's text out reads.
struct TextKey {
  QString text;
  QFont font;
  QSize size;  // of the text's rectangle
  int alignment = 0;
  int elide = 0;
  bool wrap = false;

  bool operator==(const TextKey& o) const {
    return text == o.text && font == o.font && size == o.size && alignment == o.alignment &&
           elide == o.elide && wrap == o.wrap;
  }
};

size_t qHash(const TextKey& k, size_t seed = 0) {
  return qHashMulti(seed, k.text, k.font, k.size.width(), k.size.height(), k.alignment);
}

// A text laid out in one line, elided to its rectangle, and where the style
// puts that line below the rectangle's top; no layout when the style shows
// the text otherwise (more lines, a line above the rectangle, a text with
// variants) and must draw it itself.
struct LaidText {
  std::optional<QTextLayout> layout;
  int top = 0;
};

// Lays a text out as the style does, line after line in the given width;
// false when that gives more than one line.
bool LayOutOneLine(QTextLayout& layout, const QTextOption& option, int width) {
  layout.setTextOption(option);
  layout.setCacheEnabled(true);  // keeps the shaped glyphs for every later draw
  layout.beginLayout();
  QTextLine line = layout.createLine();
  bool one = line.isValid();
  if (one) {
    line.setLineWidth(width);
    line.setPosition(QPointF(0, 0));
    one = !layout.createLine().isValid();
  }
  layout.endLayout();
  return one;
}

// The text the style draws for `key`: the whole text when it fits the width,
// else the text elided, placed by the height of the whole text's line.
std::unique_ptr<LaidText> LayOut(const TextKey& key, Qt::LayoutDirection direction) {
  auto laid = std::make_unique<LaidText>();
  if (key.text.contains(QChar(0x9C))) return laid;
  QTextOption option;
  option.setWrapMode(key.wrap ? QTextOption::WordWrap : QTextOption::ManualWrap);
  option.setTextDirection(direction);
  option.setAlignment(QStyle::visualAlignment(direction, Qt::Alignment(key.alignment)));
  const int width = key.size.width();
  QTextLayout& whole = laid->layout.emplace(key.text, key.font);
  if (!LayOutOneLine(whole, option, width)) {
    laid->layout.reset();
    return laid;
  }
  const QTextLine line = whole.lineAt(0);
  const QRect box =
      QStyle::alignedRect(Qt::LayoutDirectionAuto, Qt::Alignment(key.alignment),
                          whole.boundingRect().size().toSize(), QRect(QPoint(), key.size));
  laid->top = box.top();
  if (line.height() + box.top() <= 0) {
    laid->layout.reset();
  } else if (line.naturalTextWidth() > width) {
    const QString elided =
        QFontMetrics(key.font).elidedText(key.text, Qt::TextElideMode(key.elide), width);
    if (!LayOutOneLine(laid->layout.emplace(elided, key.font), option, width)) laid->layout.reset();
  }
  return laid;
}

}  // namespace

// What the model gives a cell, read once per paint: its data() is not free,
// and the style's path would read every role again.
struct LapCellDelegate::CellData {
  QVariant background, foreground, font, display;
  bool plain = true;  // no decoration, check state or alignment of its own
};

struct LapCellDelegate::Texts {
  static constexpr int kMaxTexts = 4096;
  QCache<TextKey, LaidText> laid{kMaxTexts};
};

// The images of the cells drawn lately. New laps bring new cells at every
// repaint and push the oldest out; an image pushed out is kept as a spare and
// the next cell of its size is drawn into it. Cells are drawn into one
// scratch image and copied into theirs: a painter on a fresh image makes a
// paint engine for it, and a heap block per cell, from a heap the database
// work leaves fragmented, took longer than drawing the cell; so while the
// cache fills, cells take their room in turn from large blocks instead.
struct LapCellDelegate::Cache {
  static constexpr size_t kMaxSpares = 64;
  static constexpr size_t kAlign = 64;
  static constexpr size_t kMaxUnusedBytes = size_t{16} << 20;

  class Entry {
   public:
    Entry(QImage image, std::vector<QImage>& spares) : image_(std::move(image)), spares_(spares) {}
    ~Entry() {
      if (spares_.size() < kMaxSpares) spares_.push_back(std::move(image_));
    }
    Entry(const Entry&) = delete;
    Entry& operator=(const Entry&) = delete;
    const QImage& Image() const { return image_; }
    QImage& Image() { return image_; }

   private:
    QImage image_;
    std::vector<QImage>& spares_;
  };

  // Blocks of an eighth of the cache, of 64 KB to 1 MB, up to twice the cache
  // in all: a cell pushed out when the spares are full leaves its room unused.
  explicit Cache(int kilobytes)
      : blockSize(std::clamp(size_t(kilobytes) * 1024 / 8, size_t{64} << 10, size_t{1} << 20)),
        maxBlockBytes(2 * size_t(kilobytes) * 1024),
        images(kilobytes) {}

  // An image of that size in device pixels, at that ratio, in the format a
  // pixmap of the screen has; what it holds is left over from an earlier cell.
  QImage Blank(const QSize& size, qreal ratio) {
    for (auto spare = spares.begin(); spare != spares.end(); ++spare) {
      if (spare->size() == size && spare->devicePixelRatio() == ratio) {
        QImage reused = std::move(*spare);
        *spare = std::move(spares.back());
        spares.pop_back();
        return reused;
      }
    }
    const QImage::Format format = Format();
    const qsizetype line =
        (qsizetype(size.width()) * QImage::toPixelFormat(format).bitsPerPixel() + 31) / 32 * 4;
    const size_t bytes = (size_t(line) * size.height() + kAlign - 1) / kAlign * kAlign;
    QImage made;
    if (bytes > blockLeft && bytes <= blockSize && blockBytes + blockSize <= maxBlockBytes) {
      Block block = TakeBlock(blockSize);
      if (block.Data()) {
        blockNext = block.Data();
        blockLeft = blockSize;
        blockBytes += blockSize;
        blocks.push_back(std::move(block));
      }
    }
    if (bytes <= blockLeft) {
      made = QImage(blockNext, size.width(), size.height(), line, format);
      blockNext += bytes;
      blockLeft -= bytes;
    } else {
      made = QImage(size, format);
    }
    made.setDevicePixelRatio(ratio);
    return made;
  }

  // The scratch image, at least that large, at that ratio.
  QImage& Scratch(const QSize& size, qreal ratio) {
    if (scratch.width() < size.width() || scratch.height() < size.height())
      scratch = QImage(size.expandedTo(scratch.size()), Format());
    scratch.setDevicePixelRatio(ratio);
    return scratch;
  }

  // What a pixmap drawn on holds its pixels as (opaque, for the screen).
  QImage::Format Format() {
    if (format == QImage::Format_Invalid) format = QPixmap(1, 1).toImage().format();
    return format;
  }

  // Room for cells, mapped in whole at once: touching fresh pages one by
  // one as cells are drawn cost a fault each.
  class Block {
   public:
    explicit Block(size_t bytes) : bytes_(bytes) {
      void* at = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
      if (at != MAP_FAILED) data_ = static_cast<uchar*>(at);
    }
    ~Block() {
      if (data_) ::munmap(data_, bytes_);
    }
    Block(Block&& o) noexcept : data_(std::exchange(o.data_, nullptr)), bytes_(o.bytes_) {}
    Block& operator=(Block&& o) noexcept {
      std::swap(data_, o.data_);
      std::swap(bytes_, o.bytes_);
      return *this;
    }
    uchar* Data() const { return data_; }  // nullptr: none could be mapped
    size_t Bytes() const { return bytes_; }

   private:
    uchar* data_ = nullptr;
    size_t bytes_;
  };

  // The blocks of caches that went, for the next (a window made again): their
  // pages are in already. Up to 16 MB; only the window thread paints.
  static std::vector<Block>& Unused() {
    static std::vector<Block> unused;
    return unused;
  }
  static Block TakeBlock(size_t bytes) {
    std::vector<Block>& unused = Unused();
    for (auto block = unused.begin(); block != unused.end(); ++block) {
      if (block->Bytes() == bytes) {
        Block taken = std::move(*block);
        *block = std::move(unused.back());
        unused.pop_back();
        return taken;
      }
    }
    return Block(bytes);
  }

  // The images still point into the blocks, but nothing paints with them any more.
  ~Cache() {
    std::vector<Block>& unused = Unused();
    size_t kept = 0;
    for (const Block& block : unused) kept += block.Bytes();
    for (Block& block : blocks) {
      if (kept + block.Bytes() > kMaxUnusedBytes) break;
      kept += block.Bytes();
      unused.push_back(std::move(block));
    }
  }

  // Declared first, so that they go last: images in the cache and the spares point into them.
  std::vector<Block> blocks;
  uchar* blockNext = nullptr;
  size_t blockLeft = 0, blockBytes = 0;
  const size_t blockSize;
  const size_t maxBlockBytes;  // beyond that, cells get heap blocks of their own
  QImage::Format format = QImage::Format_Invalid;
  QImage scratch;
  std::vector<QImage> spares;  // declared before the cache: the entries give theirs back as it goes
  QCache<CellKey, Entry> images;
};

LapCellDelegate::LapCellDelegate(QObject* parent, bool cachePixmaps, int cacheKilobytes)
    : QStyledItemDelegate(parent),
      cache_(cachePixmaps ? std::make_unique<Cache>(cacheKilobytes) : nullptr),
      texts_(std::make_unique<Texts>()) {}

LapCellDelegate::~LapCellDelegate() = default;

void LapCellDelegate::PaintInPlace(QPainter* painter, const QStyleOptionViewItem& option,
                                   const QModelIndex& index, const CellData& cell) const {
  QStyleOptionViewItem o(option);
  if ((o.state & QStyle::State_Selected) && cell.background.isValid() &&
      cell.background.value<QColor>() == ColourFromBgr(colours::kErr))
    o.state &= ~QStyle::State_Selected;
  const QWidget* widget = option.widget;
  const QStyle* style = widget ? widget->style() : QApplication::style();
  if (!cell.plain || !DrawsCommonItems(style) || !o.showDecorationSelected ||
      o.direction != Qt::LeftToRight ||
      (o.state & (QStyle::State_HasFocus | QStyle::State_Editing))) {
    QStyledItemDelegate::paint(painter, o, index);
    return;
  }
  // The text and font as the delegate's own initialisation of the option makes them.
  const bool hasFont = cell.font.isValid() && !cell.font.isNull();
  const QFont font = hasFont ? qvariant_cast<QFont>(cell.font).resolve(o.font) : o.font;
  const bool hasText = cell.display.isValid() && !cell.display.isNull();
  const QString text = hasText ? displayText(cell.display, o.locale) : QString();
  const LaidText* laid = nullptr;
  QRect textRect;
  if (!text.isEmpty()) {
    const int margin = style->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, widget) + 1;
    textRect = o.rect.adjusted(margin, 0, -margin, 0);
    const bool wrap = o.features & QStyleOptionViewItem::WrapText;
    const TextKey key{text, font, textRect.size(), int(o.displayAlignment), int(o.textElideMode),
                      wrap};
    laid = texts_->laid.object(key);
    if (laid == nullptr) {
      std::unique_ptr<LaidText> made = LayOut(key, o.direction);
      laid = made.get();
      texts_->laid.insert(key, made.release());
    }
    if (!laid->layout) {
      QStyledItemDelegate::paint(painter, o, index);
      return;
    }
  }
  o.index = index;
  if (hasFont) {
    o.font = font;
    o.fontMetrics = QFontMetrics(font);
  }
  if (cell.foreground.canConvert<QBrush>())
    o.palette.setBrush(QPalette::Text, qvariant_cast<QBrush>(cell.foreground));
  if (hasText) {
    o.features |= QStyleOptionViewItem::HasDisplay;
    o.text = text;
  }
  o.backgroundBrush = qvariant_cast<QBrush>(cell.background);
  o.styleObject = nullptr;

  painter->save();
  painter->setClipRegion(painter->hasClipping() ? (painter->clipRegion() & o.rect)
                                                : QRegion(o.rect));
  style->drawPrimitive(QStyle::PE_PanelItemViewItem, &o, painter, widget);
  if (laid) {
    QPalette::ColorGroup group =
        (o.state & QStyle::State_Enabled) ? QPalette::Normal : QPalette::Disabled;
    if (group == QPalette::Normal && !(o.state & QStyle::State_Active)) group = QPalette::Inactive;
    painter->setPen(o.palette.color(
        group, (o.state & QStyle::State_Selected) ? QPalette::HighlightedText : QPalette::Text));
    laid->layout->draw(painter, QPointF(textRect.x(), textRect.y() + laid->top));
  }
  painter->restore();
}

void LapCellDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option,
                            const QModelIndex& index) const {
  const QWidget* view = option.widget;
  const QBrush base = ViewBase(view);
  const qreal ratio = painter->device() ? painter->device()->devicePixelRatio() : 1;
  CellData cell;
  cell.background = index.data(Qt::BackgroundRole);
  cell.foreground = index.data(Qt::ForegroundRole);
  cell.font = index.data(Qt::FontRole);
  cell.display = index.data(Qt::DisplayRole);
  cell.plain = !index.data(Qt::DecorationRole).isValid() &&
               !index.data(Qt::CheckStateRole).isValid() &&
               !index.data(Qt::TextAlignmentRole).isValid();
  CellKey key;
  bool cacheable = cache_ && view && CopiesExactly(painter) && base.style() == Qt::SolidPattern &&
                   base.color().alpha() == 255 && option.rect.isValid() && cell.plain;
  if (cacheable) {
    cacheable = ColourOf(cell.background, key.background, key.hasBackground) &&
                ColourOf(cell.foreground, key.foreground, key.hasForeground);
    key.paintState = int(option.state);
    if ((option.state & QStyle::State_Selected) && key.hasBackground &&
        QColor::fromRgba(key.background) == ColourFromBgr(colours::kErr))
      key.paintState &= ~int(QStyle::State_Selected);
  }
  if (!cacheable) {
    PaintInPlace(painter, option, index, cell);
    return;
  }
  key.text = cell.display.toString();
  key.font =
      cell.font.isValid() ? qvariant_cast<QFont>(cell.font).resolve(option.font) : option.font;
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

  const QImage* image = nullptr;
  if (const Cache::Entry* cached = cache_->images.object(key)) image = &cached->Image();
  if (image == nullptr) {
    const QSize device = option.rect.size() * ratio;
    QImage& scratch = cache_->Scratch(device, ratio);
    {
      QPainter p(&scratch);
      p.fillRect(QRect(QPoint(), option.rect.size()), base);
      QStyleOptionViewItem at(option);
      at.rect.moveTo(0, 0);
      // The view paints the row panel before the cell; the copy covers both.
      view->style()->drawPrimitive(QStyle::PE_PanelItemViewRow, &at, &p, view);
      PaintInPlace(&p, at, index, cell);
    }
    auto entry = std::make_unique<Cache::Entry>(cache_->Blank(device, ratio), cache_->spares);
    QImage& drawn = entry->Image();
    const size_t rowBytes = size_t(drawn.bytesPerLine());
    for (int y = 0; y < drawn.height(); ++y)
      std::memcpy(drawn.scanLine(y), scratch.constScanLine(y), rowBytes);
    const qint64 kilobytes = qint64(drawn.width()) * drawn.height() * 4 / 1024 + 1;
    image = &drawn;
    if (!cache_->images.insert(key, entry.release(), kilobytes)) {
      PaintInPlace(painter, option, index, cell);  // larger than the whole cache
      return;
    }
  }
  painter->drawImage(option.rect.topLeft(), *image);
}

}  // namespace ui
