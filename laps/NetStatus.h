// What the main window does with WM_NETSTATUS and WM_MASTERLAP: the client
// count in status panel 3, the master link's colour in panel 4, and the
// all-laps grid refreshed at most once per 8 s while laps come from the
// master. The window implements INetStatusView and forwards both messages:
//
//   laps::TNetStatusHandlers netStatus(view, [this] { return DataNet->GetClientCount(); },
//                                      DataB->lastGridRefreshTick);
//   case laps::WM_NETSTATUS: netStatus.OnNetStatus(w, l); break;
//   case laps::WM_MASTERLAP: netStatus.OnMasterLap(w, l); break;
//
//   netStatus.OnRefreshFailed = [&](const std::string& why) { DataB->MasterDataFailed(why); };
//
// Invariants:
// - The refresh tick moves when the grid is refreshed or its refresh fails,
//   so the next lap after a skipped one (page hidden, grid being edited)
//   refreshes at once, and a failing one is tried at most once per 8 s.
//   Tick differences are unsigned 32-bit (platform::TicksSince).
// - Neither handler lets an exception out, nor drops one unheard: each is
//   logged, and a failed refresh also goes to OnRefreshFailed (the data
//   module then stops showing the copy as following its master and mends
//   its session).
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "platform/MessageTarget.h"

namespace laps {

// Colours as 0xRRGGBB.
inline constexpr uint32_t kMasterLinkUpColour = 0x008000;
inline constexpr uint32_t kMasterLinkDownColour = 0xFF0000;
inline constexpr uint32_t kGridRefreshMinMs = 8000;

class INetStatusView {
 public:
  virtual ~INetStatusView() = default;
  // Status panel 3.
  virtual void ShowClientCount(const std::string& text) = 0;
  // The font colour of status panel 4, then the status bar repainted.
  virtual void ShowMasterLinkColour(uint32_t rgb) = 0;
  // The page PAG_tutti is the active page.
  virtual bool AllLapsPageActive() = 0;
  // The dataset behind the all-laps grid is browsing (not being edited).
  virtual bool AllLapsGridBrowsing() = 0;
  // Refreshes the all-laps grid's dataset and moves it to its first row.
  virtual void RefreshAllLapsGrid() = 0;
};

class TNetStatusHandlers {
 public:
  // `lastGridRefreshTick` is TDataB::lastGridRefreshTick; both it and the
  // view outlive the handlers.
  TNetStatusHandlers(INetStatusView& view, std::function<int32_t()> clientCount, uint32_t& lastGridRefreshTick);

  void OnNetStatus(platform::WParam w, platform::LParam l);
  void OnMasterLap(platform::WParam w, platform::LParam l);

  // Where each failure is logged; stderr by default.
  std::function<void(const std::string&)> Log;
  // A refresh of the all-laps grid failed, with the reason (null: only
  // logged).
  std::function<void(const std::string&)> OnRefreshFailed;

 private:
  void Failed(const char* handler, const char* what);

  INetStatusView& view_;
  std::function<int32_t()> clientCount_;
  uint32_t& lastGridRefreshTick_;
};

}  // namespace laps
