// The window stand-in of the reader tests: a message target that records
// every WM_DECODER a reader hands over (the record of its kind, the first text
// line of decoders/MessageText, the thread it ran on). The target belongs to
// the constructing thread, which pumps it while it waits, or to a thread of
// the recorder's own that pumps it all the time.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "decoders/Seriale.h"
#include "platform/MessageTarget.h"

namespace decodertest {

struct Recorded {
  uint32_t kind = 0;
  decoders::TDecoderRecord record{};  // kinds 0 to 2
  decoders::TDecoderRawRecord raw;    // kind 3
  decoders::TStringList list;         // kind 4
  std::string line;                   // the first text line of the message
  std::thread::id thread;             // where the handler ran
};

class Recorder {
 public:
  enum class Where { kThisThread, kOwnThread };
  explicit Recorder(Where where = Where::kThisThread);
  ~Recorder();
  Recorder(const Recorder&) = delete;
  Recorder& operator=(const Recorder&) = delete;

  platform::MessageTarget& Target();
  // Runs inside the handler after recording (the reader waits meanwhile).
  void OnMessage(std::function<void(const Recorded&)> hook);

  std::vector<Recorded> Messages() const;
  std::vector<std::string> Lines() const;
  size_t Count() const;
  size_t Count(uint32_t kind) const;
  std::vector<decoders::TDecoderRecord> Of(uint32_t kind) const;
  std::vector<decoders::TDecoderRecord> Passings() const { return Of(decoders::dmkPassing); }
  std::vector<decoders::TDecoderRecord> Statuses() const { return Of(decoders::dmkStatus); }
  std::vector<decoders::TDecoderRawRecord> Raws() const;
  std::vector<decoders::TStringList> Lists() const;
  void Clear();

  // Real time: waits until `pred` holds, pumping the target meanwhile when it
  // belongs to this thread. False on time-out.
  bool WaitUntil(const std::function<bool()>& pred, int timeoutMs = 5000);
  bool WaitFor(uint32_t kind, size_t n, int timeoutMs = 5000);
  // On the tick source (tests with a fake clock): the target's own
  // delivering wait until `n` messages were recorded. This-thread targets only.
  bool WaitForCount(size_t n, uint32_t timeoutMs = 5000);

 private:
  void Handle(uint32_t msg, platform::WParam w, platform::LParam l);

  mutable std::mutex mu_;
  std::condition_variable changed_;
  std::vector<Recorded> messages_;
  std::function<void(const Recorded&)> hook_;
  std::unique_ptr<platform::MessageTarget> target_;  // this-thread recorders
  platform::MessageLoopThread loop_;                 // own-thread recorders
  Where where_;
};

// The line of a manual passing (every no-value marker) for comparisons.
std::string ManualPassingLine(uint32_t role, uint32_t transponder, const std::string& time);

}  // namespace decodertest
