// Test helpers for the text readers (AMBrc, TranX, XTra): a reader running on
// a pty with a recording window on a thread of its own, an independent CRC
// oracle for AMBrc lines, and framing helpers.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "decoders/Seriale.h"
#include "platform/MessageTarget.h"
#include "platform/PseudoTerminal.h"
#include "tests/support/readers/Recorder.h"

namespace textreaders_test {

// A text reader of type `Reader` on a pty, started, delivering to a
// recording window.
template <class Reader>
struct PtyTextReader {
  platform::PseudoTerminal pty;
  decodertest::Recorder window{decodertest::Recorder::Where::kOwnThread};
  std::unique_ptr<Reader> reader;
  PtyTextReader(int decoderType, int role) {
    reader = std::make_unique<Reader>(decoderType, platform::PortRef::Path(pty.SlavePath()), role,
                                      decoders::TReaderEnv{});
    reader->Start();
    reader->SetWindow(&window.Target());
  }
  // Writes `bytes`, then the status line `statusLine` makes for a fresh noise
  // value, and waits for that status: every line before it has been handled.
  void SendWithNoiseBarrier(const std::string& bytes,
                            const std::function<std::string(int)>& statusLine) {
    const int noise = ++barrier;
    ASSERT_TRUE(pty.Write(bytes + statusLine(noise)));
    ASSERT_TRUE(window.WaitUntil([&] {
      for (const decoders::TDecoderRecord& s : window.Statuses())
        if (s.noise == noise) return true;
      return false;
    }));
  }
  int barrier = 0;  // the last barrier noise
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
std::vector<std::string> ReadLines(platform::PseudoTerminal& pty, size_t n, int timeoutMs = 20000);
// "H:MM:SS.mmm" of a record's time.
std::string TimeText(const decoders::TDecoderRecord& r);

}  // namespace textreaders_test
