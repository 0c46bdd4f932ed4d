// The hand-over to the window thread: sends from reader threads are handled
// by the event loop and by nested loops; a reader wait lets paint and timers
// run but keeps deferred work until it returned.
#include "ui/GuiTargets.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>
#include <QWidget>
#include <atomic>
#include <thread>
#include <vector>

#include "tests/ui/PumpUntil.h"

namespace ui {
namespace {

constexpr uint32_t kMsg = 1579;

using uitest::PumpUntil;

TEST(GuiTargets, CrossThreadSendRunsOnTheWindowThreadAndReturnsAfter) {
  GuiTargets targets;
  std::thread::id handledOn;
  std::vector<uintptr_t> seen;
  auto target = targets.MakeTarget([&](uint32_t, platform::WParam w, platform::LParam) {
    handledOn = std::this_thread::get_id();
    seen.push_back(w);
  });
  std::atomic<int> returned{0};
  std::thread reader([&] {
    const auto token = target->NewSenderToken();
    for (uintptr_t i = 1; i <= 3; ++i) {
      EXPECT_TRUE(target->Send(token, kMsg, i, 0));
      EXPECT_EQ(returned.load(), int(i) - 1);
      ++returned;
    }
  });
  PumpUntil([&] { return returned.load() == 3; });
  reader.join();
  EXPECT_EQ(handledOn, std::this_thread::get_id());
  EXPECT_EQ(seen, (std::vector<uintptr_t>{1, 2, 3}));
}

TEST(GuiTargets, NestedLoopKeepsDelivering) {
  GuiTargets targets;
  int handled = 0;
  auto target = targets.MakeTarget([&](uint32_t, platform::WParam, platform::LParam) { ++handled; });
  // A modal box turns a loop of its own; this one ends when the send arrived.
  QEventLoop modal;
  std::thread reader([&] { target->Send(target->NewSenderToken(), kMsg, 0, 0); });
  QTimer quit;
  QObject::connect(&quit, &QTimer::timeout, [&] {
    if (handled == 1) modal.quit();
  });
  quit.start(5);
  modal.exec();
  reader.join();
  EXPECT_EQ(handled, 1);
}

// While a reader wait runs: a timer fires and a widget paints, a deferred
// task and the handling of a posted message that defers its work both wait,
// then run after the wait returned, in the order they came.
TEST(GuiTargets, WaitRunsPaintAndTimersButKeepsDeferredWork) {
  GuiTargets targets;
  std::vector<std::string> order;
  auto printer = targets.MakeTarget([&](uint32_t, platform::WParam, platform::LParam) {
    targets.Defer([&] { order.push_back("posted"); });
  });
  auto window = targets.MakeTarget([](uint32_t, platform::WParam, platform::LParam) {});

  struct Painted : QWidget {
    int paints = 0;
    void paintEvent(QPaintEvent*) override { ++paints; }
  } widget;
  widget.resize(40, 40);
  widget.show();
  PumpUntil([&] { return widget.paints > 0; });
  const int paintsBefore = widget.paints;

  int ticks = 0;
  QTimer timer;
  QObject::connect(&timer, &QTimer::timeout, [&] { ++ticks; });
  timer.start(5);
  targets.Defer([&] { order.push_back("deferred"); });
  printer->Post(1026, 0, 0);
  bool stop = false;
  QObject scope;  // the timers must not outlive the locals they reach
  QTimer::singleShot(50, &scope, [&] {
    widget.update();
    QTimer::singleShot(100, &scope, [&] { stop = true; });
  });
  window->WaitUntil([&] { return stop; }, 20000);
  EXPECT_GT(ticks, 0);
  EXPECT_GT(widget.paints, paintsBefore);
  EXPECT_TRUE(order.empty());
  EXPECT_EQ(targets.DeferredCount(), 2u);
  PumpUntil([&] { return order.size() == 2; });
  EXPECT_EQ(order, (std::vector<std::string>{"deferred", "posted"}));
}

TEST(GuiTargets, DeferredWorkWaitsForTheHandlerAboveIt) {
  GuiTargets targets;
  bool ran = false;
  bool ranInside = true;
  auto target = targets.MakeTarget([&](uint32_t, platform::WParam, platform::LParam) {
    targets.Defer([&] { ran = true; });
    targets.RunDeferred();
    QCoreApplication::processEvents(QEventLoop::AllEvents, 30);
    ranInside = ran;
  });
  target->Post(kMsg, 0, 0);
  PumpUntil([&] { return ran; });
  EXPECT_FALSE(ranInside);
}

}  // namespace
}  // namespace ui
