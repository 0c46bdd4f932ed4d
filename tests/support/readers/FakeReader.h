// A scriptable reader for tests of what lies above the readers: it opens no
// port and runs no loop; the test makes it hand over passings and status
// through the base's own senders, from whatever thread plays the reader (the
// window thread delivers inline, any other blocks until handled). It counts
// its InitDecoder and StartTiming calls, has settable connected and
// synchronised flags, and comes with a maker row so a TDecoder builds it.
//
// The maker keeps a registry of the readers alive (by role) and can be told
// to throw for a role; the registry has its own lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "decoders/Decoder.h"
#include "decoders/Seriale.h"

namespace readertest {

// A passing's values; the time is milliseconds of decoder time (hours not
// wrapped), the no-value markers where a reader has none.
struct FakePassing {
  uint32_t role = 1;
  uint32_t transponder = 0;
  int64_t timeMs = 0;
  uint32_t hits = decoders::kNoValue;
  uint32_t strength = decoders::kNoValue;
  float voltage = -1.0f;
  float temperature = -1.0f;
  bool batteryLow = false;
  bool resendEnd = false;
};

class FakeReader : public decoders::TThSeriale {
 public:
  FakeReader(int decoderType, int role);
  ~FakeReader() override;

  // ---- Scripted hand-overs; true when the window's handler ran. ----
  bool Passing(const FakePassing& p);
  bool Passing(uint32_t transponder, int64_t timeMs) {
    return Passing(FakePassing{static_cast<uint32_t>(PortRole), transponder, timeMs});
  }
  bool Status(bool connected, int32_t noise, float temperature, float inputVoltage,
              bool satelliteData = false, int32_t satellites = -1);
  // Any kind with a record of this reader's role (kinds the window ignores).
  bool Raw(uint32_t kind);

  void SetConnected(bool on) { Connected = on; }
  void SetSynchronised(bool on) { TimeSynchronised = on; }
  void SetVersion(const std::string& text) { SetVersionInfo(text); }

  // ---- Reader operations, counted. ----
  void InitDecoder() override;
  uint64_t StartTiming() override;
  std::string GetPortDescription() override { return portDescription; }
  void SetManualTransponder(uint32_t t) override { manual = t; }

  std::atomic<int> initCalls{0};
  std::atomic<int> startTimingCalls{0};
  platform::MessageTarget* windowAtInit = nullptr;
  uint32_t manual = 0;
  std::string portDescription = "fake";
  // Runs inside StartTiming (for example a wait on the window), then the
  // count goes up.
  std::function<void(FakeReader&)> onStartTiming;

  // ---- The maker and its registry. ----
  static decoders::TReaderMakerRow MakerRow(int decoderType,
                                            decoders::TReaderVariant variant = decoders::TReaderVariant::Serial);
  // The arguments of every reader made since the last Reset.
  static std::vector<decoders::TReaderArgs> MadeArgs();
  // The live reader of `role`, or null.
  static FakeReader* OfRole(int role);
  // The maker throws platform::Exception(message) for `role` (0: never).
  static void ThrowForRole(int role, const std::string& message);
  static void Reset();
};

}  // namespace readertest
