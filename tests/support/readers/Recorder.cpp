// The recording window of the reader tests; see Recorder.h.
#include <poll.h>

#include <chrono>

#include "decoders/MessageText.h"
#include "tests/support/readers/Recorder.h"

namespace decodertest {

// Records the decoder messages that arrive at a message target and lets tests wait for them and
// query them. Handle copies each message into an entry under mu_, wakes the waiters and then runs
// the hook. The queries work on copies of the list, so a result does not change when more messages
// arrive. A this-thread recorder gets its messages while its thread pumps the target, as the waits
// do; an own-thread one is served by loop_.
Recorder::Recorder(Where where) : where_(where) {
  auto handler = [this](uint32_t msg, platform::WParam w, platform::LParam l) {
    Handle(msg, w, l);
  };
  if (where == Where::kThisThread)
    target_ = std::make_unique<platform::MessageTarget>(handler);
  else
    loop_.Start(handler);
}

Recorder::~Recorder() {
  loop_.Stop();
}

platform::MessageTarget& Recorder::Target() {
  return where_ == Where::kThisThread ? *target_ : loop_.Target();
}

void Recorder::OnMessage(std::function<void(const Recorded&)> hook) {
  std::lock_guard lock(mu_);
  hook_ = std::move(hook);
}

void Recorder::Handle(uint32_t msg, platform::WParam w, platform::LParam l) {
  if (msg != decoders::WM_DECODER) return;
  Recorded r;
  r.kind = static_cast<uint32_t>(w);
  // The kind in `w` decides what `l` points to: kinds up to dmkClock share one record type, raw
  // and discovery messages have their own. The data is copied, so the entry does not keep `l`.
  if (r.kind <= decoders::dmkClock)
    r.record = *reinterpret_cast<const decoders::TDecoderRecord*>(l);
  if (r.kind == decoders::dmkRaw) r.raw = *reinterpret_cast<const decoders::TDecoderRawRecord*>(l);
  if (r.kind == decoders::dmkDiscovery) r.list = *reinterpret_cast<const decoders::TStringList*>(l);
  const std::vector<std::string> lines = decoders::FormatDecoderMessage(r.kind, l);
  if (!lines.empty()) r.line = lines.front();
  r.thread = std::this_thread::get_id();
  // Copied under the lock and called outside it, so a hook may call Count(), Messages() or
  // OnMessage() without locking mu_ twice.
  std::function<void(const Recorded&)> hook;
  {
    std::lock_guard lock(mu_);
    messages_.push_back(r);
    hook = hook_;
  }
  changed_.notify_all();
  if (hook) hook(r);
}

std::vector<Recorded> Recorder::Messages() const {
  std::lock_guard lock(mu_);
  return messages_;
}

std::vector<std::string> Recorder::Lines() const {
  std::vector<std::string> lines;
  for (const Recorded& r : Messages()) lines.push_back(r.line);
  return lines;
}

size_t Recorder::Count() const {
  std::lock_guard lock(mu_);
  return messages_.size();
}

size_t Recorder::Count(uint32_t kind) const {
  // Works for raw and discovery kinds too: Of returns one default record for each such entry.
  return Of(kind).size();
}

std::vector<decoders::TDecoderRecord> Recorder::Of(uint32_t kind) const {
  std::vector<decoders::TDecoderRecord> out;
  for (const Recorded& r : Messages())
    if (r.kind == kind) out.push_back(r.record);
  return out;
}

std::vector<decoders::TDecoderRawRecord> Recorder::Raws() const {
  std::vector<decoders::TDecoderRawRecord> out;
  for (const Recorded& r : Messages())
    if (r.kind == decoders::dmkRaw) out.push_back(r.raw);
  return out;
}

std::vector<decoders::TStringList> Recorder::Lists() const {
  std::vector<decoders::TStringList> out;
  for (const Recorded& r : Messages())
    if (r.kind == decoders::dmkDiscovery) out.push_back(r.list);
  return out;
}

void Recorder::Clear() {
  std::lock_guard lock(mu_);
  messages_.clear();
}

bool Recorder::WaitUntil(const std::function<bool()>& pred, int timeoutMs) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  // `pred` runs without mu_ held, so it may use the queries. It is tested before the clock, so a
  // condition that already holds succeeds even with a time-out of 0.
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    if (where_ == Where::kThisThread) {
      // Sleeps only when nothing was pending, and then at most 2 ms, so that `pred` is tested
      // again even if no message comes.
      if (target_->ProcessPending() == 0) {
        pollfd p{target_->WakeFd(), POLLIN, 0};
        poll(&p, 1, 2);
      }
    } else {
      std::unique_lock lock(mu_);
      // A notification sent between the test of `pred` and this wait is missed, which costs no
      // more than the 2 ms.
      changed_.wait_for(lock, std::chrono::milliseconds(2));
    }
  }
  return true;
}

bool Recorder::WaitFor(uint32_t kind, size_t n, int timeoutMs) {
  return WaitUntil([&] { return Count(kind) >= n; }, timeoutMs);
}

bool Recorder::WaitForCount(size_t n, uint32_t timeoutMs) {
  // target_ is null in an own-thread recorder, so this is for this-thread ones only.
  return target_->WaitUntil([&] { return Count() >= n; }, timeoutMs);
}

std::string ManualPassingLine(uint32_t role, uint32_t transponder, const std::string& time) {
  return "passing role=" + std::to_string(role) + " transponder=" + std::to_string(transponder) +
         " time=" + time +
         " number=4294967295 hits=4294967295 strength=4294967295 battery=0 flags=0 "
         "voltage=-1.0 temperature=-1.0 extra=0 resend_end=0";
}

}  // namespace decodertest
