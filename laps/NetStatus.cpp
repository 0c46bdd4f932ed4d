// The two handlers only show state and refresh a grid; a failure in either
// (a view that throws, a dataset that cannot refresh) must not reach the
// message loop, which runs them inside reader waits as well, and is never
// dropped unheard.
#include "laps/NetStatus.h"

#include <cstdio>
#include <exception>

#include "laps/NetMessages.h"
#include "platform/TickSource.h"

namespace laps {

TNetStatusHandlers::TNetStatusHandlers(INetStatusView& view, std::function<int32_t()> clientCount,
                                       uint32_t& lastGridRefreshTick)
    : view_(view), clientCount_(std::move(clientCount)), lastGridRefreshTick_(lastGridRefreshTick) {
  Log = [](const std::string& line) { std::fprintf(stderr, "korvex: %s\n", line.c_str()); };
}

void TNetStatusHandlers::OnNetStatus(platform::WParam w, platform::LParam l) {
  try {
    if (l == kNetClientConnected || l == kNetClientLeft) {
      // The server's own count, not the message's: posts may arrive late.
      view_.ShowClientCount("Nw: " + std::to_string(clientCount_ ? clientCount_() : 0));
    } else if (l == kNetMasterLink) {
      view_.ShowMasterLinkColour(w != 0 ? kMasterLinkUpColour : kMasterLinkDownColour);
    }
  } catch (const std::exception& e) {
    Failed("network status", e.what());
  } catch (...) {
    Failed("network status", "unknown exception");
  }
}

void TNetStatusHandlers::OnMasterLap(platform::WParam, platform::LParam l) {
  if (l != kMasterLapArrived) return;
  std::string failure;
  try {
    const uint32_t now = platform::Ticks().Now();
    if (platform::TicksSince(lastGridRefreshTick_, now) <= kGridRefreshMinMs) return;
    if (!view_.AllLapsPageActive() || !view_.AllLapsGridBrowsing()) return;
    lastGridRefreshTick_ = now;  // a failing refresh waits its 8 s too
    view_.RefreshAllLapsGrid();
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
    failure = "unknown exception";
  }
  if (failure.empty()) return;
  Failed("master lap", failure.c_str());
  if (!OnRefreshFailed) return;
  try {
    OnRefreshFailed(failure);
  } catch (const std::exception& e) {
    Failed("master lap", e.what());
  }
}

void TNetStatusHandlers::Failed(const char* handler, const char* what) {
  if (Log) Log(std::string("the ") + handler + " handler failed: " + what);
}

}  // namespace laps
