// The lap feed as the lap engine sees it: the engine hands over a ring slot
// just filled, or asks for the category best laps to be sent again. The feed
// implements it; the engine never knows about sockets.
#pragma once

namespace laps {

class LapBroadcast {
public:
  virtual ~LapBroadcast() = default;
  // Sends the lap held in ring slot `slot` (0..14) to every client.
  virtual void SendLap(int slot) = 0;
  // Sends the category best lap `index`, or every one for -1.
  virtual void SendCategoryRecords(int index) = 0;
};

}  // namespace laps
