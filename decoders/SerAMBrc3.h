// TThSerAMBrc3: reads P3 decoders (type 4) over a serial line or TCP. Passing
// records become passings timed from the decoder clock against the last time
// reply, status records become decoder status; the reader fetches version and
// name texts, answers the authentication challenge with a configured key and,
// in its network variant, finds decoders by UDP broadcast and sends new
// network settings to one.
//
// Threads and ownership:
// - The reader thread owns the serial input, the TCP client's receive side,
//   the UDP socket, the record assemblers and the discovery list. It polls
//   them and its command wake-up with a 40 ms period.
// - Window-thread operations that touch those (DiscoverDecoders,
//   SetNetworkSettings, a RequestResend replay) become commands the reader
//   thread runs; the caller waits for them while delivering messages.
// - Writes (TCP or serial) may come from either thread; each frame is written
//   whole under one mutex or counts as not written.
// - Flags and numbers shared with the window thread are atomics.
// - A wait called while the window handles a message of this very reader
//   cannot be answered (the reader is blocked in that send): such a call sends
//   its requests and returns at once; the replies take effect on arrival.
//
// Time base: a passing's time is its decoder clock minus DecoderTime, the
// clock of a time reply, and StartTick is the reader's tick at that reply, so
// manual passings and clock messages share the frame. The first reply of the
// reader's life sets the base; timing runs from that synchronisation:
// passings that arrive before StartTiming are held and timed once it runs,
// and StartTiming keeps the base (it asks the time only when there is none).
// Every session that starts without a base asks the time (the first session
// too, since InitDecoder may have given up before the decoder came up), and
// so does a new session of a decoder that was up (a new TCP session; on a
// serial line, data after a silence that ended the connection), which may be
// a restarted decoder whose clock began again. Passings that arrive while a
// time reply is awaited are held for it (at most kReplyWaitMs). A first base
// lies kFirstBaseMarginUs before the reply's clock, and further back when a
// held passing is older still: a decoder reports a crossing once the kart has
// left the loop, so a passing stamped before the reply may come after it, and
// none of those falls at or before the base. Lap, split and race times are
// differences, and every reader's first base has the same margin, so the
// margin only shifts the frame (the reader's clock, clock messages and manual
// passings with it); a passing older than the base is dropped as ever. A
// later reply
// keeps the base when the decoder's clock ran on with the reader's, else sets
// one that carries the timing on (the elapsed time of the reader's clock goes
// on, so a running lap or race is not cut). Held passings keep their order and
// the base they belong to. A passing dropped (no base, at or before it, beyond
// 16 bits of hours, timing stopped, too many held, no transponder, outside a
// resend's window, a hand-over cancelled, held when the reader stopped) is
// counted and logged, one line each.
//
// Freeing: BeginFinalDelivery makes the loop read what is on the line until
// it stays quiet for kQuietMs (and an awaited time reply as long as it is
// awaited; kFinalRounds reads at most), deliver it and every passing held,
// close the session and end. Over TCP it closes its sending side first and
// reads on until the decoder's end of stream (or kCloseQuietMs of quiet), so
// what a decoder sent up to its close is read too. The window delivers
// meanwhile; its wait is bounded by the caller, and what a stop then cancels
// is logged as lost.
//
// Secrets: the authentication key and program identifier come from the
// settings "p3AuthKey" and "p3ProgramId", have no default and are never
// logged or shown. Without them no challenge is requested or answered, and
// the reader says nothing of it: the program tells the operator once.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <istream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "decoders/P3Frame.h"
#include "decoders/Seriale.h"
#include "decoders/TcpClient.h"
#include "decoders/Tea.h"
#include "decoders/UdpBroadcastSocket.h"
#include "platform/WakeEvent.h"

namespace decoders {

class TThSerAMBrc3 : public TThSeriale {
 public:
  static constexpr uint32_t kPeriodMs = 40;
  static constexpr uint16_t kDefaultTcpPort = 5403;
  static constexpr uint32_t kSilenceMs = 7000;
  static constexpr uint32_t kDiscoveryMs = 3000;
  static constexpr uint32_t kConnectWaitMs = 3000;
  static constexpr uint32_t kReplyWaitMs = 2000;
  static constexpr uint32_t kTimeWaitMs = 1000;
  // Passings held for a time reply or for StartTiming, at most.
  static constexpr size_t kMaxHeldPassings = 1000;
  // How far the decoder's clock may stray from the reader's over a new
  // session and still count as having run on: 1 s plus 1 ms per second.
  static constexpr uint64_t kClockToleranceUs = 1000000;
  static constexpr uint64_t kClockDriftPerMille = 1;
  // How far before the first time reply's clock the first base lies.
  static constexpr uint64_t kFirstBaseMarginUs = 5000000;
  // The final delivery: the line counts as read once quiet this long; it
  // reads (or waits for an awaited time reply) this many rounds at most.
  static constexpr uint32_t kQuietMs = 20;
  static constexpr uint32_t kFinalRounds = 250;
  // Then, over TCP, how long the line may stay quiet after our side closed
  // before the reader stops waiting for the decoder's end of stream.
  static constexpr uint32_t kCloseQuietMs = 200;

  // Network variant: `host` is a host name or address, optionally ":port";
  // an empty host connects nowhere and serves discovery only.
  TThSerAMBrc3(int decoderType, const std::string& host, int portRole, const TReaderEnv& env);
  // Serial variant: 9600 baud, no parity, 8 data bits, 1 stop bit.
  TThSerAMBrc3(int decoderType, const platform::PortRef& port, int portRole,
               const TReaderEnv& env);
  ~TThSerAMBrc3() override;

  void InitDecoder() override;
  uint64_t StartTiming() override;
  void StopTiming() override;
  void SendCommand(const std::string& text) override;
  bool RequestResend(uint32_t from, uint32_t to, bool useTo, uint64_t timeReference,
                     std::istream* stream) override;
  std::string GetPortDescription() override;
  void BeginFinalDelivery() override;
  bool FinalDeliveryDone() const override;
  void DiscoverDecoders() override;
  void SetNetworkSettings(const uint8_t macTail[3], const uint8_t address[4],
                          const uint8_t mask[4]) override;

  // Frames and escapes `body` (record type and fields) and writes it to the
  // decoder; false when there is no connection or port, or not all of it
  // could be written.
  bool WriteP3Frame(const std::vector<uint8_t>& body);
  // An escaped record from TCP, serial or a replay (reader thread; tests and
  // the fuzz target call it with the target on their own thread).
  void ParseP3Record(const uint8_t* frame, size_t length);
  // An escaped record of a UDP discovery reply (reader thread).
  void ParseP3DiscoveryReply(const uint8_t* frame, size_t length);

  // Makes `micros` the time base as a time reply would, without the first
  // reply's margin (tests and decoder-dump only).
  void SetTimeReference(uint64_t micros);
  // Sends every checked record as a raw record (kind 3) before acting on it.
  // Only decoder-dump --raw switches it on.
  void SetLogMode(bool on) { logMode_ = on; }

  bool IsNetwork() const { return NetworkMode; }
  uint64_t GetDecoderTime() const { return DecoderTime.load(); }
  bool IsResendMode() const { return ResendMode.load(); }
  bool IsAuthConfigured() const { return authConfigured_; }
  // The TCP socket (tests read its options); -1 when closed.
  int TcpFd() const { return tcp_ ? tcp_->Fd() : -1; }
  bool IsTcpConnected() const { return tcp_ && tcp_->IsConnected(); }

 protected:
  void Execute() override;
  void StopSignals() override;

 private:
  struct Command {
    std::function<void()> run;
    std::atomic<bool> done{false};
  };
  // A replayed stream, advanced a few records per loop round so live input
  // keeps flowing; its own assembler never touches the live ones.
  struct Replay {
    std::vector<uint8_t> bytes;
    size_t position = 0;
    P3FrameAssembler assembler;
    std::shared_ptr<Command> completion;
  };
  // Marks the reader as blocked in a send to the window.
  struct SendScope {
    explicit SendScope(std::atomic<int>& n) : n_(n) { ++n_; }
    ~SendScope() { --n_; }
    std::atomic<int>& n_;
  };

  void ReadSettings();
  P3CrcFunction Crc() const;
  // True when the caller runs inside the window's handling of a message of
  // this reader (it must not wait for the reader then).
  bool InOwnHandler() const;
  bool Wait(const std::function<bool()>& pred, uint32_t timeoutMs);
  // Queues `fn` for the reader thread and, unless that would block the
  // reader, waits until it ran. False when the reader is not running.
  bool RunOnReader(std::function<void()> fn);
  void RunCommands();
  void AdvanceReplay();

  bool SendTimeRequest();
  bool SendVersionRequest();
  bool SendNameRequest();
  bool SendChallengeRequest();
  void AnswerChallenge();

  // Asks the time and holds passings until the reply (at most
  // kReplyWaitMs); false, holding nothing, when the request cannot be sent.
  bool AskTime();
  // A session that starts without a base, or a new session of a decoder that
  // was up: its time, texts and challenge are asked again.
  void AskTimeAgain();
  // A time reply (not in resend mode): the first base, or a later reply
  // checked against it.
  void TakeFirstBase(uint64_t clock);
  void TakeNewSessionTime(uint64_t clock);
  // The awaited reply did not come: held passings without a base get the
  // one there is, or are dropped when there is none.
  void EndTimeWait();
  // Passings held, in arrival order, go out once timing runs and no reply is
  // awaited.
  void HoldPassing(const P3Record& r, uint64_t base);
  // `untimed`: also while timing does not run (the reader is being freed).
  void ReleaseHeldPassings(bool untimed = false);
  void DropPassing(const P3Record& r, const std::string& why);
  void LogDropped(const P3Record& r, const std::string& why);
  // Reads the line for up to `waitMs`; true when bytes came.
  bool ReadLineFor(uint32_t waitMs);
  void FinalDelivery();
  // Times `r` against `base` and hands it to the window, or drops it.
  void TimePassing(const P3Record& r, uint64_t base);

  void HandlePassing(const P3Record& r);
  void HandleStatus(const P3Record& r);
  void FeedLive(P3FrameAssembler& assembler, const uint8_t* data, size_t size, bool serial);
  void ReceiveDiscovery();
  void StartDiscovery();
  void FinishDiscovery();
  bool OpenUdp(UdpBroadcastSocket& socket);

  // ---- configuration (fixed after construction) ----
  bool SerialMode = false;
  bool NetworkMode = false;
  std::string Host;
  bool authConfigured_ = false;
  TeaKey authKey_{};
  uint32_t programId_ = 0;
  std::string broadcastAddress_ = "255.255.255.255";
  uint16_t discoveryPort_ = 5403;
  uint16_t discoveryLocalPort_ = 5303;

  // ---- shared with the window thread ----
  std::atomic<uint64_t> DecoderTime{0};
  std::atomic<uint64_t> Challenge{0};
  std::atomic<bool> ChallengePending{false};
  std::atomic<bool> VersionReceived{false};
  std::atomic<bool> NameReceived{false};
  std::atomic<bool> ResendMode{false};
  std::atomic<uint32_t> ResendFrom{0};
  std::atomic<uint32_t> ResendTo{0};
  std::atomic<bool> ResendUseTo{false};
  std::atomic<bool> logMode_{false};
  // A time reply is awaited since timeAskedTick_; passings wait for it.
  std::atomic<bool> timeAwaited_{false};
  std::atomic<uint32_t> timeAskedTick_{0};
  // The base came from a time reply (not a resend's reference).
  std::atomic<bool> baseFromReply_{false};
  // StopTiming ran and no StartTiming since.
  std::atomic<bool> timingStopped_{false};
  // DecoderTime and StartTick change together under it.
  std::mutex baseMutex_;
  std::atomic<int> sending_{0};
  std::atomic<bool> loopEnded_{false};
  std::atomic<bool> finalAsked_{false};
  std::unique_ptr<TcpClient> tcp_;  // network variant; Send is thread-safe
  std::mutex serialWriteMutex_;
  std::mutex commandMutex_;
  std::deque<std::shared_ptr<Command>> commands_;
  platform::WakeEvent commandWake_;

  // ---- reader thread only ----
  UdpBroadcastSocket udp_;
  bool SessionClosed = true;
  bool SatelliteDataFlag = false;
  uint32_t SatelliteCount = 0;
  bool Discovering = false;
  uint32_t DiscoveryStart = 0;
  TStringList DiscoveryList;
  P3FrameAssembler serialAssembler_;
  P3FrameAssembler tcpAssembler_;
  std::deque<Replay> replays_;
  bool sessionSeen_ = false;  // a TCP session, or a record on the line, was had
  struct THeldPassing {
    P3Record record;
    uint64_t base;  // 0: the awaited reply's
  };
  std::deque<THeldPassing> heldPassings_;
};

// Reads "p3AuthKey" (32 hex digits) and "p3ProgramId" (8 hex digits); false
// when either is missing or malformed.
bool ParseP3AuthSettings(const platform::SettingsSource* settings, TeaKey& key,
                         uint32_t& programId);

}  // namespace decoders
