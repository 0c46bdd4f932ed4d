// A small program running the single-instance guard as the program does, for
// the guard's tests: argv[1] is the lock folder, argv[2] the socket path.
// The first copy prints "first", then "raise" for each later start, and runs
// until killed; a later copy prints the text of its box and returns 0.
#include <QCoreApplication>
#include <cstdio>

#include "ui/InstanceGuard.h"

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  if (argc < 3) return 2;
  ui::InstanceGuard guard;
  switch (guard.Acquire(argv[1], QString::fromLocal8Bit(argv[2]))) {
    case ui::InstanceGuard::Result::kAlreadyRunning:
      std::printf("box: %s\n", ui::InstanceGuard::AlreadyStartedText().toUtf8().constData());
      return 0;
    case ui::InstanceGuard::Result::kFailed:
      std::printf("failed: %s\n", guard.Error().toUtf8().constData());
      return 1;
    case ui::InstanceGuard::Result::kFirst:
      break;
  }
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  std::printf("first %s\n", guard.SocketPath().toUtf8().constData());
  QObject::connect(&guard, &ui::InstanceGuard::raiseRequested, [] { std::printf("raise\n"); });
  return app.exec();
}
