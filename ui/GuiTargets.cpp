// GuiTargets; see GuiTargets.h. A wake event names its target by pointer and
// is checked against the live list before use, so a target freed while its
// event was queued is simply skipped. `wakePosted_` is the only state a
// reader thread touches (besides the target itself and postEvent).
#include "ui/GuiTargets.h"

#include <QAbstractEventDispatcher>
#include <QCoreApplication>
#include <QEvent>
#include <QThread>
#include <algorithm>

namespace ui {
namespace {

const QEvent::Type kWakeEvent = static_cast<QEvent::Type>(QEvent::registerEventType());

class WakeEvent : public QEvent {
 public:
  explicit WakeEvent(GuiTarget* target) : QEvent(kWakeEvent), target_(target) {}
  GuiTarget* Target() const { return target_; }

 private:
  GuiTarget* target_;
};

}  // namespace

GuiTarget::GuiTarget(GuiTargets& owner, Handler handler)
    : MessageTarget(std::move(handler)), owner_(owner) {}

GuiTarget::~GuiTarget() { owner_.Forget(this); }

GuiTargets::GuiTargets(QObject* parent) : QObject(parent) {
  deferTimer_.setSingleShot(true);
  connect(&deferTimer_, &QTimer::timeout, this, &GuiTargets::RunDeferred);
  waitTimer_.setSingleShot(true);
  waitTimer_.setTimerType(Qt::PreciseTimer);
}

GuiTargets::~GuiTargets() = default;

std::unique_ptr<GuiTarget> GuiTargets::MakeTarget(platform::MessageTarget::Handler handler) {
  auto target = std::make_unique<GuiTarget>(*this, std::move(handler));
  GuiTarget* raw = target.get();
  targets_.push_back(raw);
  raw->SetWakeHook([this, raw] { Wake(raw); });
  raw->SetWaitHook([this](uint32_t maxMs) { WaitForEvents(maxMs); });
  return target;
}

void GuiTargets::Forget(GuiTarget* target) {
  targets_.erase(std::remove(targets_.begin(), targets_.end(), target), targets_.end());
}

// Any thread: one event per burst; the handling clears the flag before it
// delivers, so a message queued meanwhile posts a new one.
void GuiTargets::Wake(GuiTarget* target) {
  if (!target->wakePosted_.exchange(true))
    QCoreApplication::postEvent(this, new WakeEvent(target));
}

bool GuiTargets::event(QEvent* e) {
  if (e->type() != kWakeEvent) return QObject::event(e);
  GuiTarget* target = static_cast<WakeEvent*>(e)->Target();
  if (std::find(targets_.begin(), targets_.end(), target) == targets_.end()) return true;
  target->wakePosted_.store(false);
  target->ProcessPending();
  return true;
}

// Blocks in the dispatcher until an event comes (a wake event, a paint, a
// timer) or the slice ends; input and sockets wait for the outer loop.
void GuiTargets::WaitForEvents(uint32_t maxMs) {
  QAbstractEventDispatcher* dispatcher = QThread::currentThread()->eventDispatcher();
  if (!dispatcher) return;
  waitTimer_.start(static_cast<int>(maxMs));
  dispatcher->processEvents(QEventLoop::ExcludeUserInputEvents |
                            QEventLoop::ExcludeSocketNotifiers | QEventLoop::WaitForMoreEvents);
  waitTimer_.stop();
}

bool GuiTargets::Busy() const {
  return std::any_of(targets_.begin(), targets_.end(), [](const GuiTarget* t) {
    return t->WaitDepth() > 0 || t->HandlingToken().has_value();
  });
}

void GuiTargets::Defer(std::function<void()> task) {
  deferred_.push_back(std::move(task));
  ScheduleDeferred(0);
}

void GuiTargets::ScheduleDeferred(int delayMs) {
  if (!deferTimer_.isActive()) deferTimer_.start(delayMs);
}

// A task may itself wait or defer more work: each one is taken off the queue
// before it runs and the rule is checked again before the next.
void GuiTargets::RunDeferred() {
  // A task that opens a dialog turns a nested loop where this timer may fire
  // again: the outer call goes on with the rest once the task returned.
  if (runningDeferred_) return;
  runningDeferred_ = true;
  struct Leave {
    bool& flag;
    ~Leave() { flag = false; }
  } leave{runningDeferred_};
  while (!deferred_.empty()) {
    if (Busy()) {
      deferTimer_.stop();
      deferTimer_.start(kRetryMs);
      return;
    }
    auto task = std::move(deferred_.front());
    deferred_.pop_front();
    task();
  }
}

}  // namespace ui
