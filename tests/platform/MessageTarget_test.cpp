// The hand-over between reader threads and a window's thread: synchronous
// sends, inline sends on the owner, posting order, cancellation and waits
// that keep delivering. Suites named Threaded* also run under ThreadSanitizer.
#include "platform/MessageTarget.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "platform/TickSource.h"

namespace platform {
namespace {

constexpr uint32_t kMsg = 1579;
constexpr uint32_t kProbe = 1;

// Blocks until the target's wake descriptor says a message is queued.
void WaitQueued(const MessageTarget& target) {
  pollfd p{target.WakeFd(), POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, 5000), 1);
}

TEST(ThreadedMessageTarget, CrossThreadSendReturnsOnlyAfterHandler) {
  std::atomic<bool> senderReturned{false};
  bool returnedBeforeHandler = true;
  MessageTarget target([&](uint32_t msg, WParam w, LParam l) {
    EXPECT_EQ(msg, kMsg);
    EXPECT_EQ(w, 7u);
    returnedBeforeHandler = senderReturned.load();
    *reinterpret_cast<int*>(l) = 42;  // the record lives on the sender's stack
  });
  int seen = 0;
  bool sent = false;
  std::thread sender([&] {
    int record = 0;
    sent = target.Send(target.NewSenderToken(), kMsg, 7, reinterpret_cast<LParam>(&record));
    seen = record;
    senderReturned = true;
  });
  WaitQueued(target);
  EXPECT_FALSE(senderReturned.load());
  EXPECT_EQ(target.ProcessPending(), 1u);
  sender.join();
  EXPECT_TRUE(sent);
  EXPECT_FALSE(returnedBeforeHandler);
  EXPECT_EQ(seen, 42);
}

TEST(ThreadedMessageTarget, OwnerThreadSendRunsInline) {
  std::vector<uint32_t> got;
  std::optional<SenderToken> during;
  MessageTarget* self = nullptr;
  MessageTarget target([&](uint32_t msg, WParam, LParam) {
    got.push_back(msg);
    during = self->HandlingToken();
  });
  self = &target;
  SenderToken token = target.NewSenderToken();
  EXPECT_NE(token, 0u);
  EXPECT_TRUE(target.Send(token, kMsg, 0, 0));
  EXPECT_EQ(got, std::vector<uint32_t>{kMsg});
  EXPECT_EQ(during, token);
  EXPECT_EQ(target.HandlingToken(), std::nullopt);
  EXPECT_EQ(target.ProcessPending(), 0u);
}

TEST(ThreadedMessageTarget, PostKeepsOrderAndCarriesTokenZero) {
  std::vector<WParam> got;
  std::vector<std::optional<SenderToken>> tokens;
  MessageLoopThread loop;
  loop.Start([&](uint32_t, WParam w, LParam) {
    got.push_back(w);
    tokens.push_back(loop.Target().HandlingToken());
  });
  MessageTarget& target = loop.Target();
  for (WParam i = 0; i < 200; ++i) target.Post(kMsg, i, 0);
  SenderToken token = target.NewSenderToken();
  ASSERT_TRUE(target.Send(token, kMsg, 1000, 0));  // handled after every post before it
  loop.Stop();
  ASSERT_EQ(got.size(), 201u);
  for (WParam i = 0; i < 200; ++i) {
    EXPECT_EQ(got[i], i);
    EXPECT_EQ(tokens[i], SenderToken{0});
  }
  EXPECT_EQ(got.back(), 1000u);
  EXPECT_EQ(tokens.back(), token);
}

// A reader being destroyed on the window thread cancels its token while it
// is blocked in a send that nobody pumps.
TEST(ThreadedMessageTarget, CancelReleasesBlockedSenderWithoutRunningHandler) {
  std::atomic<int> handled{0};
  MessageTarget target([&](uint32_t, WParam, LParam) { ++handled; });
  SenderToken token = target.NewSenderToken();
  SenderToken other = target.NewSenderToken();
  std::promise<bool> result;
  std::thread sender([&] { result.set_value(target.Send(token, kMsg, 0, 0)); });
  WaitQueued(target);
  target.Cancel(token);  // on the owner thread, which does not pump
  EXPECT_FALSE(result.get_future().get());
  sender.join();
  EXPECT_EQ(target.ProcessPending(), 0u);
  EXPECT_EQ(handled.load(), 0);
  EXPECT_FALSE(target.Send(token, kMsg, 0, 0));  // later sends: refused at once
  EXPECT_TRUE(target.Send(other, kMsg, 0, 0));   // other senders unaffected
  EXPECT_EQ(handled.load(), 1);
}

TEST(ThreadedMessageTarget, CancelWaitsForHandlerAlreadyRunning) {
  std::atomic<bool> finished{false};
  std::promise<void> entered;
  SenderToken token = 0;
  MessageLoopThread loop;
  loop.Start([&](uint32_t msg, WParam, LParam) {
    if (msg == kProbe) return;
    entered.set_value();
    // An inline send on the owner fails once Cancel has marked the token,
    // which tells us Cancel is now waiting for this handler.
    while (loop.Target().Send(token, kProbe, 0, 0)) std::this_thread::yield();
    finished = true;
  });
  token = loop.Target().NewSenderToken();
  std::promise<bool> sent;
  std::thread sender([&] { sent.set_value(loop.Target().Send(token, kMsg, 0, 0)); });
  entered.get_future().wait();
  loop.Target().Cancel(token);
  EXPECT_TRUE(finished.load());
  EXPECT_TRUE(sent.get_future().get());  // its handler ran to the end
  sender.join();
  loop.Stop();
}

TEST(ThreadedMessageTarget, DestroyingTargetReleasesBlockedSender) {
  auto target = std::make_unique<MessageTarget>([](uint32_t, WParam, LParam) { FAIL(); });
  MessageTarget* raw = target.get();
  SenderToken token = raw->NewSenderToken();
  std::promise<bool> result;
  std::thread sender([&] { result.set_value(raw->Send(token, kMsg, 0, 0)); });
  WaitQueued(*target);
  target.reset();
  EXPECT_FALSE(result.get_future().get());
  sender.join();
}

TEST(ThreadedMessageTarget, WaitUntilEndsSoonAfterReaderSetsFlagPastItsSend) {
  std::atomic<bool> flag{false};
  int handled = 0;
  MessageTarget target([&](uint32_t, WParam, LParam) { ++handled; });
  std::thread reader([&] {
    target.Send(target.NewSenderToken(), kMsg, 0, 0);
    flag = true;  // set only after the window handled the send
  });
  // It returns on the flag, long before its time-out of a minute.
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(target.WaitUntil([&] { return flag.load(); }, 60000));
  auto waited = std::chrono::steady_clock::now() - t0;
  reader.join();
  EXPECT_EQ(handled, 1);
  EXPECT_LT(waited, std::chrono::seconds(30));
}

TEST(ThreadedMessageTarget, WaitUntilTimesOutOnTheTickSource) {
  FakeTickSource clock(0xFFFFFF00u);  // across the 32-bit wrap
  ScopedTickSource use(&clock);
  MessageTarget target([](uint32_t, WParam, LParam) {});
  int calls = 0;
  EXPECT_FALSE(target.WaitUntil(
      [&] {
        ++calls;
        clock.Advance(100);
        return false;
      },
      1000));
  EXPECT_GE(calls, 10);
  EXPECT_LE(calls, 12);
}

// The hook stands in for the short wait only while nothing is queued, is
// never asked for more than the time left, and sees the wait counted.
TEST(ThreadedMessageTarget, WaitHookReplacesTheIdleWait) {
  FakeTickSource clock(0xFFFFFFF0u);
  ScopedTickSource use(&clock);
  MessageTarget target([](uint32_t, WParam, LParam) {});
  std::vector<uint32_t> asked;
  std::vector<int> depths;
  target.SetWaitHook([&](uint32_t maxMs) {
    asked.push_back(maxMs);
    depths.push_back(target.WaitDepth());
    clock.Advance(2);
  });
  EXPECT_EQ(target.WaitDepth(), 0);
  EXPECT_FALSE(target.WaitUntil([] { return false; }, 5));
  EXPECT_EQ(asked, (std::vector<uint32_t>{2, 2, 1}));
  EXPECT_EQ(depths, (std::vector<int>{1, 1, 1}));
  EXPECT_EQ(target.WaitDepth(), 0);
}

TEST(ThreadedMessageTarget, WaitDepthCountsNestedWaits) {
  // A wait runs a posted message whose handler waits again: the depth seen
  // inside each is the number of waits on the stack, and 0 once all returned.
  std::vector<int> seen;
  MessageTarget* self = nullptr;
  MessageTarget target([&](uint32_t, WParam w, LParam) {
    seen.push_back(self->WaitDepth());
    if (w == 1) {
      self->Post(kMsg, 2, 0);
      self->WaitUntil([&] { return seen.size() == 2; }, 60000);
    }
  });
  self = &target;
  EXPECT_EQ(target.WaitDepth(), 0);
  target.Post(kMsg, 1, 0);
  EXPECT_TRUE(target.WaitUntil([&] { return seen.size() == 2; }, 60000));
  EXPECT_EQ(seen, (std::vector<int>{1, 2}));
  EXPECT_EQ(target.WaitDepth(), 0);
  // A handler run by ProcessPending is inside no wait.
  target.Post(kMsg, 3, 0);
  target.ProcessPending();
  EXPECT_EQ(seen.back(), 0);
}

}  // namespace
}  // namespace platform
