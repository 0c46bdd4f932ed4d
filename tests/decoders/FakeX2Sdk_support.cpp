// The fake X2 SDK. See FakeX2Sdk.h.
#include <chrono>
#include <stdexcept>

#include "tests/decoders/FakeX2Sdk.h"

namespace x2test {

namespace {

// Plays the SDK in memory: handles are counter values, scripted batches wait in a queue, and calls
// leave text lines in a log that tests can compare. A test queues passings or status records, and
// the next pump takes the whole queue, hands the batches to the registered callbacks and counts
// them as processed. One mutex guards the log, handles, lookup tables and queue. The pump lets go
// of it before calling back, so a callback may call the fake again. An event must be allocated and
// its callback registered before a pump can deliver to it.
std::string H(uintptr_t h) {
  return std::to_string(h);
}
// Takes the SDK's handle types and casts them to their number; for a plain uintptr_t the
// non-template overload above wins.
template <typename E>
std::string H(E h) {
  return std::to_string(static_cast<uintptr_t>(h));
}

}  // namespace

FakeX2Sdk::FakeX2Sdk() = default;

void FakeX2Sdk::AddLoop(uint64_t id, const std::string& name) {
  std::lock_guard g(mu_);
  // Adding an id again replaces its name.
  loops_[id] = name;
}

void FakeX2Sdk::AddTransponder(uint64_t id, uint32_t number, bool batteryLow) {
  std::lock_guard g(mu_);
  transponders_[id] = platform::X2TransponderRecord{number, batteryLow};
}

void FakeX2Sdk::QueuePassings(std::vector<platform::X2PassingRecord> records, uint32_t kind) {
  std::lock_guard g(mu_);
  Batch b;
  b.kind = kind;
  b.passings = std::move(records);
  queue_.push_back(std::move(b));
  // Wakes a pump that is already waiting, so the batch need not wait for another one.
  cv_.notify_all();
}

void FakeX2Sdk::QueueStatus(const platform::X2DecoderStatusRecord& record, uint32_t kind) {
  std::lock_guard g(mu_);
  Batch b;
  // This flag, not the kind number, decides which callback the pump picks.
  b.status = true;
  b.kind = kind;
  b.record = record;
  queue_.push_back(std::move(b));
  cv_.notify_all();
}

bool FakeX2Sdk::WaitProcessed(size_t n, int timeoutMs) const {
  std::unique_lock lock(mu_);
  // The count is a running total that ClearLog does not reset: after three batches, a test waiting
  // for one more asks for 4. On a time-out the result is false.
  return cv_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                      [&] { return processed_.load() >= n; });
}

std::vector<std::string> FakeX2Sdk::Log() const {
  std::lock_guard g(mu_);
  return log_;
}

void FakeX2Sdk::ClearLog() {
  std::lock_guard g(mu_);
  log_.clear();
}

std::vector<std::string> FakeX2Sdk::LogOf(const std::string& prefix) const {
  std::vector<std::string> out;
  // Log() takes the lock and returns a copy, so this method must not lock mu_ itself; the mutex is
  // not recursive.
  for (const std::string& line : Log())
    if (line.rfind(prefix, 0) == 0) out.push_back(line);
  return out;
}

void FakeX2Sdk::Add(const std::string& line) {
  log_.push_back(line);
}

// Handles that were never issued, 0 among them, count as released too. Several callers ignore the
// result and carry on, so there the log line is the only sign of misuse.
bool FakeX2Sdk::Live(uintptr_t handle, const char* call) {
  if (live_.count(handle)) return true;
  log_.push_back(std::string("RELEASED ") + call + "(" + H(handle) + ")");
  return false;
}

uintptr_t FakeX2Sdk::NewHandle() {
  // All kinds of handle share this counter and numbers are not reused. On a new fake, allocating
  // the SDK, an MTA and an event in turn gives 1, 2 and 3.
  const uintptr_t h = next_++;
  live_.insert(h);
  return h;
}

platform::X2SdkHandle FakeX2Sdk::mdp_sdk_alloc(const char* application, int flags) {
  std::lock_guard g(mu_);
  // The refusal is logged before the throw and uses up no handle number. The flag stays set until
  // FailSdkAlloc(false).
  if (failSdkAlloc_) {
    Add(std::string("mdp_sdk_alloc(") + application + "," + std::to_string(flags) + ")=throw");
    throw std::runtime_error("fake SDK refuses");
  }
  const uintptr_t h = NewHandle();
  Add(std::string("mdp_sdk_alloc(") + application + "," + std::to_string(flags) + ")=" + H(h));
  return platform::X2SdkHandle{h};
}

void FakeX2Sdk::mdp_sdk_dealloc(platform::X2SdkHandle sdk) {
  std::lock_guard g(mu_);
  // The call is logged before the check, so releasing handle 1 twice ends with
  // "mdp_sdk_dealloc(1)" and then "RELEASED mdp_sdk_dealloc(1)".
  Add("mdp_sdk_dealloc(" + H(sdk) + ")");
  if (Live(static_cast<uintptr_t>(sdk), "mdp_sdk_dealloc"))
    live_.erase(static_cast<uintptr_t>(sdk));
}

void FakeX2Sdk::mdp_sdk_messagequeue_process(platform::X2SdkHandle sdk, int, uint32_t, int) {
  std::deque<Batch> batches;
  std::map<uintptr_t, Callbacks> callbacks;
  {
    std::unique_lock lock(mu_);
    if (!Live(static_cast<uintptr_t>(sdk), "mdp_sdk_messagequeue_process")) return;
    // Counts pumps that find no batch as well, but not those refused for a released handle.
    pumps_.fetch_add(1);
    // A short real wait stands for the SDK's own time-out.
    cv_.wait_for(lock, std::chrono::milliseconds(2), [&] { return !queue_.empty(); });
    // Swapping empties the queue, so a batch queued by a callback waits for the next pump.
    batches.swap(queue_);
    // A copy lets callbacks register or release events without disturbing the loop below; such
    // changes count from the next pump.
    callbacks = callbacks_;
  }
  for (const Batch& b : batches) {
    // The record pointers lead into the local batch, so a callback must copy what it wants to keep
    // after it returns.
    for (const auto& [event, cb] : callbacks) {
      if (b.status && cb.status)
        cb.status(platform::X2EventHandle{event}, b.kind, &b.record, cb.statusUser);
      if (!b.status && cb.passing)
        cb.passing(platform::X2EventHandle{event}, b.kind, b.passings.data(),
                   static_cast<uint32_t>(b.passings.size()), cb.passingUser);
    }
    std::lock_guard g(mu_);
    // A batch counts once its callbacks have returned, even if none was registered for it.
    // Counting under the lock keeps WaitProcessed from missing the wake-up between its check and
    // its sleep.
    processed_.fetch_add(1);
    cv_.notify_all();
  }
}

platform::X2MtaHandle FakeX2Sdk::mta_handle_alloc(platform::X2SdkHandle sdk, int flags) {
  std::lock_guard g(mu_);
  Live(static_cast<uintptr_t>(sdk), "mta_handle_alloc");
  const uintptr_t h = NewHandle();
  Add("mta_handle_alloc(" + H(sdk) + "," + std::to_string(flags) + ")=" + H(h));
  return platform::X2MtaHandle{h};
}

void FakeX2Sdk::mta_handle_dealloc(platform::X2SdkHandle sdk, platform::X2MtaHandle mta) {
  std::lock_guard g(mu_);
  Add("mta_handle_dealloc(" + H(sdk) + "," + H(mta) + ")");
  Live(static_cast<uintptr_t>(sdk), "mta_handle_dealloc");
  if (Live(static_cast<uintptr_t>(mta), "mta_handle_dealloc"))
    live_.erase(static_cast<uintptr_t>(mta));
}

platform::X2EventHandle FakeX2Sdk::mta_eventdata_handle_alloc_live_with_resend(
    platform::X2MtaHandle mta, int a, int b, int c) {
  std::lock_guard g(mu_);
  Live(static_cast<uintptr_t>(mta), "mta_eventdata_handle_alloc_live_with_resend");
  const std::string args =
      H(mta) + "," + std::to_string(a) + "," + std::to_string(b) + "," + std::to_string(c);
  // The 0 returned here never enters live_, so later calls with it are logged as released.
  if (nullEvent_) {
    Add("mta_eventdata_handle_alloc_live_with_resend(" + args + ")=0");
    return platform::X2EventHandle{0};
  }
  const uintptr_t h = NewHandle();
  Add("mta_eventdata_handle_alloc_live_with_resend(" + args + ")=" + H(h));
  return platform::X2EventHandle{h};
}

void FakeX2Sdk::mta_eventdata_handle_dealloc(platform::X2MtaHandle mta,
                                             platform::X2EventHandle event) {
  std::lock_guard g(mu_);
  Add("mta_eventdata_handle_dealloc(" + H(mta) + "," + H(event) + ")");
  Live(static_cast<uintptr_t>(mta), "mta_eventdata_handle_dealloc");
  if (Live(static_cast<uintptr_t>(event), "mta_eventdata_handle_dealloc")) {
    live_.erase(static_cast<uintptr_t>(event));
    // Without this, later pumps would still call back with the user pointer of a released event.
    callbacks_.erase(static_cast<uintptr_t>(event));
  }
}

void FakeX2Sdk::mta_notify_passing(platform::X2EventHandle event,
                                   platform::X2PassingCallback callback, void* user) {
  std::lock_guard g(mu_);
  Add("mta_notify_passing(" + H(event) + ")");
  if (!Live(static_cast<uintptr_t>(event), "mta_notify_passing")) return;
  // Both callback kinds share one entry per event, so registering one leaves the other in place.
  callbacks_[static_cast<uintptr_t>(event)].passing = callback;
  callbacks_[static_cast<uintptr_t>(event)].passingUser = user;
}

void FakeX2Sdk::mta_notify_decoderstatus(platform::X2EventHandle event,
                                         platform::X2StatusCallback callback, void* user) {
  std::lock_guard g(mu_);
  Add("mta_notify_decoderstatus(" + H(event) + ")");
  if (!Live(static_cast<uintptr_t>(event), "mta_notify_decoderstatus")) return;
  callbacks_[static_cast<uintptr_t>(event)].status = callback;
  callbacks_[static_cast<uintptr_t>(event)].statusUser = user;
}

void FakeX2Sdk::mta_eventdata_subscribe(platform::X2EventHandle event, int kind, int a, int b) {
  std::lock_guard g(mu_);
  // Subscriptions are only logged; delivery depends on the registered callbacks alone.
  Live(static_cast<uintptr_t>(event), "mta_eventdata_subscribe");
  Add("mta_eventdata_subscribe(" + H(event) + "," + std::to_string(kind) + "," + std::to_string(a) +
      "," + std::to_string(b) + ")");
}

void FakeX2Sdk::mta_objectdata_subscribe(platform::X2MtaHandle mta, int kind) {
  std::lock_guard g(mu_);
  Live(static_cast<uintptr_t>(mta), "mta_objectdata_subscribe");
  Add("mta_objectdata_subscribe(" + H(mta) + "," + std::to_string(kind) + ")");
}

void FakeX2Sdk::mta_connect(platform::X2MtaHandle mta, const char* host, const char* user,
                            const char* password, int flags) {
  std::lock_guard g(mu_);
  Live(static_cast<uintptr_t>(mta), "mta_connect");
  // Connecting does not change the authenticated state, which a test sets with SetAuthenticated.
  // The three texts must not be null.
  Add("mta_connect(" + H(mta) + "," + host + "," + user + "," + password + "," +
      std::to_string(flags) + ")");
}

void FakeX2Sdk::mta_disconnect(platform::X2MtaHandle mta) {
  std::lock_guard g(mu_);
  Live(static_cast<uintptr_t>(mta), "mta_disconnect");
  Add("mta_disconnect(" + H(mta) + ")");
}

bool FakeX2Sdk::mta_is_authenticated(platform::X2MtaHandle mta) {
  std::lock_guard g(mu_);
  // A live handle leaves no log line here, so repeated polling does not fill the log.
  Live(static_cast<uintptr_t>(mta), "mta_is_authenticated");
  return authenticated_.load();
}

uint64_t FakeX2Sdk::mta_time_get_utc(platform::X2MtaHandle mta) {
  std::lock_guard g(mu_);
  Live(static_cast<uintptr_t>(mta), "mta_time_get_utc");
  return utc_.load();
}

platform::X2ApplianceHandle FakeX2Sdk::mta_eventdata_get_appliance_handle(
    platform::X2EventHandle event) {
  std::lock_guard g(mu_);
  Live(static_cast<uintptr_t>(event), "mta_eventdata_get_appliance_handle");
  // Event 3 gives appliance 1003. The number is not entered in live_, and the find calls ignore
  // it.
  return platform::X2ApplianceHandle{static_cast<uintptr_t>(event) + 1000};
}

std::optional<platform::X2LoopRecord> FakeX2Sdk::mta_loop_find(platform::X2ApplianceHandle,
                                                               uint64_t loopId) {
  std::lock_guard g(mu_);
  const auto it = loops_.find(loopId);
  // An id the test did not add gives an empty result, and the lookup is not logged.
  if (it == loops_.end()) return std::nullopt;
  return platform::X2LoopRecord{it->second};
}

std::optional<platform::X2TransponderRecord> FakeX2Sdk::mta_transponder_find(
    platform::X2ApplianceHandle, uint64_t transponderId) {
  std::lock_guard g(mu_);
  const auto it = transponders_.find(transponderId);
  if (it == transponders_.end()) return std::nullopt;
  return it->second;
}

}  // namespace x2test
