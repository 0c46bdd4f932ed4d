// TfStartApp; see StartSplash.h.
#include "ui/StartSplash.h"

#include <QGuiApplication>
#include <QLinearGradient>
#include <QPainter>
#include <QScreen>

#include "platform/TickSource.h"
#include "ui/Prompts.h"

namespace ui {

// Paints the start-up picture and works out how much longer it must stay up. ShowNow places and
// draws the window; SplashRestMs is a separate calculation from two ticks, and the waiting is left
// to its caller.
TfStartApp::TfStartApp(QWidget* parent)
    : QWidget(parent, Qt::SplashScreen | Qt::FramelessWindowHint) {
  setObjectName("fStartApp");
  setWindowTitle("fStartApp");
  setFixedSize(378, 279);
}

void TfStartApp::ShowNow() {
  if (QScreen* screen = QGuiApplication::primaryScreen())
    move(screen->availableGeometry().center() - rect().center());
  show();
  // show() alone leaves painting to the event loop; repaint() draws before returning.
  repaint();
}

void TfStartApp::paintEvent(QPaintEvent*) {
  QPainter p(this);
  QLinearGradient sky(0, 0, 0, height());
  sky.setColorAt(0, QColor(20, 60, 140));
  sky.setColorAt(1, QColor(140, 200, 255));
  p.fillRect(rect(), sky);
  // A chequered band: the finish line.
  const int cell = 14;
  // Column plus row decides the colour: cell 0 is white in the upper row and black in the lower.
  for (int x = 0; x < width(); x += cell)
    for (int row = 0; row < 2; ++row)
      p.fillRect(x, 190 + row * cell, cell, cell,
                 ((x / cell + row) % 2) ? Qt::black : Qt::white);
  QFont f = font();
  f.setPixelSize(30);
  f.setBold(true);
  p.setFont(f);
  p.setPen(Qt::white);
  p.drawText(QRect(0, 60, width(), 80), Qt::AlignCenter, QString::fromUtf8(kAppTitle));
}

uint32_t SplashRestMs(uint32_t startTick, uint32_t nowTick) {
  const uint32_t elapsed = platform::TicksSince(startTick, nowTick);
  // Comparing first keeps the unsigned subtraction from wrapping: 1200 ms elapsed leaves 1800,
  // 3500 leaves 0.
  return elapsed >= TfStartApp::kMinimumMs ? 0 : TfStartApp::kMinimumMs - elapsed;
}

}  // namespace ui
