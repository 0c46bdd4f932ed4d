// Shared test helpers: a window stand-in that records every WM_DECODER as its
// text line (the formatter of decoders/MessageText) plus the raw record.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "decoders/Seriale.h"
#include "platform/MessageTarget.h"

namespace decoders::test {

struct Recorded {
  uint32_t kind = 0;
  TDecoderRecord rec{};
  std::string line;        // first text line of the message
  std::thread::id thread;  // where the handler ran
};

class Recorder {
 public:
  // The target belongs to the constructing thread.
  Recorder();
  platform::MessageTarget& Target() { return *target_; }
  std::vector<Recorded> Messages() const;
  std::vector<std::string> Lines() const;
  size_t Count() const;
  void Clear();
  // Pumps the target until `n` messages were recorded or `timeoutMs` passed
  // on the current tick source. True when they arrived.
  bool WaitForCount(size_t n, uint32_t timeoutMs = 5000);
  // Runs inside the handler, after recording (the reader waits meanwhile).
  std::function<void(const Recorded&)> onMessage;

 private:
  mutable std::mutex mu_;
  std::vector<Recorded> messages_;
  std::unique_ptr<platform::MessageTarget> target_;
};

// The line of a manual passing (every no-value marker) for comparisons.
std::string ManualPassingLine(uint32_t role, uint32_t transponder, const std::string& time);

}  // namespace decoders::test
