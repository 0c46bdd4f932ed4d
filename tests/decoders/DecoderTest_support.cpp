// Shared test helpers; see DecoderTestSupport.h.
#include "decoders/MessageText.h"
#include "tests/decoders/DecoderTestSupport.h"

namespace decoders::test {

Recorder::Recorder() {
  // The handler uses `this`, so it depends on mu_ and messages_. target_ is declared after them
  // and is therefore destroyed first, while both still exist.
  target_ = std::make_unique<platform::MessageTarget>(
      [this](uint32_t msg, platform::WParam w, platform::LParam l) {
        if (msg != WM_DECODER) return;
        Recorded r;
        r.kind = static_cast<uint32_t>(w);
        // Only kinds up to dmkClock carry a TDecoderRecord behind `l`; for the others `rec` stays
        // zeroed. The record is copied so that nothing here refers to the sender's memory later.
        if (r.kind <= dmkClock) r.rec = *reinterpret_cast<const TDecoderRecord*>(l);
        r.line = FormatDecoderMessage(r.kind, l).front();
        r.thread = std::this_thread::get_id();
        {
          // The lock ends before onMessage runs. The callback may then call Count() or Messages(),
          // which would deadlock on a mutex still held by this thread.
          std::lock_guard<std::mutex> g(mu_);
          messages_.push_back(r);
        }
        if (onMessage) onMessage(r);
      });
}

std::vector<Recorded> Recorder::Messages() const {
  std::lock_guard<std::mutex> g(mu_);
  return messages_;
}

std::vector<std::string> Recorder::Lines() const {
  std::lock_guard<std::mutex> g(mu_);
  std::vector<std::string> lines;
  for (const Recorded& r : messages_) lines.push_back(r.line);
  return lines;
}

size_t Recorder::Count() const {
  std::lock_guard<std::mutex> g(mu_);
  return messages_.size();
}

void Recorder::Clear() {
  std::lock_guard<std::mutex> g(mu_);
  messages_.clear();
}

// Counts all messages since the last Clear(), including those recorded before the call, so it can
// succeed at once.
bool Recorder::WaitForCount(size_t n, uint32_t timeoutMs) {
  return target_->WaitUntil([&] { return Count() >= n; }, timeoutMs);
}

std::string ManualPassingLine(uint32_t role, uint32_t transponder, const std::string& time) {
  return "passing role=" + std::to_string(role) + " transponder=" + std::to_string(transponder) +
         " time=" + time +
         " number=4294967295 hits=4294967295 strength=4294967295 battery=0 flags=0 "
         "voltage=-1.0 temperature=-1.0 extra=0 resend_end=0";
}

}  // namespace decoders::test
