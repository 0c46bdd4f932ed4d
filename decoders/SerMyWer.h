// TThSerMyWer: reads MyWer MCI 330 decoders (type 8) over a serial line or
// over TCP (frames base64-wrapped between braces). It sets the decoder clock
// at start-up, takes the decoder's date-time as the time reference when
// timing starts, turns 'P' messages into passings timed from that reference,
// 'Q' messages into status, finds decoders by UDP broadcast, and reads and
// writes sensitivity and level.
//
// Threads and ownership:
// - The reader thread owns every socket: it connects, services and closes
//   the TCP client and runs whole discovery searches (DiscoverDecoders only
//   posts a request). Sends from the window thread go through the TCP
//   client's locked send or a serial write under a mutex, so no frame ever
//   reaches a descriptor the loop has just reused.
// - Window-thread waits are delivering waits on the tick source: a reader
//   blocked handing a status or passing to the waiting thread is served, and
//   then parses the reply. Replies are awaited by type with a per-type
//   arrival count, so a message parsed just after the reply cannot hide it.
//   A call made inside the window's handling of this reader's own message
//   cannot be answered; it ends after its time-outs.
// - The status values, Sensitivity/Level and the decoder text sit under one
//   mutex; flags and counts are atomics.
// - Date-times are int64 ms (civil day x 86,400,000 + time of day); "no
//   reference" is its own state. Passings at or before the reference, with
//   no reference, with impossible dates or with hours beyond 16 bits are
//   dropped.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "decoders/MyWerFrame.h"
#include "decoders/Seriale.h"
#include "decoders/TcpClient.h"
#include "decoders/UdpBroadcastSocket.h"
#include "platform/WakeEvent.h"

namespace decoders {

class TThSerMyWer : public TThSeriale {
 public:
  static constexpr uint16_t kDefaultTcpPort = 4140;
  static constexpr uint16_t kDiscoveryPort = 41404;
  static constexpr uint32_t kPeriodMs = 40;
  static constexpr uint32_t kSilenceMs = 40000;
  static constexpr uint32_t kDiscoveryMs = 3000;

  // Network variant: `host` is a host name or address, optionally ":port";
  // an empty host connects nowhere and serves discovery only.
  TThSerMyWer(int decoderType, const std::string& host, int portRole, const TReaderEnv& env);
  // Serial variant: 115200 baud, no parity, 8 data bits, 1 stop bit.
  TThSerMyWer(int decoderType, const platform::PortRef& port, int portRole, const TReaderEnv& env);
  ~TThSerMyWer() override;

  void InitDecoder() override;
  uint64_t StartTiming() override;
  void StopTiming() override;
  void SendCommand(const std::string& text) override;
  std::string GetPortDescription() override;
  std::string GetVersionInfo() override;
  void DiscoverDecoders() override;
  void SetSensitivityLevel(int32_t sensitivity, int32_t level) override;
  void GetSensitivityLevel(int32_t& sensitivity, int32_t& level) override;
  void GetStatusValues(int32_t& v1, int32_t& v2, int32_t& v3, float& v4, int32_t& v5) override;

  // Sends one message (type byte then payload); true when it was written.
  bool SendMyWerMessage(const uint8_t* message, size_t length);
  // One received frame (serial or decoded TCP). False while it is shorter
  // than its type's minimum; true once it is consumed (acted on, or dropped
  // for impossible date fields).
  bool ParseMyWerMessage(const uint8_t* frame, size_t length);
  // Serial bytes as read from the port (reader thread; tests and fuzzing).
  void FeedSerial(const uint8_t* data, size_t size);
  // One TCP line ending with '}' (reader thread; tests and fuzzing).
  void FeedNetworkLine(const uint8_t* data, size_t size);

  // Replaces the computer's local clock (clock message, century); call it
  // before Start.
  void SetLocalClock(std::function<TMyWerLocalTime()> clock);

  bool IsNetwork() const { return NetworkMode; }
  uint8_t GetLastReplyType() const { return LastReplyType.load(); }
  uint32_t ReplyCount(uint8_t type) const { return replyCount_[type].load(); }
  bool HasReference() const { return RefDateTime.load() != kNoReference; }
  int64_t GetReference() const { return RefDateTime.load(); }
  bool IsTcpConnected() const { return tcp_ && tcp_->IsConnected(); }

 protected:
  void Execute() override;

 private:
  static constexpr int64_t kNoReference = INT64_MIN;

  struct StatusValues {
    int32_t v14 = 0;
    int32_t v15 = 0;
    int32_t temperature = 0;
    float inputVoltage = 0.0f;
    int32_t v20 = 0;
  };

  void ReadSettings();
  bool HasTransport() const;
  bool Send(uint8_t type, const std::vector<uint8_t>& payload);
  // A delivering wait until a `type` arrived after `countBefore`.
  bool WaitForReply(uint8_t type, uint32_t countBefore, uint32_t timeoutMs);
  void Pause(uint32_t ms);
  int Century() const;
  std::optional<int64_t> FrameDateTime(const uint8_t* f, int yearAt, int monthAt, int dayAt,
                                       int hourAt, int minuteAt, int secondAt, int msAt) const;

  void HandlePassing(const uint8_t* f);
  void HandleStatus(const uint8_t* f);
  void StartDiscovery();
  void ReceiveDiscovery();
  void FinishDiscovery();

  // ---- configuration (fixed after construction) ----
  bool SerialMode = false;
  bool NetworkMode = false;
  std::string Host;
  std::string broadcastAddress_ = "255.255.255.255";
  uint16_t discoveryPort_ = kDiscoveryPort;
  uint16_t discoveryLocalPort_ = kDiscoveryPort;
  std::function<TMyWerLocalTime()> localClock_;

  // ---- shared with the window thread ----
  std::atomic<uint8_t> LastReplyType{0};
  std::array<std::atomic<uint32_t>, 256> replyCount_{};
  std::atomic<int64_t> RefDateTime{kNoReference};
  std::atomic<bool> discoverRequested_{false};
  mutable std::mutex valuesMutex_;  // guards the four below
  StatusValues status_;
  int32_t Sensitivity = 0;
  int32_t Level = 0;
  std::string decoderText_;
  std::unique_ptr<TcpClient> tcp_;  // network variant; Send is thread-safe
  std::mutex serialWriteMutex_;
  platform::WakeEvent commandWake_;

  // ---- reader thread only ----
  UdpBroadcastSocket udp_;
  bool SessionClosed = true;
  bool Discovering = false;
  uint32_t DiscoveryStart = 0;
  TStringList DiscoveryList;
  std::vector<uint8_t> serialBuffer_;
  bool discardLine_ = false;  // the TCP line under way is over-long
  std::vector<uint8_t> udpBuffer_;
};

}  // namespace decoders
