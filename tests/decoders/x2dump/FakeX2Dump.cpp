// Installs a scripted fake X2 SDK before decoder-dump's main runs, for the
// test build "decoder-dump-x2fake". The script: authenticated at once; when
// the SDK time is read the second time, loop "SF" reports a status and two
// passings. Not at the first read: the reader drops passings until that
// read's value is stored as its reference, and its pump may run in between.
// By the second read (start-up and start of timing, or the reader's own
// read) one reference is stored or is stored by the pumping thread itself.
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
    if (reads_.fetch_add(1) == 1) {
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
  std::atomic<int> reads_{0};
};

ScriptedSdk sdk;
platform::ScopedX2Sdk install(&sdk);

}  // namespace
