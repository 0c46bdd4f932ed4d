// KorvexApplication: the program's QApplication. No exception crosses the
// event loop: one that leaves an event handler is shown in an error box (the
// application title) from a queued call, never inside the handler that
// raised, and the data layer's exception hook does the same; repeats of the
// same text while a box is pending are counted, not shown again.
// It also turns SIGTERM and SIGINT into a quit of the loop (a self-pipe read
// by a socket notifier), so a log-out ends the program in order.
#pragma once

#include <QApplication>
#include <QString>
#include <memory>

class QSocketNotifier;

namespace ui {

class Prompts;

class KorvexApplication : public QApplication {
 public:
  KorvexApplication(int& argc, char** argv);
  ~KorvexApplication() override;

  // Where error boxes go (set once the prompts exist).
  void SetPrompts(Prompts* prompts) { prompts_ = prompts; }
  // Shows `text` in an error box from the loop.
  void ReportError(const QString& text);
  int SuppressedRepeats() const { return repeats_; }
  // SIGTERM and SIGINT quit the loop from now on.
  void QuitOnTermSignals();
  bool QuitBySignal() const { return bySignal_; }

  bool notify(QObject* receiver, QEvent* event) override;

 private:
  Prompts* prompts_ = nullptr;
  QString pending_;
  int repeats_ = 0;
  bool bySignal_ = false;
  std::unique_ptr<QSocketNotifier> signalNotifier_;
};

}  // namespace ui
