// Test helpers for the text readers (AMBrc, TranX, XTra): a window that
// records every WM_DECODER on a thread of its own, an independent CRC oracle
// for AMBrc lines, and framing helpers.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "decoders/Seriale.h"
#include "platform/MessageTarget.h"
#include "platform/PseudoTerminal.h"

namespace textreaders_test {

struct Recorded {
  uint32_t kind;
  decoders::TDecoderRecord record;
};

class RecordingWindow {
 public:
  RecordingWindow();
  ~RecordingWindow();
  platform::MessageTarget* Target() { return &loop_.Target(); }

  std::vector<Recorded> All() const;
  std::vector<decoders::TDecoderRecord> Of(uint32_t kind) const;
  size_t Count(uint32_t kind) const;
  // Waits (real time) until at least `n` messages of `kind` arrived.
  bool WaitFor(uint32_t kind, size_t n, int timeoutMs = 5000);
  // Waits (real time) until `pred` holds for the messages so far.
  bool WaitUntil(const std::function<bool(const std::vector<Recorded>&)>& pred,
                 int timeoutMs = 5000);
  // Waits for a status whose noise is `noise` (a barrier line's).
  bool WaitForNoise(int32_t noise, int timeoutMs = 5000);
  // Called on the window thread after each message is recorded (tests that
  // act during a delivery).
  void OnMessage(std::function<void(const Recorded&)> hook);

 private:
  platform::MessageLoopThread loop_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Recorded> messages_;
  std::function<void(const Recorded&)> hook_;
};

// CRC of an AMBrc text by the bitwise CCITT form (not the readers' table):
// crc_hqx(M[:-2], 0x1D0F) ^ (M[-2] << 8 | M[-1]).
uint16_t OracleCrc(const std::string& text);
// SOH text 'x' CRC CR LF, the CRC from the oracle over `covered` (text up to
// and including its last TAB).
std::string FrameAMBrc(const std::string& covered);
// The command line a reader must write: SOH "?;id;0;text;" 'x' CRC CR LF.
std::string AMBrcCommand(int decoderId, const std::string& text);
// Reads from the master of `pty` until `n` CR LF lines arrived (or time-out).
std::vector<std::string> ReadLines(platform::PseudoTerminal& pty, size_t n, int timeoutMs = 3000);
// "H:MM:SS.mmm" of a record's time.
std::string TimeText(const decoders::TDecoderRecord& r);

}  // namespace textreaders_test
