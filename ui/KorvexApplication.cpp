// KorvexApplication; see KorvexApplication.h. The signal handler only writes
// one byte to a non-blocking pipe (async-signal-safe); everything else runs
// on the window thread when the notifier reads it.
#include "ui/KorvexApplication.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <QSocketNotifier>
#include <exception>

#include "dbengine/components/datalayer/DbErrors.h"
#include "platform/TextEncoding.h"
#include "ui/Prompts.h"

namespace ui {
namespace {

// Brings exceptions caught in notify and those from the data layer's hook together in ReportError,
// and turns termination signals into an exit of the loop. The pipe is global because a signal
// handler receives no object to work on.
int signalPipe[2] = {-1, -1};

void OnTermSignal(int) {
  const char byte = 1;
  // The result can be ignored: when the pipe is full, unread bytes already wake the notifier.
  [[maybe_unused]] const ssize_t n = write(signalPipe[1], &byte, 1);
}

}  // namespace

KorvexApplication::KorvexApplication(int& argc, char** argv) : QApplication(argc, argv) {
  setApplicationName(QString::fromUtf8(kAppTitle));
  setApplicationDisplayName(QString::fromUtf8(kAppTitle));
  datalayer::SetExceptionHook([this](const std::exception& e) {
    ReportError(QString::fromStdString(platform::Cp1252ToUtf8(e.what())));
  });
}

// The hook captured this, so it must not outlive the object.
KorvexApplication::~KorvexApplication() { datalayer::SetExceptionHook(nullptr); }

void KorvexApplication::ReportError(const QString& text) {
  // The text stays pending until its box is closed: three equal reports before that give one box
  // and repeats_ 2.
  if (!pending_.isNull() && pending_ == text) {
    ++repeats_;
    return;
  }
  pending_ = text;
  QMetaObject::invokeMethod(
      this,
      [this, text] {
        if (prompts_) prompts_->Show(platform::NoticeKind::Error, text, platform::TButtons::Ok);
        pending_ = QString();
      },
      Qt::QueuedConnection);
}

bool KorvexApplication::notify(QObject* receiver, QEvent* event) {
  try {
    return QApplication::notify(receiver, event);
  } catch (const std::exception& e) {
    ReportError(QString::fromStdString(platform::Cp1252ToUtf8(e.what())));
  } catch (...) {
    ReportError("Unknown exception");
  }
  return false;
}

void KorvexApplication::QuitOnTermSignals() {
  // A second call changes nothing, and without a pipe the signals keep their previous handling.
  if (signalPipe[0] >= 0 || pipe2(signalPipe, O_CLOEXEC | O_NONBLOCK) != 0) return;
  signalNotifier_ = std::make_unique<QSocketNotifier>(signalPipe[0], QSocketNotifier::Read);
  connect(signalNotifier_.get(), &QSocketNotifier::activated, this, [this] {
    char buf[16];
    // Empties the pipe, or the notifier would fire again; being non-blocking, the last read fails
    // instead of waiting.
    while (read(signalPipe[0], buf, sizeof buf) > 0) {
    }
    bySignal_ = true;
    // exit, not quit: quit would close the windows, and closing asks first.
    exit(0);
  });
  // Installed last, once the pipe and its notifier can take the byte.
  struct sigaction sa {};
  sa.sa_handler = OnTermSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
}

}  // namespace ui
