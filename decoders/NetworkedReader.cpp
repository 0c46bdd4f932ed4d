// The networked readers' shared settings and loop step; see NetworkedReader.h.
#include "decoders/NetworkedReader.h"

#include <poll.h>

namespace decoders {

uint16_t PortSetting(const platform::SettingsSource* s, const char* key, uint16_t def) {
  if (!s) return def;
  const int v = s->GetInt(key, def);
  // The range is tested before the cast, which would otherwise turn 65537 into port 1.
  return v > 0 && v <= 65535 ? static_cast<uint16_t>(v) : def;
}

TcpClient::Options DecoderTcpOptions(uint16_t defaultPort, uint8_t recordEnd, size_t maxRecord,
                                     platform::HostResolver* resolver) {
  TcpClient::Options options;
  options.defaultPort = defaultPort;
  options.keepAliveIdleSeconds = 8;
  options.keepAliveIntervalSeconds = 3;
  options.recordEnd = recordEnd;
  options.maxRecord = maxRecord;
  options.retryMs = 1000;
  options.resolver = resolver;
  return options;
}

// onRecord, onClosed and onDiscovery are called without a check and must be set; only onConnected
// may be empty.
void RunNetworkRound(const TNetworkRound& round, uint32_t now, int timeoutMs,
                     const std::function<void(const uint8_t*, size_t)>& onRecord,
                     const std::function<void()>& onClosed,
                     const std::function<void()>& onDiscovery,
                     const std::function<void()>& onConnected) {
  TcpClient& tcp = round.tcp;
  const auto connected = [&] {
    if (onConnected) onConnected();
  };
  if (round.sessionClosed && tcp.GetState() == TcpClient::State::kClosed && !round.host.empty()) {
    // Paced: a refused or failed attempt leaves the session closed.
    if (tcp.MaybeConnect(now) == TcpClient::Event::kConnected) connected();
    // An attempt still in progress also clears the flag, so the next rounds poll it instead of
    // starting another.
    round.sessionClosed = tcp.GetState() == TcpClient::State::kClosed;
  }
  pollfd fds[4];
  nfds_t n = 0;
  fds[n++] = {round.commandFd, POLLIN, 0};
  fds[n++] = {round.wakeFd, POLLIN, 0};
  // Read after the connect attempt, which may have opened the socket.
  const bool pollTcp = tcp.Fd() >= 0;
  // Without a TCP entry tcpAt and udpAt are the same index, so each result is read only together
  // with its poll flag.
  const nfds_t tcpAt = n;
  if (pollTcp) fds[n++] = {tcp.Fd(), tcp.PollEvents(), 0};
  const bool pollUdp = round.udp.IsOpen();
  const nfds_t udpAt = n;
  if (pollUdp) fds[n++] = {round.udp.Fd(), POLLIN, 0};
  // A timeout or a poll error ends the round without callbacks. The command and wake descriptors
  // merely end the wait; they are not read here, so the caller has to drain them.
  if (poll(fds, n, timeoutMs) <= 0) return;
  if (pollTcp && fds[tcpAt].revents) {
    const TcpClient::Event event = tcp.Service(fds[tcpAt].revents, onRecord);
    if (event == TcpClient::Event::kConnected) connected();
    if (event == TcpClient::Event::kClosed) {
      // Set before the callback, so onClosed already sees the session as closed.
      round.sessionClosed = true;
      onClosed();
    }
  }
  if (pollUdp && fds[udpAt].revents) onDiscovery();
}

}  // namespace decoders
