// GuiTargets: the window thread's side of the hand-over from reader threads.
// Every message target of the window thread is made here and carries two
// hooks, set before any reader can send to it:
// - wake: one coalesced event per burst; handling it runs ProcessPending, so
//   messages are delivered by the event loop and by every nested loop
//   (modal boxes included);
// - wait: a reader wait on the window thread processes events without user
//   input and socket notifiers, blocking until one comes or the slice ends,
//   so paint and timers run while a decoder is being waited for.
// Deferral rule: work that frees, prints or opens a dialog never runs inside a
// reader wait (`WaitDepth() > 0`) or below a message handler
// (`HandlingToken()` set) of any target made here. `Defer` keeps such work in
// order and runs it from a short timer once neither holds.
// Window thread only.
#pragma once

#include <QObject>
#include <QTimer>
#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <vector>


#include "platform/MessageTarget.h"

namespace ui {

class GuiTargets;

// A target of the window thread; it leaves its GuiTargets when freed. The
// GuiTargets outlives every target it made.
class GuiTarget : public platform::MessageTarget {
 public:
  GuiTarget(GuiTargets& owner, Handler handler);
  ~GuiTarget();

 private:
  friend class GuiTargets;
  GuiTargets& owner_;
  std::atomic<bool> wakePosted_{false};
};

class GuiTargets : public QObject {
  Q_OBJECT

 public:
  // How long deferred work waits before it looks again.
  static constexpr int kRetryMs = 10;

  explicit GuiTargets(QObject* parent = nullptr);
  ~GuiTargets() override;

  // A target owned by the window thread, with both hooks set.
  std::unique_ptr<GuiTarget> MakeTarget(platform::MessageTarget::Handler handler);

  // True while a reader wait or a message handler of any target made here
  // runs on the window thread.
  bool Busy() const;
  // Queues `task`; it runs from the event loop, in order, once not Busy.
  void Defer(std::function<void()> task);
  // Runs the deferred tasks now when not Busy (tests, shutdown).
  void RunDeferred();
  size_t DeferredCount() const { return deferred_.size(); }

 protected:
  bool event(QEvent* e) override;

 private:
  friend class GuiTarget;
  void Wake(GuiTarget* target);
  void WaitForEvents(uint32_t maxMs);
  void Forget(GuiTarget* target);
  void ScheduleDeferred(int delayMs);

  std::vector<GuiTarget*> targets_;
  std::deque<std::function<void()>> deferred_;
  bool runningDeferred_ = false;
  QTimer deferTimer_;
  QTimer waitTimer_;
};

}  // namespace ui
