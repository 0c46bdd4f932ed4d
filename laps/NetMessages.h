// The window messages of the lap feed, the master link and the barcode
// scanner, with their parameter values. They go out through
// platform::MessageTarget::Post; with no target set, nothing is posted. The
// readers' WM_DECODER (decoders/) is not one of them.
#pragma once

#include <cstdint>

#include "platform/MessageTarget.h"

namespace laps {

// WParam: the client count (kNetClientConnected, kNetClientLeft) or
// 1 up / 0 down (kNetMasterLink).
inline constexpr uint32_t WM_NETSTATUS = 1025;
// WParam 1, LParam the transponder whose laps are to be printed.
inline constexpr uint32_t WM_PRINTTRANSPONDER = 1026;
// WParam 0, LParam kMasterLapArrived.
inline constexpr uint32_t WM_MASTERLAP = 1027;

inline constexpr platform::LParam kNetClientConnected = 1;
inline constexpr platform::LParam kNetClientLeft = 2;
inline constexpr platform::LParam kNetMasterLink = 3;
inline constexpr platform::LParam kMasterLapArrived = 1;

}  // namespace laps
