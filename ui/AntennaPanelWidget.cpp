// AntennaPanelWidget; see AntennaPanelWidget.h.
#include "ui/AntennaPanelWidget.h"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QMouseEvent>
#include <QVBoxLayout>

#include "platform/TextEncoding.h"
#include "ui/LapGridCells.h"
#include "ui/TextFormat.h"

namespace ui {
namespace {

// Transparent yields an invalid QColor, which SetPanel takes to mean the panel's own background.
QColor NoiseColour(laps::AntennaPanel::NoiseColour c) {
  switch (c) {
    case laps::AntennaPanel::NoiseColour::kOrange: return ColourFromBgr(colours::kOrange);
    case laps::AntennaPanel::NoiseColour::kRed: return ColourFromBgr(colours::kPitIn);
    case laps::AntennaPanel::NoiseColour::kTransparent: break;
  }
  return QColor();
}

}  // namespace

// The format is fixed to plain text because a QLabel by default guesses from the content whether
// it is rich text.
QLabel* PlainLabel(const QString& text, QWidget* parent) {
  auto* label = new QLabel(parent);
  label->setTextFormat(Qt::PlainText);
  label->setText(text);
  return label;
}

// Lays out four caption and value rows in a grid, with the role number and satellite mark in its
// third column, and the port in a row of its own below. The widgets are children of the panel, so
// Qt deletes them with it.
AntennaPanelWidget::AntennaPanelWidget(int role, QWidget* parent) : QWidget(parent), role_(role) {
  setObjectName(QString("PAN_rx%1").arg(role));
  setFixedSize(kWidth, 70);
  setAutoFillBackground(true);
  QPalette pal = palette();
  pal.setColor(QPalette::Window, QColor(166, 202, 240));  // sky blue
  setPalette(pal);
  auto* rows = new QVBoxLayout(this);
  rows->setContentsMargins(2, 1, 2, 1);
  rows->setSpacing(0);
  auto* grid = new QGridLayout;
  grid->setContentsMargins(0, 0, 0, 0);
  grid->setSpacing(0);
  rows->addLayout(grid);
  // The port has the panel's whole width after its caption: an address with
  // its port number, or a device path, is read whole there.
  auto* portRow = new QHBoxLayout;
  portRow->setContentsMargins(0, 0, 0, 0);
  portRow->setSpacing(0);
  rows->addLayout(portRow);
  // The order here is shared with names, values_ and the header's accessors: index 0 is Noise(), 4
  // is Addr(). Change them together.
  static const char* const captions[] = {"Noise:", "Input:", "Temp:", "Transp:", "Port:"};
  static const char* const names[] = {"LAB_noise", "LAB_input", "LAB_temp", "LAB_transp",
                                      "LAB_addr"};
  QFont small = font();
  small.setPixelSize(9);
  for (int i = 0; i < 5; ++i) {
    QLabel* caption = PlainLabel(captions[i], this);
    caption->setFont(small);
    caption->setStyleSheet("color: rgb(95, 95, 95)");
    values_[i] = PlainLabel("-", this);
    // The role makes the name unique among panels: role 3 gives "LAB_noise3".
    values_[i]->setObjectName(QString("%1%2").arg(names[i]).arg(role));
    values_[i]->setFont(small);
    // Without this the label would not paint its palette's Window colour, which SetPanel uses to
    // mark the noise.
    values_[i]->setAutoFillBackground(true);
    // A value longer than the panel (a host name) is cut at its edge; it
    // never squeezes its caption.
    caption->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Preferred);
    values_[i]->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    values_[i]->setMinimumWidth(0);
    // The port goes to portRow, so the grid has only rows 0 to 3.
    if (i == 4) {
      portRow->addWidget(caption);
      portRow->addWidget(values_[i], 1);
      continue;
    }
    grid->addWidget(caption, i, 0);
    grid->addWidget(values_[i], i, 1);
  }
  grid->setColumnStretch(1, 1);
  QLabel* number = PlainLabel(QString::number(role), this);
  QFont bold = font();
  bold.setBold(true);
  number->setFont(bold);
  number->setStyleSheet("color: aqua");
  grid->addWidget(number, 0, 2, Qt::AlignRight | Qt::AlignTop);
  satellite_ = PlainLabel(QString::fromUtf8("\xF0\x9F\x9B\xB0"), this);
  satellite_->setObjectName(QString("Image%1").arg(role));
  satellite_->hide();
  // Starts at row 1 and spans two rows, below the role number in row 0.
  grid->addWidget(satellite_, 1, 2, 2, 1, Qt::AlignRight);
}

// Leaves transponder and port alone; they have their own setters and keep their text. Hints are
// escaped because a tooltip has no plain-text setting and Qt would read tags in it as markup.
void AntennaPanelWidget::SetPanel(const laps::AntennaPanel& panel) {
  setVisible(panel.visible);
  setToolTip(Shown(panel.hint).toHtmlEscaped());
  Temp()->setText(Shown(panel.temperature));
  Input()->setText(Shown(panel.input));
  Noise()->setText(Shown(panel.noise));
  QPalette pal = Noise()->palette();
  const QColor c = NoiseColour(panel.noiseColour);
  // The panel's colour is set explicitly for an invalid one, so an orange or red from an earlier
  // call does not linger.
  pal.setColor(QPalette::Window, c.isValid() ? c : palette().color(QPalette::Window));
  Noise()->setPalette(pal);
  satellite_->setVisible(panel.satelliteVisible);
  satellite_->setToolTip(Shown(panel.satelliteHint).toHtmlEscaped());
}

void AntennaPanelWidget::SetTransponder(const QString& text) { Transp()->setText(text); }
void AntennaPanelWidget::SetAddress(const QString& text) {
  Addr()->setText(text);
  Addr()->setToolTip(text.toHtmlEscaped());  // also a host name longer than the panel
}

// Presses on the labels arrive here too, as a plain QLabel ignores them and Qt passes them to the
// parent. Role 3 reports tag 2.
void AntennaPanelWidget::mousePressEvent(QMouseEvent* event) {
  emit pressed(Tag(), event->button());
  QWidget::mousePressEvent(event);
}

}  // namespace ui
