// What the networked readers (P3 and MyWer over TCP, with UDP discovery)
// share: their port settings, the options of their TCP session, and the
// connect-and-poll step of their loop. Each reader keeps its own framing,
// records and discovery replies.
//
// Invariants: a connect attempt starts only while the session is closed and a
// host is set, paced by the client; every poll also watches the reader's
// command and terminate wake-ups, so neither waits out a period.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "decoders/TcpClient.h"
#include "decoders/UdpBroadcastSocket.h"
#include "platform/SettingsSource.h"

namespace decoders {

// A port number setting: `def` without settings, or when the value is not
// 1..65535.
uint16_t PortSetting(const platform::SettingsSource* settings, const char* key, uint16_t def);

// The TCP session of a networked decoder: keep-alive after 8 s idle, probes
// every 3 s, one connect attempt a second, host names looked up by
// `resolver` (null: the system's); records end with `recordEnd` and are at
// most `maxRecord` bytes.
TcpClient::Options DecoderTcpOptions(uint16_t defaultPort, uint8_t recordEnd, size_t maxRecord,
                                     platform::HostResolver* resolver);

struct TNetworkRound {
  TcpClient& tcp;
  UdpBroadcastSocket& udp;  // the discovery socket, polled while open
  const std::string& host;  // empty: never connects
  bool& sessionClosed;      // the loop's view of the session
  int commandFd;            // the reader's command wake-up
  int wakeFd;               // Terminate
};

// One connect-and-poll step: a paced connect attempt while the session is
// closed, then up to `timeoutMs` of poll; TCP records go to `onRecord`, a
// session that closes sets sessionClosed and calls `onClosed`, discovery
// input calls `onDiscovery`, and a session that has just connected calls
// `onConnected` (when given) before any of its records.
void RunNetworkRound(const TNetworkRound& round, uint32_t now, int timeoutMs,
                     const std::function<void(const uint8_t*, size_t)>& onRecord,
                     const std::function<void()>& onClosed,
                     const std::function<void()>& onDiscovery,
                     const std::function<void()>& onConnected = {});

}  // namespace decoders
