// Installs a scripted fake X2 SDK before decoder-dump's main runs, for the
// test build "decoder-dump-x2fake". The script: authenticated at once; when
// the reader first reads the SDK time (its start-up, after the window is
// set), loop "SF" reports a status and two passings.
#include "platform/X2Sdk.h"
#include "tests/decoders/FakeX2Sdk.h"

namespace {

constexpr uint64_t kUtc = 1'700'000'000'000'000ull;

class ScriptedSdk : public x2test::FakeX2Sdk {
 public:
  ScriptedSdk() {
    AddLoop(1, "SF");
    AddTransponder(100, 1234);
    AddTransponder(101, 5678, true);
    SetAuthenticated(true);
    SetUtc(kUtc);
  }
  uint64_t mta_time_get_utc(platform::X2MtaHandle mta) override {
    if (!queued_.exchange(true)) {
      platform::X2DecoderStatusRecord st;
      st.loopId = 1;
      st.temperature = 21;
      st.inputVoltage = 120;
      st.noiseFlags = 1 << 2;
      st.noise1 = 7;
      QueueStatus(st);
      platform::X2PassingRecord a;
      a.utcTime = kUtc + 62'345'000;
      a.loopId = 1;
      a.transponderId = 100;
      a.hits = 4;
      a.strength = -6440;
      platform::X2PassingRecord b = a;
      b.utcTime = kUtc + 125'000'000;
      b.transponderId = 101;
      QueuePassings({a, b});
    }
    return FakeX2Sdk::mta_time_get_utc(mta);
  }

 private:
  std::atomic<bool> queued_{false};
};

ScriptedSdk sdk;
platform::ScopedX2Sdk install(&sdk);

}  // namespace
