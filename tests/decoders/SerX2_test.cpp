// X2 reader against the fake SDK: the call order, routing by loop name, the
// signal scale, passing times, silence, the shared connection's lifetime
// while records are handed over, construction failures, the shipped SDK.
#include "decoders/SerX2.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <memory>
#include <string>
#include <vector>

#include "decoders/Decoder.h"
#include "platform/Exceptions.h"
#include "platform/TickSource.h"
#include "tests/decoders/FakeX2Sdk.h"
#include "tests/support/readers/P3Fakes.h"
#include "tests/support/readers/Recorder.h"

using decoders::TDecoderRecord;
using decoders::TThSerX2;
using decodertest::Recorder;
using x2test::FakeX2Sdk;

namespace {

// In microseconds: a passing at kUtc + 62'345'000 reads 0:01:02.345 once kUtc is the reference.
constexpr uint64_t kUtc = 1'700'000'000'000'000ull;
// Distinctive, so that a search for it in an exception text cannot match other words by chance.
const char kPassword[] = "Zq8-distinct-pw";

std::string Time(const TDecoderRecord& r) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%u:%02u:%02u.%03u", r.hours, r.minutes, r.seconds,
                r.milliseconds);
  return buf;
}

// The default strength of -6440 comes out as 100 on the record's scale.
platform::X2PassingRecord Passing(uint64_t utc, uint64_t loop, uint64_t transponder,
                                  uint16_t hits = 3, int16_t strength = -6440) {
  platform::X2PassingRecord p;
  p.utcTime = utc;
  p.loopId = loop;
  p.transponderId = transponder;
  p.hits = hits;
  p.strength = strength;
  return p;
}

// Member order matters. Each fake is declared before the scope object that installs it, so on
// destruction the scope ends first and the fake goes after it. Readers are locals declared after
// the bench, so they are gone before the SDK, the clock and the window they use.
struct X2Bench {
  platform::FakeTickSource clock{1000};
  platform::ScopedTickSource scopedClock{&clock};
  FakeX2Sdk sdk;
  platform::ScopedX2Sdk scopedSdk{&sdk};
  Recorder rec;
  X2Bench() {
    sdk.AddLoop(1, "SF");
    // The blanks are deliberate: a reader built with the name "I1" must still get this loop's
    // records.
    sdk.AddLoop(2, " I1 ");
    // No test builds a reader for this loop, so its passings have nowhere to go.
    sdk.AddLoop(3, "XX");
    sdk.AddTransponder(100, 1234, false);
    // The last argument comes back as batteryLow: false for 1234, true for 4321.
    sdk.AddTransponder(101, 4321, true);
    sdk.SetUtc(kUtc);
  }
  // The window is set before InitDecoder, so records that follow it have a receiver. If building
  // or initialising throws, the exception reaches the test and no reader is left behind.
  std::unique_ptr<TThSerX2> Make(int role, const std::string& name,
                                 const std::string& host = "x2.local") {
    auto r =
        std::make_unique<TThSerX2>(6, host, role, name, "timer", kPassword, decoders::TReaderEnv{});
    r->Start();
    r->SetWindow(&rec.Target());
    r->InitDecoder();
    return r;
  }
  // True once a hand-over waits on the window (the test thread, not pumping).
  bool HandOverPending(int timeoutMs = 5000) {
    // poll only looks at the descriptor and takes no message, so the hand-over stays blocked
    // afterwards. A time-out or an error gives false.
    pollfd p{rec.Target().WakeFd(), POLLIN, 0};
    return poll(&p, 1, timeoutMs) == 1;
  }
};

// Drops the calls the readers repeat while they run. Their number depends on thread timing, so a
// log that kept them could not be compared with a fixed list.
std::vector<std::string> WithoutPolls(const std::vector<std::string>& log) {
  std::vector<std::string> out;
  for (const auto& l : log)
    if (l.rfind("mta_is_authenticated", 0) != 0 && l.rfind("mta_time_get_utc", 0) != 0)
      out.push_back(l);
  return out;
}

}  // namespace

TEST(X2Sdk, GoldenCallLogAndSecrets) {
  X2Bench b;
  {
    // The inner block destroys both readers, second before owner, so the log already holds the
    // complete teardown when it is compared.
    auto owner = b.Make(1, "SF");
    auto second = b.Make(2, "I1");
    EXPECT_TRUE(owner->IsOwner());
    EXPECT_TRUE(second->IsSecondary());
    EXPECT_EQ(owner->GetPortDescription(), "x2.local");
    EXPECT_EQ(owner->GetVersionInfo(), "");
  }
  // The list has one allocation and one connect for two readers: the second shares the owner's
  // connection. The numbers are the handles 1, 2 and 3 returned by the three allocations.
  // Subscriptions come before the connect, and the teardown releases the handles in reverse, 3, 2,
  // 1.
  const std::vector<std::string> want = {
      "mdp_sdk_alloc(C: Decoder,0)=1",
      "mta_handle_alloc(1,0)=2",
      "mta_eventdata_handle_alloc_live_with_resend(2,0,0,0)=3",
      "mta_notify_passing(3)",
      "mta_notify_decoderstatus(3)",
      "mta_eventdata_subscribe(3,4,0,0)",
      "mta_eventdata_subscribe(3,2,0,0)",
      "mta_objectdata_subscribe(2,2)",
      "mta_objectdata_subscribe(2,6)",
      "mta_objectdata_subscribe(2,0)",
      std::string("mta_connect(2,x2.local,timer,") + kPassword + ",1)",
      "mta_disconnect(2)",
      "mta_eventdata_handle_dealloc(2,3)",
      "mta_handle_dealloc(1,2)",
      "mdp_sdk_dealloc(1)",
  };
  EXPECT_EQ(WithoutPolls(b.sdk.Log()), want);
}

TEST(X2Sdk, LoginSettings) {
  platform::MemorySettings s;
  // A null settings pointer and settings without the keys both fall back to the built-in login.
  EXPECT_EQ(decoders::ReadX2Login(nullptr).user, "plove");
  EXPECT_EQ(decoders::ReadX2Login(&s).password, "plove");
  s.Set("x2User", "u1");
  s.Set("x2Password", "p1");
  EXPECT_EQ(decoders::ReadX2Login(&s).user, "u1");
  EXPECT_EQ(decoders::ReadX2Login(&s).password, "p1");
}

TEST(X2Routing, ByTrimmedLoopName) {
  X2Bench b;
  // Must precede Make: the owner takes its start time only from an authenticated connection, and
  // without one the passings below would be dropped.
  b.sdk.SetAuthenticated(true);
  auto owner = b.Make(1, "SF");
  auto second = b.Make(2, "I1");
  EXPECT_EQ(owner->GetOwnerStartUtc(), kUtc);
  EXPECT_TRUE(owner->IsTimeSynchronised());
  // Two of the four survive: loop 3 has no reader and transponder 999 is not known to the SDK. The
  // first is 62.345 s after the reference, hence 0:01:02.345.
  b.sdk.QueuePassings({Passing(kUtc + 62'345'000, 2, 100, 5, -6440),
                       Passing(kUtc + 1'000'000, 3, 100), Passing(kUtc + 1'000'000, 2, 999),
                       Passing(kUtc + 1'000'000, 1, 101)});
  ASSERT_TRUE(b.rec.WaitUntil([&] { return b.rec.Passings().size() == 2; }));
  // Waits for the whole batch, so the list read next is not taken in the middle of it.
  ASSERT_TRUE(b.sdk.WaitProcessed(1));
  const auto got = b.rec.Passings();
  EXPECT_EQ(got[0].role, 2u);  // SDK order kept
  EXPECT_EQ(got[0].transponder, 1234u);
  EXPECT_EQ(Time(got[0]), "0:01:02.345");
  EXPECT_EQ(got[0].hits, 5u);
  EXPECT_EQ(got[0].strength, 100u);
  EXPECT_EQ(got[0].passingNumber, decoders::kNoValue);
  EXPECT_FALSE(got[0].batteryLow);
  EXPECT_FLOAT_EQ(got[0].transponderVoltage, -1.0f);
  EXPECT_EQ(got[1].role, 1u);
  EXPECT_EQ(got[1].transponder, 4321u);
  EXPECT_TRUE(got[1].batteryLow);
  EXPECT_EQ(Time(got[1]), "0:00:01.000");
  EXPECT_TRUE(second->IsConnected());

  // Status: kind 4 ignored; the noise scale of the valid channel.
  platform::X2DecoderStatusRecord st;
  st.loopId = 2;
  st.temperature = -3;
  // In tenths: 121 arrives as 12.1.
  st.inputVoltage = 121;
  st.noiseFlags = 1 << 2;  // a = 1
  st.noise1 = 7;
  b.sdk.QueueStatus(st, 4);
  b.sdk.QueueStatus(st, 2);
  ASSERT_TRUE(b.rec.WaitUntil([&] { return b.rec.Statuses().size() == 1; }));
  const TDecoderRecord s = b.rec.Statuses()[0];
  EXPECT_EQ(s.role, 2u);
  EXPECT_TRUE(s.connected);
  EXPECT_EQ(s.noise, 274);
  EXPECT_FLOAT_EQ(s.temperature, -3.0f);
  EXPECT_NEAR(s.inputVoltage, 12.1f, 1e-5);
  EXPECT_EQ(s.satellites, 0);

  // Up to 12 entries: the 13th reader gets none.
  std::vector<std::unique_ptr<TThSerX2>> more;
  // The owner and the second reader hold two entries, so i = 0 to 9 fill the other ten and i = 10
  // is refused. A refused reader is still built; only HasEntry tells the difference.
  for (int i = 0; i < 11; ++i) more.push_back(b.Make(3, "L" + std::to_string(i)));
  for (int i = 0; i < 10; ++i) EXPECT_TRUE(more[static_cast<size_t>(i)]->HasEntry());
  EXPECT_FALSE(more.back()->HasEntry());
}

TEST(X2Scale, StrengthAndNoise) {
  // The rows fit (h + 9940) / 35 cut to a whole number, with 0 as the floor: -6440 gives 3500 / 35
  // = 100, -6441 gives 99.97 and so 99, -5000 gives 141.
  const std::vector<std::pair<int32_t, uint32_t>> strength = {
      {-9940, 0}, {-9941, 0}, {-12000, 0}, {-6440, 100}, {-6441, 99}, {-5000, 141}};
  for (auto [h, want] : strength) EXPECT_EQ(decoders::X2StrengthScale(h), want) << h;
  // The noise byte counts as minus its half on the strength scale: 7 is -3.5, or -350 in
  // hundredths, and (-350 + 9940) / 35 = 274. In the next row 127 is -63.5, which gives 102.
  EXPECT_EQ(decoders::X2NoiseScale(1 << 2, 7, 0), 274u);         // a = 1, first byte
  EXPECT_EQ(decoders::X2NoiseScale(1 << 5, 0, 127), 102u);       // b = 1, second byte
  // Here a = 2 and b = 3. Since neither is 1, both bytes are passed over although they hold 7.
  EXPECT_EQ(decoders::X2NoiseScale(2 << 2 | 3 << 5, 7, 7), 0u);  // neither: -127.5
  EXPECT_EQ(decoders::X2NoiseScale(1 << 2, 255, 0), 0u);
}

TEST(X2Time, PassingsWithoutAReferenceAreDropped) {
  X2Bench b;
  auto owner = b.Make(1, "SF");  // not authenticated: StartUtc stays 0
  b.sdk.QueuePassings({Passing(kUtc, 1, 100)});
  // The first passing must be finished before StartTiming sets a reference; handled later, it
  // would count as a passing at time zero.
  ASSERT_TRUE(b.sdk.WaitProcessed(1));
  EXPECT_EQ(owner->StartTiming(), kUtc);
  // The first lies 1 ms before the reference and is dropped, since its elapsed time would be
  // negative.
  b.sdk.QueuePassings({Passing(kUtc - 1000, 1, 100), Passing(kUtc + 2'500'000, 1, 100)});
  ASSERT_TRUE(b.rec.WaitUntil([&] { return b.rec.Passings().size() == 1; }));
  ASSERT_TRUE(b.sdk.WaitProcessed(2));
  // The predicate never holds, so this pumps the window for the full 50 ms and gives an unwanted
  // record time to show up.
  b.rec.WaitUntil([] { return false; }, 50);
  ASSERT_EQ(b.rec.Passings().size(), 1u);
  EXPECT_EQ(Time(b.rec.Passings()[0]), "0:00:02.500");

  // A manual passing is timed on the SDK clock from the owner's reference.
  b.sdk.SetUtc(kUtc + 5'000'000);
  owner->SetManualTransponder(77);
  ASSERT_TRUE(b.rec.WaitUntil([&] { return b.rec.Passings().size() == 2; }));
  EXPECT_EQ(b.rec.Passings()[1].transponder, 77u);
  EXPECT_EQ(Time(b.rec.Passings()[1]), "0:00:05.000");
}

TEST(X2Silence, FirstRecordLimitThenTheLongOne) {
  X2Bench b;
  auto owner = b.Make(1, "SF");
  // Counts the statuses with connected = false, which report silence.
  const auto noData = [&] {
    size_t n = 0;
    for (const auto& s : b.rec.Statuses()) n += s.connected ? 0 : 1;
    return n;
  };
  // Exactly 5000 ms is still within the first limit; the extra 1 ms below exceeds it. The 60 ms
  // wait is real time, in which the reader's thread can look at the fake clock.
  b.clock.Advance(5000);
  b.rec.WaitUntil([] { return false; }, 60);
  EXPECT_EQ(noData(), 0u);
  b.clock.Advance(1);
  ASSERT_TRUE(b.rec.WaitUntil([&] { return noData() == 1; }));
  platform::X2DecoderStatusRecord st;
  st.loopId = 1;
  // A record ends the silence, and from here the limit is 65000 ms instead of 5000.
  b.sdk.QueueStatus(st);
  ASSERT_TRUE(b.rec.WaitUntil([&] { return b.rec.Statuses().size() == 2; }));
  EXPECT_TRUE(owner->IsConnected());
  b.clock.Advance(65000);
  b.rec.WaitUntil([] { return false; }, 60);
  EXPECT_EQ(noData(), 1u);
  b.clock.Advance(1);
  ASSERT_TRUE(b.rec.WaitUntil([&] { return noData() == 2; }));
  EXPECT_FALSE(owner->IsConnected());
  // One silence is reported once: another 100 s without data adds no status.
  b.clock.Advance(100000);
  b.rec.WaitUntil([] { return false; }, 60);
  EXPECT_EQ(noData(), 2u);
}

// ---------------------------------------------------------------- lifetimes

TEST(ThreadedX2Lifetime, OwnerDestroyedFirst) {
  X2Bench b;
  auto owner = b.Make(1, "SF");
  auto second = b.Make(2, "I1");
  auto third = b.Make(4, "PI");
  owner.reset();
  EXPECT_TRUE(b.sdk.LogOf("mdp_sdk_dealloc").empty());  // the secondaries still hold it
  // Taken after the owner is gone, so an unchanged count shows that no secondary took over
  // pumping.
  const size_t pumps = b.sdk.Pumps();
  b.rec.WaitUntil([] { return false; }, 100);  // their loops keep calling the SDK
  EXPECT_EQ(b.sdk.Pumps(), pumps);             // nobody pumps any more
  // A reader built now opens a connection of its own.
  auto fresh = b.Make(1, "SF");
  EXPECT_TRUE(fresh->IsOwner());
  EXPECT_EQ(b.sdk.LogOf("mdp_sdk_alloc").size(), 2u);
  // The old connection goes with its last secondary, while the fresh reader's stays open. That is
  // why exactly one dealloc, for handle 1, is expected.
  second.reset();
  third.reset();
  EXPECT_EQ(b.sdk.LogOf("mdp_sdk_dealloc"), (std::vector<std::string>{"mdp_sdk_dealloc(1)"}));
  fresh.reset();
  for (const auto& l : b.sdk.Log()) EXPECT_EQ(l.rfind("RELEASED", 0), std::string::npos) << l;
}

TEST(ThreadedX2Lifetime, SecondaryDestroyedWhileTheOwnerDeliversToIt) {
  X2Bench b;
  b.sdk.SetAuthenticated(true);
  auto owner = b.Make(1, "SF");
  auto second = b.Make(2, "I1");
  b.sdk.QueuePassings({Passing(kUtc + 1000, 2, 100)});
  // The test thread does not pump, so the owner's thread is now held in the delivery for the
  // second reader.
  ASSERT_TRUE(b.HandOverPending());
  second.reset();  // cancels the hand-over it is blocked in
  // Nothing has pumped the window, so the batch can finish only because the destructor cancelled
  // the hand-over. The next batch shows that the owner still delivers.
  ASSERT_TRUE(b.sdk.WaitProcessed(1));
  b.sdk.QueuePassings({Passing(kUtc + 2000, 1, 100)});
  ASSERT_TRUE(b.rec.WaitUntil([&] { return b.rec.Passings().size() == 1; }));
  EXPECT_EQ(b.rec.Passings()[0].role, 1u);
}

TEST(ThreadedX2Lifetime, OwnerDestroyedWhileDeliveringForASecondary) {
  X2Bench b;
  b.sdk.SetAuthenticated(true);
  auto owner = b.Make(1, "SF");
  auto second = b.Make(2, "I1");
  b.sdk.QueuePassings({Passing(kUtc + 1000, 2, 100)});
  ASSERT_TRUE(b.HandOverPending());
  owner.reset();  // its thread is released from the hand-over and joins
  // Pumps for 50 ms: the cancelled passing must not turn up late.
  b.rec.WaitUntil([] { return false; }, 50);
  EXPECT_TRUE(b.rec.Passings().empty());
  second.reset();
  EXPECT_EQ(WithoutPolls(b.sdk.Log()).back(), "mdp_sdk_dealloc(1)");
}

TEST(ThreadedX2Lifetime, ManyHandOversWhileReadersComeAndGo) {
  X2Bench b;
  b.sdk.SetAuthenticated(true);
  auto owner = b.Make(1, "SF");
  for (int round = 0; round < 20; ++round) {
    auto second = b.Make(2, "I1");
    b.sdk.QueuePassings({Passing(kUtc + 1000, 2, 100), Passing(kUtc + 1000, 1, 100)});
    // The result is ignored on purpose. Round 0 is satisfied at once, later rounds wait up to 20
    // ms, so the second reader is destroyed at varying points of a delivery.
    b.rec.WaitUntil([&] { return b.rec.Passings().size() >= static_cast<size_t>(round); }, 20);
  }
  owner.reset();
  for (const auto& l : b.sdk.Log()) EXPECT_EQ(l.rfind("RELEASED", 0), std::string::npos) << l;
}

TEST(X2Construction, FailuresLeaveNoOwner) {
  X2Bench b;
  // Makes the third allocation return 0. The two handles already obtained must be released again,
  // and no connect may appear in the log.
  b.sdk.NullEventHandle(true);
  try {
    b.Make(1, "SF");
    ADD_FAILURE() << "built";
  } catch (const platform::Exception& e) {
    EXPECT_STREQ(e.what(), "Failed to get the necessary handles to the MTA!");
  }
  EXPECT_EQ(WithoutPolls(b.sdk.Log()),
            (std::vector<std::string>{"mdp_sdk_alloc(C: Decoder,0)=1", "mta_handle_alloc(1,0)=2",
                                      "mta_eventdata_handle_alloc_live_with_resend(2,0,0,0)=0",
                                      "mta_handle_dealloc(1,2)", "mdp_sdk_dealloc(1)"}));
  b.sdk.NullEventHandle(false);
  b.sdk.FailSdkAlloc(true);
  try {
    b.Make(1, "SF");
    ADD_FAILURE() << "built";
  } catch (const platform::Exception& e) {
    EXPECT_STREQ(e.what(), "Error creating X2 connection!");
  }
  b.sdk.FailSdkAlloc(false);
  // Ownership goes to the first reader that gets a connection, not to role 1.
  auto next = b.Make(2, "I1");  // retries and owns
  EXPECT_TRUE(next->IsOwner());
  EXPECT_TRUE(next->HasEntry());
}

TEST(X2Construction, ShippedSdkThroughTheFactory) {
  Recorder rec;
  // No fake is installed here. The second attempt checks that the first failure left nothing
  // behind that changes the outcome.
  for (int attempt = 0; attempt < 2; ++attempt) {
    try {
      decoders::TDecoder d(&rec.Target(), "10.0.0.2", 0, 6, 1, "SF", "timer", kPassword,
                           decoders::TReaderEnv{});
      ADD_FAILURE() << "built";
    } catch (const platform::Exception& e) {
      EXPECT_EQ(std::string(e.what()),
                std::string("Error creating X2 connection!\n") + platform::kX2SdkMissingText);
      EXPECT_EQ(std::string(e.what()).find(kPassword), std::string::npos);
    }
  }
}
