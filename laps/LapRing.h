// The lap ring: the last 15 laps the lap engine offered for broadcast. The
// lap engine fills slot `TDataB::lapRingIndex` and advances it; the lap
// broadcast formats a slot. Times are int64 milliseconds: the passing time
// on the wall clock (since 1899-12-30, local), the lap time as a duration.
#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace laps {

struct s_giri {
  uint32_t transp = 0;
  int32_t lapNumber = 0;
  int64_t passingMs = 0;
  int64_t unusedTimeMs = 0;  // part of the slot's layout, never filled
  int64_t lapTimeMs = 0;
  std::string name;          // driver name (the engine's 8-bit text) or the transponder number
  std::string unusedText;    // part of the slot's layout, never filled
  float speed = 0.0f;        // km/h
};

inline constexpr int kLapRingSize = 15;
using LapRing = std::array<s_giri, kLapRingSize>;

}  // namespace laps
