// The main window's handling of the feed's messages, over a fake view and a
// fake tick source: the client count, the link colour, the 8-s throttle of
// the all-laps grid, and handlers that never let a failure out.
#include <gtest/gtest.h>

#include <stdexcept>

#include "laps/NetMessages.h"
#include "laps/NetStatus.h"
#include "platform/TickSource.h"

namespace laps_test {
namespace {

struct FakeView : laps::INetStatusView {
  void ShowClientCount(const std::string& text) override {
    if (throws) throw std::runtime_error("panel gone");
    countText = text;
  }
  void ShowMasterLinkColour(uint32_t rgb) override { colours.push_back(rgb); }
  bool AllLapsPageActive() override { return pageActive; }
  bool AllLapsGridBrowsing() override { return browsing; }
  void RefreshAllLapsGrid() override {
    if (throws) throw std::runtime_error("query failed");
    ++refreshes;
  }
  std::string countText;
  std::vector<uint32_t> colours;
  bool pageActive = true, browsing = true, throws = false;
  int refreshes = 0;
};

TEST(NetStatus, TheCountComesFromTheServerAndTheColourFromTheLinkState) {
  FakeView view;
  uint32_t tick = 0;
  int32_t count = 3;
  laps::TNetStatusHandlers h(view, [&] { return count; }, tick);
  h.OnNetStatus(99, laps::kNetClientConnected);
  EXPECT_EQ(view.countText, "Nw: 3");
  count = 2;
  h.OnNetStatus(7, laps::kNetClientLeft);
  EXPECT_EQ(view.countText, "Nw: 2");
  h.OnNetStatus(0, laps::kNetMasterLink);
  h.OnNetStatus(1, laps::kNetMasterLink);
  h.OnNetStatus(5, laps::kNetMasterLink);
  EXPECT_EQ(view.colours, (std::vector<uint32_t>{0xFF0000, 0x008000, 0x008000}));
  count = 9;
  for (const platform::LParam other : {0, 4, -1}) h.OnNetStatus(1, other);
  h.OnMasterLap(0, laps::kNetMasterLink);
  EXPECT_EQ(view.countText, "Nw: 2");
  EXPECT_EQ(view.colours.size(), 3u);
}

TEST(NetStatus, TheAllLapsGridRefreshesAtMostOncePer8Seconds) {
  const struct {
    const char* what;
    uint32_t last, now;
    bool page, browsing;
    platform::LParam l;
    bool refresh;
  } cases[] = {
      {"8000 ms", 1000, 9000, true, true, 1, false},
      {"8001 ms", 1000, 9001, true, true, 1, true},
      {"another page", 1000, 60000, false, true, 1, false},
      {"the grid is being edited", 1000, 60000, true, false, 1, false},
      {"across the wrap", 0xFFFFF000u, 0x00001000u, true, true, 1, true},
      {"short across the wrap", 0xFFFFFF00u, 0x00001000u, true, true, 1, false},
      {"another LParam", 1000, 60000, true, true, 2, false},
  };
  for (const auto& k : cases) {
    FakeView view;
    view.pageActive = k.page;
    view.browsing = k.browsing;
    uint32_t tick = k.last;
    platform::FakeTickSource clock(k.now);
    platform::ScopedTickSource use(&clock);
    laps::TNetStatusHandlers h(view, nullptr, tick);
    h.OnMasterLap(0, k.l);
    EXPECT_EQ(view.refreshes, k.refresh ? 1 : 0) << k.what;
    EXPECT_EQ(tick, k.refresh ? k.now : k.last) << k.what;
  }
}

TEST(NetStatus, TwoLapsFiveSecondsApartRefreshOnce) {
  FakeView view;
  uint32_t tick = 0;
  platform::FakeTickSource clock(100000);
  platform::ScopedTickSource use(&clock);
  laps::TNetStatusHandlers h(view, nullptr, tick);
  h.OnMasterLap(0, 1);
  clock.Advance(5000);
  h.OnMasterLap(0, 1);
  EXPECT_EQ(view.refreshes, 1);
  view.pageActive = false;  // the user looks elsewhere
  clock.Advance(5000);
  h.OnMasterLap(0, 1);
  view.pageActive = true;  // and comes back: the next lap refreshes at once
  clock.Advance(100);
  h.OnMasterLap(0, 1);
  EXPECT_EQ(view.refreshes, 2);
}

// A failure never leaves a handler, and none is dropped unheard: each is
// logged, and a failed refresh is handed on (the data module then shows the
// copy as not following its master and mends its session). A failing
// refresh waits its 8 s like a good one.
TEST(NetStatus, FailuresAreLoggedAndAFailedRefreshIsHandedOn) {
  FakeView view;
  view.throws = true;
  uint32_t tick = 0;
  platform::FakeTickSource clock(100000);
  platform::ScopedTickSource use(&clock);
  laps::TNetStatusHandlers h(view, [] { return 1; }, tick);
  std::vector<std::string> logs, handedOn;
  h.Log = [&](const std::string& line) { logs.push_back(line); };
  EXPECT_NO_THROW(h.OnNetStatus(1, laps::kNetClientConnected));
  EXPECT_NO_THROW(h.OnMasterLap(0, 1));  // no one to hand it to: logged only
  h.OnRefreshFailed = [&](const std::string& why) {
    handedOn.push_back(why);
    throw std::runtime_error("the module failed too");
  };
  clock.Advance(8001);
  EXPECT_NO_THROW(h.OnMasterLap(0, 1));
  EXPECT_NO_THROW(h.OnMasterLap(0, 1));  // within 8 s of the failed one: not tried
  EXPECT_EQ(tick, 108001u);
  EXPECT_EQ(handedOn, std::vector<std::string>{"query failed"});
  ASSERT_EQ(logs.size(), 4u);
  EXPECT_NE(logs[0].find("panel gone"), std::string::npos);
  EXPECT_NE(logs[1].find("query failed"), std::string::npos);
  EXPECT_NE(logs[2].find("query failed"), std::string::npos);
  EXPECT_NE(logs[3].find("the module failed too"), std::string::npos);
}

}  // namespace
}  // namespace laps_test
