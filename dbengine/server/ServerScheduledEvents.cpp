// The server manager's scheduled events: the minute check, the event
// threads and the run of one event (see ServerManager.h).
//
// An event is marked running by the check, under the configuration's lock,
// before its thread exists; the thread clears the mark as its last step
// whatever the host's job did. A thread that starts late therefore cannot
// let the next check start the same event again. The threads are joinable:
// finished ones are freed when the next one starts, the rest at shutdown.
#include <exception>

#include "dbengine/server/EventSchedule.h"
#include "dbengine/server/ServerManager.h"

namespace ostrak {

namespace {

constexpr uint8_t kCategoryScheduledEvent = 15;
constexpr uint8_t kEventThreadPriority = 2;  // lower than the connections

std::string EventText(const std::string& name, const std::string& what) { return "Scheduled event " + name + what; }

}  // namespace

class TOstrakScheduledEventThread : public TOstrakThread {
 public:
  TOstrakScheduledEventThread(TOstrakServerManager& manager, std::string name)
      : TOstrakThread(kEventThreadPriority), manager_(manager), name_(std::move(name)) {}
  ~TOstrakScheduledEventThread() override { StopThread(); }

 protected:
  void Execute() override { manager_.RunScheduledEvent(name_); }

 private:
  TOstrakServerManager& manager_;
  const std::string name_;
};

void TOstrakServerManager::CheckScheduledEvents() {
  std::lock_guard<std::mutex> guard(eventCheckLock_);
  std::vector<std::string> names;
  configuration_->GetEventNames(names);
  for (const std::string& name : names) {
    std::string description;
    TOstrakConfigEventSchedule schedule;
    double lastRun = 0;
    bool running = false;
    if (!configuration_->GetEvent(name, description, schedule, lastRun, running) || running) continue;
    if (!IsScheduledEventDue(schedule, lastRun, LocalNow())) continue;
    // Deleted since it was read: nothing to run.
    if (!configuration_->SetEventRunning(name, true)) continue;
    try {
      StartScheduledEvent(name);
    } catch (const std::exception& e) {
      // No thread will clear the mark: the event stays due for the next check.
      configuration_->SetEventRunning(name, false);
      Log(letError, kCategoryScheduledEvent, EventText(name, " error [" + std::string(e.what()) + "]"));
    }
  }
}

void TOstrakServerManager::StartScheduledEvent(const std::string& name) {
  std::lock_guard<std::mutex> guard(eventThreadsLock_);
  std::erase_if(eventThreads_, [](const TOstrakThreadPtr& thread) { return thread->Finished(); });
  eventThreads_.reserve(eventThreads_.size() + 1);  // so keeping the new thread cannot fail
  eventThreads_.emplace_back(TOstrakThread::Create<TOstrakScheduledEventThread>(*this, name));
}

void TOstrakServerManager::WaitScheduledEvents() {
  std::vector<TOstrakThreadPtr> threads;
  {
    std::lock_guard<std::mutex> guard(eventThreadsLock_);
    threads.swap(eventThreads_);
  }
  // Joined before they are freed: freeing a thread that has not begun would
  // terminate it before its job, leaving the event marked running for good.
  for (const TOstrakThreadPtr& thread : threads) thread->WaitFor();
}

void TOstrakServerManager::RunScheduledEvent(const std::string& name) {
  Log(letInformation, kCategoryScheduledEvent, EventText(name, " started"));
  try {
    bool completed = false;
    engine_.DoServerScheduledEvent(name, completed);
    if (completed) {
      configuration_->SetEventCompleted(name);
      Log(letInformation, kCategoryScheduledEvent, EventText(name, " completed"));
    } else {
      Log(letWarning, kCategoryScheduledEvent, EventText(name, " did not complete"));
    }
  } catch (const std::exception& e) {
    Log(letError, kCategoryScheduledEvent, EventText(name, " error [" + std::string(e.what()) + "]"));
  } catch (...) {
    // The host's job may throw anything; the thread must still clear the mark.
    Log(letError, kCategoryScheduledEvent, EventText(name, " error [unknown exception]"));
  }
  configuration_->SetEventRunning(name, false);
}

}  // namespace ostrak
