// Saves a picture of the whole X screen to argv[1] and prints how many
// distinct colours it holds (a blank screen has one), for the program's
// smoke run on a virtual display.
#include <QGuiApplication>
#include <QImage>
#include <QPixmap>
#include <QScreen>
#include <QSet>
#include <cstdio>

int main(int argc, char** argv) {
  QGuiApplication app(argc, argv);
  if (argc < 2 || !app.primaryScreen()) return 2;
  const QImage shot = app.primaryScreen()->grabWindow(0).toImage();
  if (!shot.save(QString::fromLocal8Bit(argv[1]))) return 1;
  QSet<QRgb> colours;
  for (int y = 0; y < shot.height(); y += 2)
    for (int x = 0; x < shot.width(); x += 2) colours.insert(shot.pixel(x, y));
  std::printf("%lld colours\n", static_cast<long long>(colours.size()));
  return 0;
}
